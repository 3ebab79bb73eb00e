/*
 * Checks the image step at two levels. The first tests call the functions of namespace image
 * directly, with options, medium status and inputs set by hand, and compare argument lists,
 * messages and parsed lines. The ImageRun tests start a real tool on a small tree and inspect the
 * resulting image, the hints, the status entries and the failures. Argument tests share the
 * fixture's options, and composing a list writes the volume ID back into them, so the order of
 * calls within a test matters.
 */
#include "burn/ImageMaker.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "burn/WritingFixture.h"
#include "core/TempDir.h"
#include "os/Process.h"

namespace {

using namespace writingtest;

// The time zone is fixed to UTC because the volume ID and the publisher text contain local times.
// The medium starts as blank and the image as streamed, the default of Inputs; each test changes
// only what it is about.
class ImageArguments : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    tzset();
    options.reset(1);  // Joliet and Rock Ridge on
    status.isBlank = 1;
    in.imageFile = "/spool/cdimage0.iso";
    in.deviceId = "0,0,0";
    in.organization = "Org";
    in.preparer = "REDodorud Pro 2.6.0";
    in.logName = "anna";
    in.jobStart = 1053173109;  // 2003-05-17 12:05:09
    in.now = 1053173109;
  }
  // `options` is passed by reference and keeps the completed volume ID, so a second call in the
  // same test starts from the result of the first.
  Strings args() { return image::arguments(options, status, in); }
  // Looks for `part` as an unbroken run, so an option must be directly followed by its value and
  // nothing may stand between the listed arguments.
  static bool has(const Strings& all, const Strings& part) {
    return std::search(all.begin(), all.end(), part.begin(), part.end()) != all.end();
  }
  BurnOptions options;
  MediumStatus status;
  image::Inputs in;
};

// Compares whole lists, so an additional, missing or displaced argument fails. The blanks around
// the extra words and the tab between them must not produce empty arguments.
TEST_F(ImageArguments, FullListInOrder) {
  in.mkisofsArgs = " -quiet\t-cache-inodes ";
  in.imageOnTheFly = false;
  in.defaultFilesDir = "/etc/defaults";
  options.volumeID = "Backup";
  options.HFS = true;
  EXPECT_EQ(args(),
            (Strings{"-quiet", "-cache-inodes", "-hfs", "-joliet", "-follow-links",
                     "-full-iso9660-filenames", "-rational-rock", "-verbose", "-gui", "-o",
                     "/spool/cdimage0.iso", "-volid", "Backup", "-p", "REDodorud Pro 2.6.0", "-P",
                     "20030517 12:05:09, User: anna, Org: Org", "/etc/defaults", "."}));
  // The second half shows the shortest list: with default inputs there is no charset, no "-o" and
  // no defaults directory. The volume ID expected is the date, so nothing of "Backup" may be left
  // after the reset.
  options.reset(2);  // Joliet and Rock Ridge off
  in = image::Inputs{};
  in.now = in.jobStart = 1053173109;
  EXPECT_EQ(args(),
            (Strings{"-follow-links", "-full-iso9660-filenames", "-verbose", "-gui", "-volid",
                     "2003-05-17 12:05", "-p", "", "-P", "20030517 12:05:09, User: , Org: ", "."}));
}

// For the diskette sizes "-joliet" must follow the boot image directly, which proves that no
// emulation option stands between them. 10485759 and 10485760 test both sides of the hard disk
// limit, and 0 stands for a file not found.
TEST_F(ImageArguments, BootImageBySize) {
  struct Case {
    long size;
    Strings expected;
  } cases[] = {
      {1474560, {"-eltorito-boot", "boot/floppy.img", "-joliet"}},
      {1228800, {"-eltorito-boot", "boot/floppy.img", "-joliet"}},
      {2949120, {"-eltorito-boot", "boot/floppy.img", "-joliet"}},
      {2 * 1024 * 1024, {"-eltorito-boot", "boot/floppy.img", "-no-emul-boot", "-joliet"}},
      {0, {"-eltorito-boot", "boot/floppy.img", "-no-emul-boot"}},  // not found
      {10485759, {"-no-emul-boot"}},
      {10485760, {"-eltorito-boot", "boot/floppy.img", "-hard-disk-boot"}},
      {20 * 1024 * 1024, {"-hard-disk-boot"}},
  };
  options.bootImage = "boot/floppy.img";
  for (const Case& c : cases) {
    in.bootImageSize = c.size;
    Strings all = args();
    EXPECT_TRUE(has(all, c.expected)) << c.size;
    if (image::isFloppyImageSize(c.size)) {
      EXPECT_EQ(std::count(all.begin(), all.end(), "-no-emul-boot") +
                    std::count(all.begin(), all.end(), "-hard-disk-boot"),
                0);
    }
  }
  // The size of the last case, 20 MB, is still set; without a boot image path it must have no
  // effect.
  options.bootImage.clear();
  Strings none = args();
  EXPECT_EQ(std::count(none.begin(), none.end(), "-eltorito-boot"), 0);
}

TEST_F(ImageArguments, VolumeIdIsCompletedAndKept) {
  // Empty with HFS: the date, its colon replaced.
  options.HFS = true;
  EXPECT_TRUE(has(args(), {"-volid", "2003-05-17 12_05"}));
  EXPECT_EQ(options.volumeID, "2003-05-17 12_05");
  // Kept for the next copy even when the clock moved on.
  in.now += 3600;
  // Composed afresh, the ID would now read 13_05; the stored one wins because it is no longer
  // empty.
  EXPECT_TRUE(has(args(), {"-volid", "2003-05-17 12_05"}));

  // Without HFS the colon is allowed and stays.
  options.HFS = false;
  options.volumeID = "a:b";
  EXPECT_TRUE(has(args(), {"-volid", "a:b"}));
  options.volumeID = std::string(40, 'v');
  EXPECT_TRUE(has(args(), {"-volid", std::string(32, 'v')}));
  // The options hold the cut ID as well, not the 40 characters that were given.
  EXPECT_EQ(options.volumeID, std::string(32, 'v'));
}

TEST_F(ImageArguments, PreparerAndPublisherAreCut) {
  EXPECT_EQ(image::preparerText(), "REDodorud Pro 2.6.0");
  in.preparer = std::string(200, 'p');
  in.organization = std::string(200, 'o');
  Strings all = args();
  auto p = std::find(all.begin(), all.end(), "-p");
  ASSERT_NE(p, all.end());
  EXPECT_EQ(*(p + 1), std::string(128, 'p'));
  auto P = std::find(all.begin(), all.end(), "-P");
  ASSERT_NE(P, all.end());
  // The text before the organization takes 36 characters, so 92 of the 200 letters remain. The cut
  // applies to the whole publisher text and not to its parts.
  EXPECT_EQ((P + 1)->size(), 128u);
  EXPECT_EQ(P[1].rfind("20030517 12:05:09, User: anna, Org: ooo", 0), 0u);
}

// "-C" needs a next offset above 0 and a CD medium; "-M" also needs the old contents to be neither
// hidden nor blanked. The value after "-M" is the fixture's device ID.
TEST_F(ImageArguments, MultiSession) {
  struct Case {
    const char* medium;
    long first, next;
    bool blankTOC, hide;
    Strings expected;  // the arguments between "-P <text>" and "."
  } cases[] = {
      {"CD-R", -1, -1, false, false, {}},  // blank: no offsets
      {"CD-R", 0, 0, false, false, {}},    // read, nothing written
      {"CD-R", 0, 11702, false, false, {"-C", "0,11702", "-M", "0,0,0"}},
      {"CD-RW", 0, 11702, false, true, {"-C", "0,11702"}},
      {"CD-RW", 0, 11702, true, false, {"-C", "0,11702"}},
      {"DVD+RW", 0, 11702, false, false, {}},
  };
  for (const Case& c : cases) {
    options.medium = c.medium;
    options.blankTOC = c.blankTOC;
    options.hideContents = c.hide;
    status.msinfoFirst = c.first;
    status.msinfoNext = c.next;
    Strings all = args();
    auto P = std::find(all.begin(), all.end(), "-P");
    ASSERT_NE(P, all.end());
    // P + 2 steps over "-P" and its text, and end() - 1 drops the final ".". No defaults directory
    // is set, so just the session arguments can lie between.
    EXPECT_EQ(Strings(P + 2, all.end() - 1), c.expected) << c.medium << " " << c.next;
  }
}

// Only a medium known to be blank, 1, suppresses the query; the unknown state -1 does not. The
// case with offsets 0 and -1 shows that one unread offset is enough.
TEST_F(ImageArguments, WhenToAskForTheSessions) {
  struct Case {
    int isBlank;
    long first, next;
    const char* medium;
    bool ask;
  } cases[] = {
      {1, -1, -1, "CD-R", false}, {-1, -1, -1, "CD-R", true},   {0, -1, -1, "CD-RW", true},
      {0, 0, -1, "CD-R", true},   {0, 0, 11400, "CD-R", false}, {0, -1, -1, "DVD-R", false},
  };
  for (const Case& c : cases) {
    status.isBlank = c.isBlank;
    status.msinfoFirst = c.first;
    status.msinfoNext = c.next;
    EXPECT_EQ(image::needsMultiSessionInfo(status, c.medium), c.ask)
        << c.medium << c.isBlank << c.first;
  }
}

// The burn-time check of linked tracks: stored tracks and tracks reached
// under the export directory's rule pass; one behind another user's link,
// or one whose path no longer leads anywhere, is named as linkTrack names it.
TEST(LinkedTracks, OnlyTracksReachedUnderTheRulePass) {
  // Giving a link to another user with lchown needs root, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "links of another owner need root";
  TempDir temp("redodorud-tracks");
  std::string exportDir = temp.file("export"), session = temp.file("session");
  temp.write("export/own/a.iso", "a");
  temp.write("elsewhere/a.iso", "b");
  temp.write("session/track001.wav", "stored");
  // lchown changes the owner of the link itself, not of the directory it points to. An ASSERT in
  // here leaves just the lambda, not the test.
  auto link = [&](const std::string& target, const std::string& path, uid_t owner) {
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    ASSERT_EQ(lchown(path.c_str(), owner, owner), 0) << path;
  };
  // Both links lead to the same existing directory and differ only in owner, so a refusal of the
  // second comes from the rule and not from a missing file.
  link(temp.file("elsewhere"), exportDir + "/trusted", 0);
  link(temp.file("elsewhere"), exportDir + "/foreign", 65534);
  struct Case {
    const char* target;  // below the export directory
    const char* message;
  } cases[] = {
      {"own/a.iso", ""},
      {"trusted/a.iso", ""},
      {"foreign/a.iso", "Track foreign/a.iso does not exist on the server"},
      {"missing/a.iso", "Track missing/a.iso does not exist on the server"},
  };
  for (const Case& c : cases) {
    std::string track = session + "/track002.iso";
    // Each case reuses the track name. The first time there is nothing to remove, so the result is
    // not checked.
    unlink(track.c_str());
    ASSERT_EQ(symlink((exportDir + "/" + c.target).c_str(), track.c_str()), 0);
    // The stored track comes first and is a regular file; it must be passed over without ending
    // the check before the linked one.
    EXPECT_EQ(image::untrustedTrackMessage({session + "/track001.wav", track}, {exportDir}),
              c.message)
        << c.target;
  }
  // A link that leads out of every export directory.
  std::string track = session + "/track003.iso";
  // This target exists but lies below no export directory, so there is no prefix to remove and the
  // message carries the full path.
  ASSERT_EQ(symlink(temp.file("elsewhere/a.iso").c_str(), track.c_str()), 0);
  EXPECT_EQ(image::untrustedTrackMessage({track}, {exportDir}),
            "Track " + temp.file("elsewhere/a.iso") + " does not exist on the server");
}

// A count of extents fills two fields: 12345 gives 24690 KB in both. A bare "175" has nothing
// after it and fills none, and a number later in the line, as in "Path table size(bytes): 10", is
// ignored.
TEST(ImageLines, Table) {
  struct Case {
    const char* line;
    long total, writtenKB, kbyte;
    bool percent;
    double value;
  } cases[] = {
      {"Total extents scheduled to be written = 175", 175, -1, -1, false, 0},
      {" 12.34% done, estimate finish Sun Dec 20 23:07:59 2026", -1, -1, -1, true, 12.34},
      {"100.00% done, estimate finish Sun Dec 20 23:07:59 2026", -1, -1, -1, true, 100},
      {"12345 extents written (24 MB)", -1, 24690, 24690, false, 0},
      {"  300 blocks", -1, -1, 600, false, 0},
      {"175", -1, -1, -1, false, 0},
      {"Scanning .", -1, -1, -1, false, 0},
      {"Path table size(bytes): 10", -1, -1, -1, false, 0},
      {"", -1, -1, -1, false, 0},
  };
  for (const Case& c : cases) {
    image::LineInfo info = image::parseLine(c.line);
    EXPECT_EQ(info.totalExtents, c.total) << c.line;
    EXPECT_EQ(info.extentsWrittenKB, c.writtenKB) << c.line;
    EXPECT_EQ(info.kbyte, c.kbyte) << c.line;
    EXPECT_EQ(info.hasPercent, c.percent) << c.line;
    if (c.percent) {
      EXPECT_DOUBLE_EQ(info.percent, c.value) << c.line;
    }
  }
}

// ---- the image run, with the real genisoimage

class ImageRun : public WritingFixture {};

std::string isoinfo(const Strings& args) { return runTool("/usr/bin/isoinfo", args).text; }

// With "imageOnTheFly = off" the run writes the writer's image file, which isoinfo then reads
// back: first the volume descriptor, then the file names, then the contents of one file.
TEST_F(ImageRun, WritesTheImageFile) {
  configure("imageOnTheFly = off\n");
  std::string root = makeTree();
  writeFile(root + "/big.bin",
            std::string(6 * 1024 * 1024, 'x'));  // long enough for progress lines
  context->options.volumeID = "My Volume";
  context->key = "K1";
  context->status.isBlank = 1;
  ImageMaker(*context).run();

  std::string iso = spool + "/cdimage0.iso";
  struct stat info;
  ASSERT_EQ(stat(iso.c_str(), &info), 0);
  // extentsWritten is kept in KB, so times 1024 it must equal the size of the file exactly.
  EXPECT_EQ(context->status.extentsWritten * 1024, info.st_size);
  std::string header = isoinfo({"-d", "-i", iso});
  EXPECT_NE(header.find("Volume id: My Volume"), std::string::npos) << header;
  EXPECT_NE(header.find("Data preparer id: Key: K1, REDodorud Pro 2.6.0\n"), std::string::npos)
      << header;
  EXPECT_NE(header.find("Publisher id: 20030517 12:05:09, User: tester, Org: TestOrg\n"),
            std::string::npos)
      << header;
  EXPECT_NE(header.find("Joliet"), std::string::npos);
  std::string files = isoinfo({"-f", "-R", "-i", iso});
  for (const char* name :
       {"/readme.txt", "/docs/with blank.txt", "/docs/deep/er/caf\xc3\xa9.dat", "/big.bin"})
    EXPECT_NE(files.find(name), std::string::npos) << name << "\n" << files;
  // Reading a file back shows that its contents, and not just its name, reached the image.
  EXPECT_EQ(isoinfo({"-R", "-i", iso, "-x", "/readme.txt"}), "hello\n");

  EXPECT_GT(context->hintCount("percentDone "), 0);
  for (const std::string& h : context->hints)
    if (h.rfind("percentDone ", 0) == 0) {
      // "%f" prints six digits after the point, which puts the point seventh from the end: in
      // "12.340000" it is at index 2 of 9 characters.
      EXPECT_EQ(h.find('.'), h.size() - 7) << h;  // "%f"
    }
  // The line with the written extents sets both fields of LineInfo, so the hint and the medium
  // status carry the same number.
  EXPECT_TRUE(context->hinted("KByte " + std::to_string(context->status.extentsWritten)));
  EXPECT_FALSE(context->lines["MKISOFS"].empty());
  EXPECT_EQ(writerStatus[0].state.load(), WriterStatus::kCreatingImage);
  EXPECT_GE(writerStatus[0].percent.load(), 90);
  // The medium was set as blank, so the drive need not be asked for session offsets.
  EXPECT_EQ(context->msinfoQueries, 0);
}

TEST_F(ImageRun, StreamedModeOnlyMeasures) {
  configure();
  std::string root = makeTree();
  context->status.isBlank = 1;
  ImageMaker(*context).run();
  EXPECT_FALSE(std::filesystem::exists(spool + "/cdimage0.iso"));
  // The same tree and arguments written to a file give the measured size.
  Output made = runTool("/home/REDodorud/bin/mkisofs",
                        {"-joliet", "-follow-links", "-full-iso9660-filenames", "-rational-rock",
                         "-quiet", "-o", dir + "/ref.iso", root});
  ASSERT_EQ(made.result, 0) << made.text;
  // Extents are 2048 bytes each. The reference image has another volume ID and publisher, but
  // those fields have a fixed size, so the totals can still be compared.
  EXPECT_EQ(context->status.imageExtents * 2048,
            static_cast<long>(std::filesystem::file_size(dir + "/ref.iso")));
  EXPECT_EQ(context->msinfoQueries, 0);
}

// Two ways to fail: the tool ends with an error, or it stays silent. Each must give its own
// message.
TEST_F(ImageRun, FailuresOfTheTool) {
  configure("imageOnTheFly = off\n");
  makeTree();
  context->status.isBlank = 1;
  context->options.bootImage = "missing.img";
  EXPECT_EQ(thrownMessage([&] { ImageMaker(*context).run(); }), "can't make CD-image");
  // Without this the missing boot image would remain among the options for the second half.
  context->options.bootImage.clear();

  // A silent tool is terminated after the line time-out, and reaped.
  std::string script = dir + "/silent";
  // The script notes its process ID and then becomes sleep through exec, which keeps that ID, so
  // the number in the file is that of the process to be stopped. It prints nothing, and 30 seconds
  // far exceed the time-out of 1.
  writeFile(script, "#!/bin/sh\necho $$ > " + dir + "/pid\nexec sleep 30\n");
  chmod(script.c_str(), 0755);
  context->tools.standIns[ImageMaker::mkisofsPath()] = script;
  ImageMaker maker(*context);
  maker.setLineTimeout(1);
  EXPECT_EQ(thrownMessage([&] { maker.run(); }), "mkisofs timeout");
  pid_t pid = std::stoi(readFile(dir + "/pid"));
  // Signal 0 only asks whether the process exists. A zombie would still be found, so -1 shows that
  // it was also waited for.
  EXPECT_EQ(kill(pid, 0), -1);  // neither running nor a zombie
  // With no child left to wait for, waitpid returns -1; a child still running would give 0 because
  // of WNOHANG.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
