/*
 * Checks how the CD writing code builds cdrecord's command line, reports progress and explains
 * failures. The first tests call pure functions with tables of options and expected words. The
 * later ones run whole jobs on a simulated drive: ImageMaker prepares the image, CdWriter writes
 * it, and the test then reads the recorded tool arguments, the hints sent to the client and the
 * bytes on the simulated disc. These tests share one context, so its status is reset between jobs
 * where an earlier result could leak into the next. Most also end by checking that no child
 * process is left.
 */
#include "burn/CdWriter.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include "burn/ImageMaker.h"
#include "burn/WritingFixture.h"

namespace {

using namespace writingtest;

// ---- argument lists

TEST(CdrecordArguments, WriteBlankAndCopy) {
  // Each case changes the defaults and lists the whole expected line, so both the words and their
  // order are fixed. The order is extra words, overburn words, driveropts, -dummy, gracetime,
  // -multi, speed, -v.
  struct Case {
    const char* name;
    void (*change)(BurnOptions&, cdwrite::Settings&);
    Strings write;
  } cases[] = {
      {"defaults", [](BurnOptions&, cdwrite::Settings&) {}, {"speed=4", "-v"}},
      {"speed 12", [](BurnOptions& o, cdwrite::Settings&) { o.speed = 12; }, {"speed=12", "-v"}},
      {"default speed 8",
       [](BurnOptions&, cdwrite::Settings& s) { s.defaultSpeed = 8; },
       {"speed=8", "-v"}},
      {"open disc",
       [](BurnOptions& o, cdwrite::Settings&) { o.closeCD = false; },
       {"-multi", "speed=4", "-v"}},
      {"laser off",
       [](BurnOptions& o, cdwrite::Settings&) { o.laserOff = true; },
       {"-dummy", "speed=4", "-v"}},
      {"no laser",
       [](BurnOptions&, cdwrite::Settings& s) { s.laser = false; },
       {"-dummy", "speed=4", "-v"}},
      {"grace",
       [](BurnOptions&, cdwrite::Settings& s) { s.gracetime = 2; },
       {"gracetime=2", "speed=4", "-v"}},
      {"overburn",
       [](BurnOptions& o, cdwrite::Settings&) { o.overburn = true; },
       {"-dao", "-overburn", "speed=4", "-v"}},
      {"everything",
       [](BurnOptions& o, cdwrite::Settings& s) {
         // All switches at once show the relative order, which the single cases cannot.
         o.overburn = o.laserOff = true;
         o.closeCD = false;
         o.speed = 10;
         // The tab, the double separator and the trailing blank must yield just two words, with no
         // empty argument among them.
         s.cdrecordArgs = "-eject\t fs=8m ";
         s.burnProof = true;
         // Zero is a real grace time and must be passed on; the default leaves the word out
         // altogether.
         s.gracetime = 0;
       },
       {"-eject", "fs=8m", "-dao", "-overburn", "driveropts=burnproof", "-dummy", "gracetime=0",
        "-multi", "speed=10", "-v"}},
  };
  for (const Case& c : cases) {
    BurnOptions options;
    options.reset(1);
    cdwrite::Settings settings;
    // The overburn words come from the settings, but they appear in the expected list only for
    // cases that set options.overburn.
    settings.overburnSupportArgs = "-dao -overburn";
    c.change(options, settings);
    EXPECT_EQ(cdwrite::writeArguments(options, settings), c.write) << c.name;
    // The copy takes the same words without the overburn ones.
    Strings copy = c.write;
    // Erases from -dao up to and including -overburn; the + 1 is needed because the end of an
    // erase range is exclusive. For "everything" this leaves -eject fs=8m driveropts=burnproof and
    // the rest.
    if (options.overburn)
      copy.erase(std::find(copy.begin(), copy.end(), "-dao"),
                 std::find(copy.begin(), copy.end(), "-overburn") + 1);
    copy.push_back("-isosize");
    copy.push_back("/dev/sr1");
    EXPECT_EQ(cdwrite::copyArguments(options, settings, "/dev/sr1"), copy) << c.name;
  }

  BurnOptions options;
  // Blanking must ignore these write options: the expected lists below hold no -multi, no -dummy,
  // no -eject and no driveropts although all four are asked for here.
  options.reset(2);  // disc left open, laser on
  options.laserOff = true;
  cdwrite::Settings settings;
  settings.cdrecordArgs = "-eject";
  settings.burnProof = true;
  EXPECT_EQ(cdwrite::blankArguments("fast", options, settings),
            (Strings{"blank=fast", "speed=4", "-v"}));
  // Of the write settings, the grace time and the speed do carry over to blanking, and the chosen
  // speed 2 replaces the default 4.
  settings.gracetime = 3;
  options.speed = 2;
  EXPECT_EQ(cdwrite::blankArguments("all", options, settings),
            (Strings{"blank=all", "gracetime=3", "speed=2", "-v"}));
}

// A streamed image shorter than 512 sectors is padded up to that size: 300 gives padsize 212 and
// 511 gives 1, while 512 and more need no padsize. An image in a file is passed by path without a
// size. Tracks ending in .wav go out as audio with -pad, a track ending in .iso as -data. The last
// flag adds -dao for the audio tracks but changes nothing for data.
TEST(CdrecordArguments, TrackPart) {
  using T = cdwrite::TrackInputs;
  Strings audio{"/s/track1.wav", "/s/track2.wav"};
  struct Case {
    T in;
    Strings expected;
  } cases[] = {
      {T{true, true, 300, "", {}, false}, {"tsize=300s", "-waiti", "padsize=212s", "-data", "-"}},
      {T{true, true, 511, "", {}, false}, {"tsize=511s", "-waiti", "padsize=1s", "-data", "-"}},
      {T{true, true, 512, "", {}, false}, {"tsize=512s", "-waiti", "-data", "-"}},
      {T{true, true, 99999, "", {}, true}, {"tsize=99999s", "-waiti", "-data", "-"}},
      {T{true, false, 300, "/spool/cdimage0.iso", {}, false}, {"-data", "/spool/cdimage0.iso"}},
      {T{false, true, 0, "", audio, true}, {"-pad", "-dao", "/s/track1.wav", "/s/track2.wav"}},
      {T{false, true, 0, "", audio, false}, {"-pad", "/s/track1.wav", "/s/track2.wav"}},
      {T{false, true, 0, "", {"/s/track1.iso"}, true}, {"-data", "/s/track1.iso"}},
  };
  for (const Case& c : cases) EXPECT_EQ(cdwrite::trackArguments(c.in), c.expected) << c.expected[0];
}

// The message of a failed run, most telling first.
TEST(CdrecordFailure, TextByWhatTheRunLeft) {
  // The explained error text wins over everything. Next comes death by a signal, coded as 1000
  // plus its number, so 1009 is signal 9; it beats the tool's own message, which may only be a
  // side effect. The generic text is the last resort.
  struct Case {
    int result;
    const char* errorText;
    const char* toolMessage;
    const char* expected;
  } cases[] = {
      {255, "write error", "A write error occured.", "write error"},
      {1009, "write error", "", "write error"},
      {1009, "", "Input/output error. read error on input file", "cdrecord was killed by signal 9"},
      {255, "", "Input/output error. read error on input file",
       "Input/output error. read error on input file"},
      {255, "", "", "unknown cdrecord error"},
      {1, "perhaps a DVD+RW", "", "perhaps a DVD+RW"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cdwrite::failureText(c.result, c.errorText, c.toolMessage), c.expected)
        << c.result << " " << c.errorText << " " << c.toolMessage;
}

// Capacity figures are in KB: with k = 2048 / 512 = 4, blocks times k / 2 gives 359849 * 2 =
// 719698. The free space first loses a reserve of 11250 blocks on a medium whose current size
// equals its total, (350000 - 11250) * 2 = 677500.
TEST(CdrecordProgress, CapacityPercentAndBlankEstimate) {
  MediumStatus s;
  s.sectorSize = 2048;
  s.blocksTotal = s.blocksCurrent = 359849;
  s.blocksRemaining = 350000;
  EXPECT_EQ(cdwrite::capacityHint(s), "capacity 719698 719698 677500");
  // The reserve drops to 6750 blocks here: (350000 - 6750) * 2 = 686500.
  s.blocksCurrent = 300000;  // a further session: smaller lead-in
  EXPECT_EQ(cdwrite::capacityHint(s), "capacity 719698 600000 686500");
  // Fewer blocks than the reserve must give 0, not a negative figure.
  s.blocksRemaining = 6000;
  EXPECT_EQ(cdwrite::capacityHint(s), "capacity 719698 600000 0");
  s.sectorSize = 2352;  // k = 4 (truncated)
  s.blocksRemaining = 16750;
  EXPECT_EQ(cdwrite::capacityHint(s), "capacity 719698 600000 20000");

  // Integer division rounds down: 1000 / 150 is 6.
  EXPECT_EQ(cdwrite::progressPercent(10, 150), 6);
  EXPECT_EQ(cdwrite::progressPercent(150, 150), 100);
  // A total of zero counts as finished and must not cause a division by zero.
  EXPECT_EQ(cdwrite::progressPercent(0, 0), 100);

  // (240 / 4 + 9) * 12 / 10 is 82 in whole seconds. The block count does not enter into a fast
  // blank, so 0 is fine here.
  EXPECT_EQ(cdwrite::blankExpectedSeconds("fast", 0, 4), 82);
  // Speed 0 is reckoned as speed 1, which avoids dividing by zero.
  EXPECT_EQ(cdwrite::blankExpectedSeconds("fast", 359849, 0), (240 + 9) * 12 / 10);
  EXPECT_EQ(cdwrite::blankExpectedSeconds("all", 359849, 4), (359849 / 75 / 4 + 9) * 12 / 10);
  EXPECT_EQ(cdwrite::blankExpectedSeconds("session", 0, 4), 5760);
  EXPECT_DOUBLE_EQ(cdwrite::blankPercent(41, 82), 50.0);
  EXPECT_DOUBLE_EQ(cdwrite::blankPercent(81, 82), 8100.0 / 82);
  // The estimate is held at 99 once the expected time is reached or passed, so a slow drive cannot
  // look finished before the tool has ended.
  EXPECT_DOUBLE_EQ(cdwrite::blankPercent(82, 82), 99.0);
  EXPECT_DOUBLE_EQ(cdwrite::blankPercent(90, 82), 99.0);
}

// ---- runs against the simulated drive and the real genisoimage

class CdWrite : public WritingFixture {
 protected:
  // The arguments of the last run of the simulated cdrecord and of mkisofs.
  Strings cdrecordArgs() const { return context->tools.last(binDir() + "/cdrecord-dummy"); }
  Strings mkisofsArgs() const { return context->tools.last("/home/REDodorud/bin/mkisofs"); }
  // True when `part` occurs in `all` as an unbroken run, so an option and its value must stand
  // next to each other.
  static bool has(const Strings& all, const Strings& part) {
    return std::search(all.begin(), all.end(), part.begin(), part.end()) != all.end();
  }
  // With WNOHANG, waitpid gives 0 for a child still running and a pid for one that ended without
  // being waited for. It gives -1 here only when there is no child at all, so both kinds of
  // leftover are caught.
  static void expectNoChildren() {
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child is left";
  }
  std::string isoinfo(const Strings& args) { return runTool("/usr/bin/isoinfo", args).text; }
  // The image and the write, as the burn job runs them.
  void burnData() {
    // The image step must come first: the write relies on what it leaves in the context, such as
    // the image size that becomes tsize.
    ImageMaker(*context).run();
    CdWriter(*context).writeCD();
  }
  // A small ISO image made by genisoimage, as a source or old disc.
  std::string writeTreeImage() {
    std::string tree = dir + "/srctree";
    writeFile(tree + "/source.txt", "from the source\n");
    std::string iso = dir + "/source.iso";
    Output made = runTool("/home/REDodorud/bin/mkisofs", {"-quiet", "-R", "-o", iso, tree});
    EXPECT_EQ(made.result, 0) << made.text;
    return iso;
  }
  // A CD-format WAV file of `bytes` bytes of samples.
  std::string wav(const std::string& path, size_t bytes, char fill) {
    // Puts out the lowest byte first, as WAV headers require: 44100 is 0xAC44 and becomes 44 AC 00
    // 00.
    auto le = [](uint32_t v, int n) {
      std::string s;
      for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
      return s;
    };
    // The header takes 44 bytes, and the RIFF size counts all but the first 8 of them, hence 36 +
    // bytes. The rate of 176400 bytes a second is 44100 samples * 2 channels * 2 bytes.
    std::string head = "RIFF" + le(36 + bytes, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(2, 2) +
                       le(44100, 4) + le(176400, 4) + le(4, 2) + le(16, 2) + "data" + le(bytes, 4);
    writeFile(path, head + std::string(bytes, fill));
    return path;
  }
};

// The default way of writing data: mkisofs sends the image through a pipe to cdrecord, and no
// image file is made.
TEST_F(CdWrite, StreamedDataSession) {
  configure();
  addDrive(0, {"CD-R"});
  std::string root = makeTree();
  // 3 MB and 7 bytes fill 1537 sectors of 2048, which lifts the image above 512 sectors, so the
  // expected arguments need no padsize.
  writeFile(root + "/big.bin", std::string(3 * 1024 * 1024 + 7, 'z'));
  context->status.isBlank = 1;
  burnData();

  Strings args = cdrecordArgs();
  long extents = context->status.imageExtents;
  ASSERT_GT(extents, 512);
  EXPECT_EQ(args, (Strings{"dev=0,0,0", "speed=4", "-v", "tsize=" + std::to_string(extents) + "s",
                           "-waiti", "-data", "-"}));
  Strings image = mkisofsArgs();
  // The last mkisofs run must be the one that makes the image, not a size query. Without -o it
  // writes to standard output, which cdrecord reads as "-".
  EXPECT_EQ(std::count(image.begin(), image.end(), "-print-size"), 0);
  EXPECT_TRUE(has(image, {"-volid", context->options.volumeID}));
  EXPECT_EQ(std::count(image.begin(), image.end(), "-o"), 0);

  // The disc holds the image of the tree.
  std::string files = isoinfo({"-f", "-R", "-i", disc()});
  for (const char* name :
       {"/readme.txt", "/docs/with blank.txt", "/docs/deep/er/caf\xc3\xa9.dat", "/big.bin"})
    EXPECT_NE(files.find(name), std::string::npos) << name << "\n" << files;
  EXPECT_EQ(isoinfo({"-R", "-i", disc(), "-x", "/readme.txt"}), "hello\n");
  EXPECT_GE(static_cast<long>(std::filesystem::file_size(disc())), extents * 2048);

  // Free space after the write: the image and 2 more blocks are gone, and the 11250 block reserve
  // comes off before blocks become KB. With 2000 extents it would be (359849 - 2000 - 2 - 11250) *
  // 2 = 693194.
  EXPECT_TRUE(context->hinted("capacity 719698 719698 " +
                              std::to_string(4 * (359849 - extents - 2 - 11250) / 2)))
      << ::testing::PrintToString(context->hints);
  EXPECT_TRUE(context->hinted("Track 01: 3 of 3")) << ::testing::PrintToString(context->hints);
  EXPECT_TRUE(context->hinted("fixating"));
  EXPECT_EQ(context->hints.back(), "CD was closed");
  EXPECT_EQ(writerStatus[0].state.load(), WriterStatus::kFixating);
  EXPECT_GT(context->burnStart, 0);
  EXPECT_FALSE(context->lines["CDRECORD"].empty());
  expectNoChildren();
}

// With streaming off, cdrecord gets the path of the image file and needs no tsize. The disc stays
// open, so a second session can follow on it.
TEST_F(CdWrite, ImageFileThenMultiSession) {
  configure("imageOnTheFly = off\n");
  addDrive(0, {"CD-RW"});
  makeTree();
  context->status.isBlank = 1;
  context->options.closeCD = false;
  burnData();
  Strings args = cdrecordArgs();
  EXPECT_EQ(args,
            (Strings{"dev=0,0,0", "-multi", "speed=4", "-v", "-data", spool + "/cdimage0.iso"}));
  std::string iso = readFile(spool + "/cdimage0.iso");
  // The disc file may run on past the image, so just its beginning is compared.
  EXPECT_EQ(readFile(disc()).substr(0, iso.size()), iso);
  EXPECT_FALSE(context->hinted("CD was closed"));

  // A second session on the open disc: the session query gives the offsets;
  // with hidden contents the earlier session is not imported.
  context->status.reset();
  // A disc that is not blank makes the job ask the drive where the last session starts and where
  // the next one may begin.
  context->status.isBlank = 0;
  context->options.hideContents = true;
  context->options.volumeID = "second";
  writeFile(context->first + "/second.txt", "two\n");
  burnData();
  // The counter spans both burns, so the write to the blank disc made no query.
  EXPECT_EQ(context->msinfoQueries, 1);
  long next = context->status.msinfoNext;
  ASSERT_GT(next, 0);
  Strings image = mkisofsArgs();
  // -C takes the start of the last session and of the new one. mkisofs needs the second number
  // because block addresses in a later session count from the start of the disc.
  EXPECT_TRUE(has(image, {"-C", "0," + std::to_string(next)})) << ::testing::PrintToString(image);
  EXPECT_EQ(std::count(image.begin(), image.end(), "-M"), 0);
  // The new session's file system starts at `next` and lists the new file.
  std::string session = isoinfo({"-R", "-i", disc(), "-T", std::to_string(next), "-f"});
  EXPECT_NE(session.find("/second.txt"), std::string::npos) << session;
  expectNoChildren();
}

// Audio needs no image step: the WAV files go straight to cdrecord.
TEST_F(CdWrite, AudioSession) {
  configure();
  addDrive(0, {"CD-R"});
  std::string dir1 = spool + "/audio";
  // Two seconds, then one second and 4 bytes. The second length is no multiple of the 2352 byte
  // audio sector, so its last sector has to be filled up.
  context->tracks = {wav(dir1 + "/track1.wav", 176400 * 2, 'a'),
                     wav(dir1 + "/track2.wav", 176400 + 4, 'b')};
  context->first = context->tracks[0];
  context->options.DAO = true;
  CdWriter(*context).writeCD();
  Strings args = cdrecordArgs();
  EXPECT_EQ(args, (Strings{"dev=0,0,0", "speed=4", "-v", "-pad", "-dao", context->tracks[0],
                           context->tracks[1]}));
  std::string bytes = readFile(disc());
  ASSERT_GE(bytes.size(), 176400u * 3);
  // Equality from the very first byte shows that the WAV header was not written as sound. The
  // constant fill byte means that a change of sample byte order would not show up here.
  EXPECT_EQ(bytes.substr(0, 176400 * 2), std::string(176400 * 2, 'a'));
  EXPECT_EQ(bytes.substr(176400 * 2, 176404), std::string(176404, 'b'));
  EXPECT_EQ(context->hints.back(), "CD was closed");
  expectNoChildren();
}

// Each fault must reach the user as one definite message and leave no child behind.
TEST_F(CdWrite, Faults) {
  configure();
  addDrive(0, {"CD-R"});
  makeTree();
  struct Case {
    const char* fault;
    std::string message;
  } cases[] = {
      // The forced warning on a disc with room: the text still gives both.
      {"may-not-fit",
       "may not fit: the project needs 1 MB, the medium in writer 1 has 701 MB free"},
      {"medium-error", "write error"},  // the sense code's explanation
      {"die-mid-write", "cdrecord was killed by signal 9"},
  };
  for (const Case& c : cases) {
    // Every round gets a cleared drive, a fresh disc and a reset status, so a failed write cannot
    // decide the outcome of the next.
    simdrive({"clear", "0"});
    simdrive({"insert", "0", "CD-R"});
    simdrive({"fault", "0", c.fault, "1"});
    context->status.reset();
    context->status.isBlank = 1;
    // Kept outside the lambda, so a message thrown while making the image cannot pass for the
    // writer's.
    ImageMaker(*context).run();
    EXPECT_EQ(thrownMessage([&] { CdWriter(*context).writeCD(); }), c.message) << c.fault;
    expectNoChildren();
  }
  // Overburning lets a medium that may not fit be written.
  simdrive({"clear", "0"});
  simdrive({"insert", "0", "CD-R"});
  simdrive({"fault", "0", "may-not-fit", "1"});
  context->status.reset();
  context->status.isBlank = 1;
  context->options.overburn = true;
  burnData();
  EXPECT_EQ(context->hints.back(), "CD was closed");

  // A failure without sense data on a medium without manufacturer index:
  // not a CD.
  context->status.reset();
  context->status.manufacturerIndex = -1;
  // A missing file makes the tool fail by itself, before the drive can report any sense data.
  context->first = spool + "/missing/track1.iso";
  context->tracks = {context->first};
  EXPECT_EQ(thrownMessage([&] { CdWriter(*context).writeCD(); }), "Invalid medium!");
  // Otherwise the tool's own words tell why.
  context->status.manufacturerIndex = 3;
  // The same failure as before with just the manufacturer index changed, so that index alone
  // selects between the two messages.
  EXPECT_EQ(thrownMessage([&] { CdWriter(*context).writeCD(); }),
            "No such file or directory. Cannot open '" + context->first + "'.");
  expectNoChildren();
}

TEST_F(CdWrite, FullDiscIsWrittenClosed) {
  configure();
  // The reserve for a first session is 11250 blocks, so 11300 leave only 50 spare. Once the image
  // is written there is no room for a further session.
  addDrive(0, {"CD-R", "--blocks", "11300"});
  makeTree();
  context->status.isBlank = 1;
  context->options.closeCD = false;
  burnData();
  EXPECT_TRUE(context->options.closeCD);  // and the job's next copies too
  EXPECT_EQ(context->hints.back(), "CD was closed");
  Strings args = cdrecordArgs();
  EXPECT_EQ(std::count(args.begin(), args.end(), "-multi"), 0);
  // The first attempt asked for a further session.
  std::vector<Strings> runs = context->tools.of(binDir() + "/cdrecord-dummy");
  // The writer must notice the refusal and try again by itself, once, without -multi.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(std::count(runs[0].begin(), runs[0].end(), "-multi"), 1);
  EXPECT_EQ(runs[1], args);
  // The second attempt has to receive a complete image again, not the rest of a stream the first
  // one had begun to read.
  EXPECT_EQ(isoinfo({"-R", "-i", disc(), "-x", "/readme.txt"}), "hello\n");
  EXPECT_NE(runTool(binDir() + "/simdrive", {"--dir", sim, "show", "0"}).text.find("disc=closed"),
            std::string::npos);
  expectNoChildren();
}

TEST_F(CdWrite, BlankWithEstimatedProgress) {
  configure();
  // Three seconds of silence from the drive leave time for estimated percentages to be sent.
  simdrive({"add", "0", "--blank-seconds", "3"});
  simdrive({"insert", "0", "CD-RW", "closed", "--image", writeTreeImage()});
  context->status.isBlank = 0;
  // The estimate uses the speed in the status, which gives the 39 seconds worked out below.
  context->status.speed = 10;
  CdWriter(*context).blank("fast");
  // Two or three silent seconds of an expected (240/10+9)*1.2 = 39.
  int estimates = 0;
  for (const std::string& h : context->hints)
    if (h.rfind("percentDone ", 0) == 0 && h != "percentDone 100.000000") {
      ++estimates;
      // "percentDone " is 12 characters long, so the number starts there.
      double p = std::stod(h.substr(12));
      EXPECT_GT(p, 0);
      // Three seconds of 39 are about 7.7 percent; the limit allows for a fourth second, 10.3
      // percent, on a slow machine.
      EXPECT_LT(p, 12);
    }
  EXPECT_GE(estimates, 2);
  EXPECT_EQ(context->hints.back(), "percentDone 100.000000");
  EXPECT_EQ(writerStatus[0].percent.load(), 100);
  EXPECT_EQ(writerStatus[0].state.load(), WriterStatus::kBlanking);
  // A successful blank has to update the shared status, or a following write would treat the disc
  // as one with sessions.
  EXPECT_EQ(context->status.isBlank, 1);
  EXPECT_NE(runTool(binDir() + "/simdrive", {"--dir", sim, "show", "0"}).text.find("disc=blank"),
            std::string::npos);
  // A CD-R cannot be blanked.
  simdrive({"insert", "0", "CD-R", "closed", "--image", writeTreeImage()});
  // Any message will do; the exact words are left open.
  EXPECT_NE(thrownMessage([&] { CdWriter(*context).blank("fast"); }), "");
  expectNoChildren();
}

// Drive 0 writes and drive 1 holds the master, which cdrecord reads directly from its device.
TEST_F(CdWrite, CopyFromTheSourceDrive) {
  configure("", 2);
  addDrive(0, {"CD-R"});
  std::string source = writeTreeImage();
  addDrive(1, {"CD-ROM", "closed", "--image", source});
  CdWriter(*context).copy();
  Strings args = cdrecordArgs();
  EXPECT_EQ(args, (Strings{"dev=0,0,0", "speed=4", "-v", "-isosize", "/dev/sr1"}));
  std::string iso = readFile(source);
  EXPECT_EQ(readFile(disc()).substr(0, iso.size()), iso);
  expectNoChildren();
}

// A CD job never goes onto a DVD: the write and the copy stop at the last
// chance to quit, before the drive writes anything.
TEST_F(CdWrite, ADvdIsAnInvalidMediumForACdWriteOrCopy) {
  configure("", 2);
  // With the grace time the real tool counts down (9 steps): the server's stop
  // meets the tool before it writes, as it would on a loaded machine too.
  simdrive({"add", "0", "--address", "0,0,0", "--device", "/dev/sr0", "--media",
            "CD-R,CD-RW,DVD-R,DVD+R", "--grace-step-ms", "100"});
  simdrive({"insert", "0", "DVD-R"});
  makeTree();
  context->status.isBlank = 1;
  ImageMaker(*context).run();
  EXPECT_EQ(thrownMessage([&] { CdWriter(*context).writeCD(); }), "Invalid medium!");
  EXPECT_EQ(context->status.manufacturerIndex, -1);
  // The disc file appears only with written data, so its absence shows that the tool was stopped
  // in time.
  EXPECT_FALSE(std::filesystem::exists(disc())) << "nothing was written";
  expectNoChildren();

  addDrive(1, {"CD-ROM", "closed", "--image", writeTreeImage()});
  // The reset makes the copy recognise the medium anew instead of using the result of the write.
  context->status.reset();
  EXPECT_EQ(thrownMessage([&] { CdWriter(*context).copy(); }), "Invalid medium!");
  EXPECT_FALSE(std::filesystem::exists(disc())) << "nothing was written";
  expectNoChildren();
}

// A copy whose master cannot be read, or whose tool dies, says so.
TEST_F(CdWrite, FailedCopiesSayWhy) {
  configure("", 2);
  addDrive(0, {"CD-R"});
  addDrive(1, {"CD-ROM", "closed", "--image", writeTreeImage()});
  struct Case {
    // The second word is the drive: 1 breaks the source, 0 the writer.
    Strings fault;
    const char* message;
  } cases[] = {
      {{"fault", "1", "unreadable", "1"}, "Input/output error. read error on input file"},
      {{"fault", "0", "die-mid-write", "1"}, "cdrecord was killed by signal 9"},
  };
  for (const Case& c : cases) {
    // A failed copy may leave a partly written disc, so each round needs a new one.
    simdrive({"insert", "0", "CD-R"});
    simdrive(c.fault);
    context->status.reset();
    EXPECT_EQ(thrownMessage([&] { CdWriter(*context).copy(); }), c.message) << c.fault[2];
    expectNoChildren();
  }
}

// -1 stands for "pass no grace time". A configured 9 gives the same result as no line at all,
// while 0 is kept as a real value.
TEST_F(CdWrite, GraceTimeOnlyWhenConfigured) {
  struct Case {
    const char* line;
    int expected;
  } cases[] = {{"", -1}, {"gracetime = 9\n", -1}, {"gracetime = 2\n", 2}, {"gracetime = 0\n", 0}};
  for (const Case& c : cases) {
    configure(c.line);
    EXPECT_EQ(cdwrite::settingsFromConfig().gracetime, c.expected) << c.line;
  }
}

}  // namespace
