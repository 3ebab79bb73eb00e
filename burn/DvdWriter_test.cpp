/*
 * Checks the argument lists and failure texts as pure functions, then runs DvdWriter with
 * configured tools on a simulated drive and reads the resulting disc image back. A typical drive
 * test configures the tools, adds a drive with a disc, points the context at a track and runs a
 * copy. It then compares the hints, the relayed tool lines, the medium record and the disc's
 * content. Hints pile up in the context, so a test that counts attempts over several runs has to
 * clear them in between.
 */
#include "burn/DvdWriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "burn/WritingFixture.h"

namespace {

using namespace writingtest;

// The disc images read back with isoinfo (genisoimage's); `session` is the
// first block of a later session on a DVD±R, -1 for the file system at 16.
namespace iso {
// "-T" tells isoinfo at which block the session starts; without it the file system at the start of
// the image is read.
Strings at(const std::string& image, long session) {
  Strings args{"-i", image};
  if (session >= 0) args.insert(args.end(), {"-T", std::to_string(session)});
  return args;
}
// "-f" lists full paths and "-R" uses the Rock Ridge names, so the tests can search for
// "/docs/deep/er/..." as the files were named on the source side.
std::string files(const std::string& image, long session = -1) {
  Strings args = at(image, session);
  args.insert(args.end(), {"-R", "-f"});
  return runTool("/usr/bin/isoinfo", args).text;
}
// "-x" prints the content of one file. With "-R" the path is given in its Rock Ridge form, not as
// an upper-case ISO name with a version number.
std::string file(const std::string& image, const std::string& path, long session = -1) {
  Strings args = at(image, session);
  args.insert(args.end(), {"-R", "-x", path});
  return runTool("/usr/bin/isoinfo", args).text;
}
// "-d" prints the volume descriptor, which exists even when the file system holds no files.
std::string header(const std::string& image) {
  return runTool("/usr/bin/isoinfo", {"-d", "-i", image}).text;
}
}  // namespace iso

TEST(DvdArguments, WriteAndBlank) {
  struct Case {
    const char* name;
    // The lambdas in the table capture nothing, so they convert to plain function pointers.
    void (*change)(BurnOptions&, dvdwrite::WriteInputs&);
    Strings args;
  } cases[] = {
      {"data session appends", [](BurnOptions&, dvdwrite::WriteInputs&) {}, {"-M", "/dev/sr1"}},
      {"fresh start",
       [](BurnOptions&, dvdwrite::WriteInputs& in) { in.startFresh = true; },
       {"-Z", "/dev/sr1"}},
      {"format",
       [](BurnOptions& o, dvdwrite::WriteInputs&) { o.format = true; },
       {"-Z", "/dev/sr1"}},
      {"blank TOC",
       [](BurnOptions& o, dvdwrite::WriteInputs&) { o.blankTOC = true; },
       {"-Z", "/dev/sr1", "-use-the-force-luke"}},
      {"image",
       [](BurnOptions&, dvdwrite::WriteInputs& in) {
         // startFresh stays false here, yet "-Z" is expected: an image is not appended.
         in.directory = false;
         in.firstTrack = "/spool/s/track1.iso";
       },
       {"-Z", "/dev/sr1=/spool/s/track1.iso"}},
      {"DVD-Video with VIDEO_TS",
       [](BurnOptions& o, dvdwrite::WriteInputs& in) { o.DVDVideo = in.videoTS = true; },
       {"-M", "/dev/sr1", "-dvd-video"}},
      {"DVD-Video without VIDEO_TS",
       [](BurnOptions& o, dvdwrite::WriteInputs&) { o.DVDVideo = true; },
       {"-M", "/dev/sr1"}},
      {"laser off",
       [](BurnOptions& o, dvdwrite::WriteInputs&) { o.laserOff = true; },
       {"-M", "/dev/sr1", "-dry-run"}},
      {"no laser",
       [](BurnOptions&, dvdwrite::WriteInputs& in) { in.laser = false; },
       {"-M", "/dev/sr1", "-dry-run"}},
      {"speed",
       [](BurnOptions& o, dvdwrite::WriteInputs&) { o.speed = 4; },
       {"-M", "/dev/sr1", "-speed=4"}},
      {"everything",
       [](BurnOptions& o, dvdwrite::WriteInputs& in) {
         // blankTOC alone accounts for the "-Z" here. The whole vector is compared, so this case
         // also pins the order of the options.
         o.blankTOC = o.DVDVideo = o.laserOff = true;
         o.speed = 8;
         in.videoTS = true;
       },
       {"-Z", "/dev/sr1", "-use-the-force-luke", "-dvd-video", "-dry-run", "-speed=8"}},
      {"BD-R without defect management",
       [](BurnOptions& o, dvdwrite::WriteInputs&) { o.medium = "BD-R"; },
       {"-M", "/dev/sr1", "-use-the-force-luke=spare:none"}},
      {"BD-RE image with defect management",
       [](BurnOptions& o, dvdwrite::WriteInputs& in) {
         // With defect management on, no "spare:none" option is expected for the BD medium.
         o.medium = "BD-RE";
         in.defectManagement = true;
         in.directory = false;
         in.firstTrack = "/spool/s/track1.iso";
       },
       {"-Z", "/dev/sr1=/spool/s/track1.iso"}},
  };
  for (const Case& c : cases) {
    BurnOptions options;
    // Options and inputs are new for each case, so no case sees the changes of the one before.
    options.reset(4);
    dvdwrite::WriteInputs in;
    in.device = "/dev/sr1";
    // The path need not exist: writeArguments goes by the `directory` flag and does not look at
    // the file system.
    in.firstTrack = "/spool/s/track1";
    c.change(options, in);
    EXPECT_EQ(dvdwrite::writeArguments(options, in), c.args) << c.name;
  }
  EXPECT_EQ(dvdwrite::blankArguments("all", "/dev/sr0", "", false),
            (Strings{"-Z", "/dev/sr0=/dev/zero", "-use-the-force-luke"}));
  // "fast" stands for any mode other than "all"; the directory then follows the device as an
  // argument of its own.
  EXPECT_EQ(dvdwrite::blankArguments("fast", "/dev/sr0", "/tmp/e", true),
            (Strings{"-Z", "/dev/sr0", "/tmp/e", "-use-the-force-luke", "-dry-run"}));
  // dvd+rw-format: spare areas only on BD media, and only with defect management.
  EXPECT_EQ(dvdwrite::formatArguments("DVD+RW", "/dev/sr0", false, false), (Strings{"/dev/sr0"}));
  EXPECT_EQ(dvdwrite::formatArguments("BD-RE", "/dev/sr0", false, false),
            (Strings{"-ssa=none", "/dev/sr0"}));
  EXPECT_EQ(dvdwrite::formatArguments("BD-RE", "/dev/sr0", true, true),
            (Strings{"-force", "/dev/sr0"}));
  EXPECT_EQ(dvdwrite::discBlocks("DVD+RW"), 2295104);
  EXPECT_EQ(dvdwrite::discBlocks("BD-R"), 12219392);
  // 128 and 255 are the ends of the failing exit statuses, 1009 and 1015 are signals 9 and 15. The
  // next loop holds 127, the last status below that range.
  for (int result : {1, 128, 133, 156, 255, 1009, 1015})
    EXPECT_TRUE(dvdwrite::failedResult(result)) << result;
  for (int result : {0, 2, 5, 127}) EXPECT_FALSE(dvdwrite::failedResult(result)) << result;
}

// A failure names its tool and how it ended, with the tool's last own word.
TEST(DvdArguments, FailureTexts) {
  // The cases in order: a signal hides the output; no output leaves the bare text; the later of
  // two complaints wins, although an ordinary line follows it; without a complaint the last
  // ordinary line is named and the redrawn progress is passed over; a signal again, for the other
  // tool.
  struct Case {
    const char* tool;
    int result;
    std::vector<std::string> output;
    const char* text;
  } cases[] = {
      {"growisofs", 1009, {"  1234/5678 (21.7%) @1.0x"}, "growisofs was killed by signal 9"},
      {"growisofs", 1, {}, "growisofs failed (exit status 1)"},
      {"growisofs",
       1,
       {":-[ WRITE@LBA=10h failed with SK=3h/WRITE ERROR]: Input/output error",
        "builtin_dd: 16*2KB out @ average 1.0x1352KBps", ":-( write failed: Input/output error",
        "/dev/sr0: flushing cache"},
       "growisofs failed (exit status 1): :-( write failed: Input/output error"},
      {"dvd+rw-format",
       2,
       {"* BD/DVD\xc2\xb1RW/-RAM format utility by <appro@fy.chalmers.se>, version 7.1.",
        "* 4.7GB DVD+RW media detected.", "* formatting 12.5%\b\b\b\b\b50.0%"},
       "dvd+rw-format failed (exit status 2): * 4.7GB DVD+RW media detected."},
      {"dvd+rw-format", 1015, {"* formatting 50.0%"}, "dvd+rw-format was killed by signal 15"},
  };
  for (const Case& c : cases) {
    dvdwrite::LastMessage said;
    // The lines are fed in the order in which the tool would print them, since a later line may
    // replace an earlier one.
    for (const std::string& line : c.output) said.feed(line);
    EXPECT_EQ(dvdwrite::failureText(c.tool, c.result, said.last), c.text) << c.text;
  }
  EXPECT_TRUE(dvdwrite::writeOnce("DVD+R"));
  EXPECT_TRUE(dvdwrite::writeOnce("DVD-R"));
  EXPECT_FALSE(dvdwrite::writeOnce("DVD+RW"));
  EXPECT_FALSE(dvdwrite::writeOnce("DVD-RW"));
  EXPECT_TRUE(dvdwrite::writeOnce("BD-R"));
  EXPECT_FALSE(dvdwrite::writeOnce("BD-RE"));
}

class DvdWrite : public WritingFixture {
 protected:
  // The base class goes first, as the options set here live in its context.
  void SetUp() override {
    WritingFixture::SetUp();
    context->options.reset(4);
    // This option is independent of the disc put into the simulated drive. DvdWriter takes its
    // write-once rule from the option, so a test of that rule has to set both.
    context->options.medium = "DVD+RW";
    context->options.rockRidge = true;
  }
  // An empty path selects the dummy tool from the build's binaries. `extra` is placed in front of
  // the other settings and must therefore end with a newline.
  void configureDvd(const std::string& growisofs = "", const std::string& format = "",
                    const std::string& extra = "") {
    configure(extra + "growisofsSimulationPath = " +
              (growisofs.empty() ? binDir() + "/growisofs-dummy" : growisofs) + "\n" +
              "DVDplusRW_formatSimulationPath = " +
              (format.empty() ? binDir() + "/dvd+rw-format-dummy" : format) + "\n");
  }
  // The drive can write every listed type; `medium` only chooses the disc that lies in it.
  void addDvdDrive(const std::string& medium) {
    simdrive({"add", "0", "--media", "CD-R,CD-RW,DVD-R,DVD-RW,DVD+R,DVD+RW", "--speeds",
              "DVD+RW:4,DVD+R:8,DVD-R:8,DVD-RW:4"});
    simdrive({"insert", "0", medium});
  }
  // A fake growisofs: prints `lines` and exits with `result`.
  std::string fakeTool(const std::string& lines, int result,
                       const std::string& name = "fake-growisofs") {
    // `lines` becomes a printf format inside single quotes: a percent sign is written "%%", a line
    // end "\\n" in the C++ source, and a single quote would end the shell string.
    std::string path = dir + "/" + name;
    writeFile(path, "#!/bin/sh\nprintf '" + lines + "'\nexit " + std::to_string(result) + "\n");
    // Without the execute bit the script could not be started as a tool.
    chmod(path.c_str(), 0755);
    return path;
  }
  // The percentDone values sent, in order.
  std::vector<double> percents() const {
    std::vector<double> out;
    // The prefix with its blank is 12 characters long, so the rest is the number. This reads both
    // "percentDone 100" and "percentDone 12.500000".
    for (const std::string& h : context->hints)
      if (h.rfind("percentDone ", 0) == 0) out.push_back(std::stod(h.substr(12)));
    return out;
  }
  // growisofs() sends this hint once per run, so the count is the number of attempts since the
  // hints were last cleared. blank() sends it too, except for a BD-RE.
  int attempts() const { return context->hintCount("growisofs started"); }
};

TEST_F(DvdWrite, DataSessionOnABlankDiscIsRetriedWithZ) {
  configureDvd();
  addDvdDrive("DVD+RW");
  std::string root = makeTree();
  DvdWriter writer(*context);
  writer.writeDVD();
  EXPECT_TRUE(writer.reloadedTray()) << "growisofs ended with \"reloading tray\"";

  // "-M" found no file system and advised "-Z"; the disc was blank, so the
  // second attempt started it.
  EXPECT_EQ(attempts(), 2);
  EXPECT_NE(std::find(context->lines["MKISOFS"].begin(), context->lines["MKISOFS"].end(),
                      "    you most likely want to use -Z option."),
            context->lines["MKISOFS"].end());
  // The record still says blank after a successful copy: it was last read between the two
  // attempts, and the write does not update this field.
  EXPECT_EQ(context->status.isBlank, 1);
  std::string files = iso::files(disc());
  EXPECT_NE(files.find("/docs/deep/er/caf\xc3\xa9.dat"), std::string::npos) << files;
  EXPECT_EQ(iso::file(disc(), "/readme.txt"), "hello\n");
  EXPECT_DOUBLE_EQ(percents().back(), 100);
  // The capacity after the write: the whole disc, and the room left.
  long end = 2295104 - context->status.extentsWritten / 2;
  EXPECT_TRUE(context->hinted("capacity 4590208 4590208 " + std::to_string(2 * end)))
      << context->hints.back();
  // The state stays as the run set it; DvdWriter does not reset it at the end.
  EXPECT_EQ(writerStatus[0].state.load(), WriterStatus::kWriting);
}

TEST_F(DvdWrite, FurtherSessionsHoldEveryFile) {
  configureDvd();
  for (const char* medium : {"DVD+RW", "DVD+R"}) {
    SCOPED_TRACE(medium);
    addDvdDrive(medium);
    std::string root = spool + "/one/track1";
    writeFile(root + "/first.txt", "first session\n");
    // Six megabytes here against three in the second session make the old data the larger part,
    // which the progress check below relies on.
    writeFile(root + "/big.bin", std::string(6 << 20, 'x'));
    context->first = root;
    DvdWriter(*context).writeDVD();

    std::string second = spool + "/two/track1";
    writeFile(second + "/second.txt", "second session\n");
    writeFile(second + "/more.bin", std::string(3 << 20, 'y'));
    context->first = second;
    // The first copy may have needed a retry on the blank disc; its hints must not count for the
    // second.
    context->hints.clear();
    DvdWriter(*context).writeDVD();
    EXPECT_EQ(attempts(), 1) << "appended with -M at once";

    // A DVD+RW grows one file system (read from block 16); a DVD+R has a
    // second session, read from its start.
    long start = -1;
    if (std::string(medium) == "DVD+R") {
      // "-C" carries two block numbers. The first is skipped and the second, where the new session
      // begins, is kept for isoinfo.
      for (const std::string& line : context->lines["MKISOFS"])
        if (sscanf(line.c_str(), "Executing 'genisoimage -C %*d,%ld", &start) == 1) break;
      // Stops the test if no such line was found; with -1 the file system at block 16 would be
      // read instead.
      ASSERT_GT(start, 0);
    }
    std::string files = iso::files(disc(), start);
    for (const char* name : {"/first.txt", "/big.bin", "/second.txt", "/more.bin"})
      EXPECT_NE(files.find(name), std::string::npos) << name << "\n" << files;
    EXPECT_EQ(iso::file(disc(), "/first.txt", start), "first session\n");

    // The progress is the new session's: from near 0 to 100, never back.
    std::vector<double> p = percents();
    ASSERT_FALSE(p.empty());
    // If the first session counted as progress, the value would start near 6 / (6 + 3), about 67
    // percent.
    EXPECT_LT(p.front(), 20);
    EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
    EXPECT_DOUBLE_EQ(p.back(), 100);
    // The drop below the full capacity comes from the session offsets that growisofs reported.
    EXPECT_LT(context->status.blocksCurrent, 2295104) << "the first session is in use";
    // The next medium starts with an empty spool and a new drive, so nothing of this round can
    // make its checks pass.
    std::filesystem::remove_all(spool + "/one");
    std::filesystem::remove_all(spool + "/two");
    simdrive({"remove", "0"});
  }
}

// growisofs takes the image itself: the image file of a CD burn ("-o") has
// no place on its command line.
TEST_F(DvdWrite, DataSessionWithoutImageOnTheFly) {
  configureDvd("", "", "imageOnTheFly = false\n");
  addDvdDrive("DVD+R");
  makeTree();
  DvdWriter(*context).writeDVD();
  EXPECT_EQ(iso::file(disc(), "/readme.txt"), "hello\n");
  EXPECT_FALSE(std::filesystem::exists(spool + "/cdimage0.iso"));
}

TEST_F(DvdWrite, ImageTrack) {
  configureDvd();
  addDvdDrive("DVD-R");
  std::string tree = dir + "/tree";
  writeFile(tree + "/inside.txt", "from an image\n");
  std::string image = spool + "/s/track1.iso";
  std::filesystem::create_directories(spool + "/s");
  // An assertion rather than an expectation, since without the image there is nothing to write.
  ASSERT_EQ(runTool("/usr/bin/genisoimage", {"-R", "-quiet", "-o", image, tree}).result, 0);
  context->first = image;
  DvdWriter(*context).writeDVD();
  bool executed = false;
  // The line shows that growisofs copied the image itself with its built-in dd, from the start of
  // the disc ("seek=0") and without running the image tool.
  for (const std::string& line : context->lines["MKISOFS"])
    executed |= line == "Executing 'builtin_dd if=" + image + " of=/dev/sr0 obs=32k seek=0'";
  EXPECT_TRUE(executed);
  EXPECT_EQ(iso::file(disc(), "/inside.txt"), "from an image\n");
}

TEST_F(DvdWrite, FaultsOfTheDrive) {
  configureDvd();
  // An image track: written at once with -Z, no retry on a blank disc.
  std::string image = spool + "/s/track1.iso";
  // The content is not a file system, which does not matter because an image is copied as it is;
  // the uniform bytes make the disc easy to compare afterwards.
  writeFile(image, std::string(1 << 20, 'z'));
  context->first = image;
  // A fault that stays fails every attempt: a failure on a disc that reads
  // as blank is tried again with -Z, then after a format.
  // A growisofs that died twice is followed by a format, which dies too.
  struct Case {
    // Three attempts arise in two ways: the open tray is retried unchanged each time, while the
    // medium error goes through "-Z" and then a format. A tool that dies stops at two, because the
    // format after the second attempt is killed and that ends the copy.
    const char* fault;
    const char* message;  // prefix
    int attempts;
  } cases[] = {
      {"medium-error", ":-[ WRITE@LBA=", 3},
      {"die-mid-write",
       "dvd+rw-format was killed by signal 9, after growisofs was killed by signal 9", 2},
      {"may-not-fit", "may not fit: the project needs ", 3},
      {"open-tray", "unable to open /dev/sr0", 3},
  };
  for (const Case& c : cases) {
    addDvdDrive("DVD+RW");
    context->hints.clear();
    // Without a count the fault remains until "clear"; the loop further down passes "1", so that
    // it strikes only once.
    simdrive({"fault", "0", c.fault});
    std::string message = thrownMessage([&] { DvdWriter(*context).writeDVD(); });
    // Only the beginning is compared, as the rest of some messages holds numbers from the
    // simulated run.
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.fault << ": " << message;
    EXPECT_EQ(attempts(), c.attempts) << c.fault;
    simdrive({"clear", "0"});
  }
  // Once only: the second attempt writes the disc.
  for (const char* fault : {"medium-error", "die-mid-write"}) {
    addDvdDrive("DVD+RW");
    context->hints.clear();
    context->lines.clear();
    simdrive({"fault", "0", fault, "1"});
    EXPECT_EQ(thrownMessage([&] { DvdWriter(*context).writeDVD(); }), "") << fault;
    EXPECT_EQ(attempts(), 2) << fault;
    // The first megabyte is the whole image, so the second attempt must have written all of it and
    // not continued where the first one stopped.
    EXPECT_EQ(readFile(disc()).substr(0, 1 << 20), std::string(1 << 20, 'z')) << fault;
  }
}

// A write that fails half-way leaves its part on a DVD+R or DVD-R: the disc
// is neither formatted nor started again (that would write it twice or
// hide the fault), and the copy fails with the medium named.
TEST_F(DvdWrite, AFailedWriteOnAWriteOnceDiscIsNotTriedAgain) {
  configureDvd();
  std::string image = spool + "/s/track1.iso";
  writeFile(image, std::string(1 << 20, 'z'));
  for (const char* medium : {"DVD+R", "DVD-R"}) {
    for (const char* fault : {"medium-error", "die-mid-write"}) {
      SCOPED_TRACE(std::string(medium) + " " + fault);
      addDvdDrive(medium);
      // writeDVD asks the option, not the drive, whether the medium is write-once.
      context->options.medium = medium;
      context->options.blankTOC = true;  // a fresh start would be allowed on a blank disc
      context->first = image;
      context->hints.clear();
      // The fault strikes only once, so a second attempt could succeed: the failure expected here
      // comes from the rule, not from the drive.
      simdrive({"fault", "0", fault, "1"});
      std::string message = thrownMessage([&] { DvdWriter(*context).writeDVD(); });
      EXPECT_NE(
          message.find(std::string("the ") + medium + " can be written only once: not tried again"),
          std::string::npos)
          << message;
      EXPECT_EQ(attempts(), 1);
      // On a rewritable disc blankTOC would lead straight to a format after the first failure;
      // this shows that a write-once medium skips that branch.
      EXPECT_FALSE(context->hinted("dvd-format started"));
      // This value comes from the reading after the failure and is what makes writeDVD give up.
      EXPECT_EQ(context->status.isBlank, 0) << "the written part stays on the disc";
      simdrive({"remove", "0"});
    }
  }
  context->options.medium = "DVD+RW";
  context->options.blankTOC = false;
}

// A format run that dies is named; one that refuses is named beside a
// later failure of the copy.
TEST_F(DvdWrite, FormatFailuresAreNamed) {
  configureDvd();
  addDvdDrive("DVD+RW");
  context->options.format = true;
  std::string image = spool + "/s/track1.iso";
  writeFile(image, std::string(1 << 20, 'z'));
  context->first = image;
  // With the format option set, dvd+rw-format is the first tool to run, so the single fault hits
  // it and not growisofs.
  simdrive({"fault", "0", "die-mid-write", "1"});
  // The exception leaves writeDVD before its retry loop, so no growisofs text is joined to it.
  EXPECT_EQ(thrownMessage([&] { DvdWriter(*context).writeDVD(); }),
            "dvd+rw-format was killed by signal 9");
  EXPECT_EQ(attempts(), 0) << "no write on a half-formatted disc";
  simdrive({"clear", "0"});

  // Both tools are replaced. The format exits with 2, which does not stop the copy, and growisofs
  // then fails with 1, so the message has to carry both.
  configureDvd(fakeTool(":-( write failed: Input/output error\\n", 1),
               fakeTool("* formatting 50.0%%\\n:-( media is not formattable\\n", 2, "fake-format"));
  std::string message = thrownMessage([&] { DvdWriter(*context).writeDVD(); });
  // Compared as a prefix, because writeDVD may add more to the message after the two failures.
  EXPECT_EQ(message.rfind("growisofs failed (exit status 1): :-( write failed: Input/output error "
                          "(before it: dvd+rw-format failed (exit status 2): :-( media is not "
                          "formattable)",
                          0),
            0u)
      << message;
  context->options.format = false;
}

TEST_F(DvdWrite, ExitResults) {
  configureDvd();
  addDvdDrive("DVD+RW");
  std::string image = spool + "/track1.iso";
  writeFile(image, std::string(4096, 'i'));
  context->first = image;
  // 0 and 5 end quietly, the latter being only logged. The messages for 1 and 156 carry no tool
  // text, because the one line printed is progress and LastMessage does not keep it.
  struct Case {
    int result;
    const char* message;
  } cases[] = {{0, ""},
               {5, ""},
               {1, "growisofs failed (exit status 1)"},
               {156, "growisofs failed (exit status 156)"}};
  for (const Case& c : cases) {
    configureDvd(fakeTool("  2048/4096 (50.0%%)\\n", c.result));
    // growisofs() is called directly, so each result is seen once, without the retries of
    // writeDVD.
    EXPECT_EQ(thrownMessage([&] { DvdWriter(*context).growisofs(false); }), c.message) << c.result;
  }
}

TEST_F(DvdWrite, SilentToolTimesOut) {
  configureDvd();
  addDvdDrive("DVD+RW");
  // The file is not created. It is no directory, so it is passed on as an image, and the silent
  // tool does not read it.
  context->first = spool + "/track1.iso";
  std::string tool = dir + "/silent";
  // One line is printed first, so the timeout is met while waiting for a later line. "exec"
  // replaces the shell by sleep, so terminating the child ends the sleeper itself.
  writeFile(tool, "#!/bin/sh\necho started\nexec sleep 60\n");
  chmod(tool.c_str(), 0755);
  configureDvd(tool, tool);
  auto begin = std::chrono::steady_clock::now();
  DvdWriter writer(*context);
  writer.setLineTimeout(1);
  EXPECT_EQ(thrownMessage([&] { writer.growisofs(false); }), "growisofs timeout");
  EXPECT_EQ(thrownMessage([&] { writer.blank("fast"); }), "growisofs timeout");
  EXPECT_EQ(thrownMessage([&] { writer.format(); }), "run_DVDplusRW_format timeout");
  // Three timeouts of one second each. Waiting for even one tool to finish would take 60 seconds,
  // so the bound shows that the children are terminated.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
}

TEST_F(DvdWrite, FormatAndBlank) {
  configureDvd();
  addDvdDrive("DVD+RW");
  DvdWriter writer(*context);
  writer.format();
  EXPECT_TRUE(context->hinted("dvd-format started"));
  // Six decimals, because a format reports its progress through percentHint; the "percentDone 100"
  // of a finished write looks different.
  EXPECT_TRUE(context->hinted("percentDone 100.000000")) << context->hints.back();
  EXPECT_GE(context->hintCount("percentDone"), 10) << "the redrawn progress arrives line by line";

  // "fast" writes an empty file system, "all" overwrites with zeros.
  std::string root = makeTree();
  // Makes writeDVD format first and then start with "-Z", so the tree is on the disc before the
  // blanks below remove it.
  context->options.format = true;
  DvdWriter(*context).writeDVD();
  writer.blank("fast");
  EXPECT_TRUE(context->hinted("growisofs started"));
  EXPECT_EQ(iso::files(disc()).find("readme"), std::string::npos);
  // A volume header is still there after "fast": the disc holds a file system, only an empty one.
  EXPECT_NE(iso::header(disc()).find("Volume id"), std::string::npos);
  writer.blank("all");
  EXPECT_FALSE(std::filesystem::exists(disc())) << "blank";
  // Left by the start of the last blank; a copy or a plain format would have set kWriting.
  EXPECT_EQ(writerStatus[0].state.load(), WriterStatus::kBlanking);

  // dvd+rw-format refuses a DVD+R: only logged.
  simdrive({"insert", "0", "DVD+R"});
  // An empty text means that nothing was thrown: format() keeps the refusal for a later message
  // and returns.
  EXPECT_EQ(thrownMessage([&] { writer.format(); }), "");
}

}  // namespace
