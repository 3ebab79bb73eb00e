// Runs the built cdrecord-dummy and simdrive against a temporary drive
// directory, and checks their lines, exit results and disc images.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/TempDir.h"
#include "sim/TestToolRun.h"

namespace {

using simtest::readAll;
using simtest::Result;
using simtest::run;

// Reproducible test data. The i >> 11 term adds one per 2048-byte sector; without it the sectors
// would be identical, because 2048 * 131 is a multiple of 256, and a misplaced sector would go
// unnoticed. With seed 1, byte 0 is 7 and byte 2048 is 8.
std::string pattern(size_t bytes, unsigned seed) {
  std::string data(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i)
    data[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 11)) & 0xFF);
  return data;
}

// Googletest builds a new fixture object for every test, so the tests do not share a drive
// directory. The tests change drives through the simdrive program and judge cdrecord-dummy by its
// output, exit result and the files it leaves.
class CdrecordDummyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tools are separate programs and find the drives through this variable. The other two are
    // removed so that neither the caller's environment nor an earlier test, such as the stalled
    // stream below, changes the timing.
    setenv("REDodorudSimulation", (dir_ + "/drives").c_str(), 1);
    unsetenv("REDodorudSimThroughput");
    unsetenv("REDodorudSimGraceStepMs");
  }

  // For steps that have to succeed. The assertion needs a void function and leaves just this
  // helper, so a test carries on after a failed setup step.
  void sim(const std::vector<std::string>& args) {
    Result r = run("simdrive", args);
    ASSERT_EQ(r.status, 0) << r.output;
  }
  // Without an input pointer no data is supplied. holdInput is for the stall test, where the
  // stream must stay open after its last byte instead of ending.
  Result cdrecord(const std::vector<std::string>& args, const std::string* input = nullptr,
                  bool holdInput = false) {
    return run("cdrecord-dummy", args, input, holdInput);
  }
  std::string file(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    // Binary mode keeps the bytes unchanged, and the temporary stream is closed at the end of the
    // statement, so the file is complete when its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string image(int drive = 0) {
    return readAll(dir_ + "/drives/" + std::to_string(drive) + "/disc.img");
  }
  std::string state(int drive = 0) {
    return readAll(dir_ + "/drives/" + std::to_string(drive) + "/state");
  }

  // Must stay above dir_: members are initialised in the order of declaration, and dir_ is taken
  // from this object.
  TempDir temp_{"cdrecord_dummy_test"};
  std::string dir_ = temp_.path();
};

TEST_F(CdrecordDummyTest, VersionAndHelpAsTheInstallationChecksReadThem) {
  Result version = cdrecord({"-version"});
  EXPECT_EQ(version.status, 0);
  // The first line is compared as a whole, while the help text is just searched for one option.
  EXPECT_EQ(version.output.substr(0, version.output.find('\n')),
            "Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd");
  Result help = cdrecord({"-help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.has("\tgracetime=#\t")) << help.output;
  Result bad = cdrecord({"-nonsense"});
  EXPECT_EQ(bad.status, 255);
  EXPECT_TRUE(bad.has("Bad Option: -nonsense."));
}

// A medium inserted while an inquiry runs must stay in: both read, change
// and save the drive's state, and the drive's lock keeps them apart.
TEST_F(CdrecordDummyTest, InsertDuringAnInquiryIsNeverLost) {
  sim({"add", "0"});
  // A lost update depends on timing, so the race is repeated; one round could pass by luck.
  for (int round = 0; round < 25; ++round) {
    sim({"remove", "0"});
    // The result is not checked, because the inquiry may see the drive before or after the
    // insertion and both are right. If the insert fails, its assertion leaves only the helper, so
    // the join is still reached; destroying an unjoined thread would end the whole test program.
    std::thread inquiry([&] { cdrecord({"dev=0,0,0", "-inq", "-V"}); });
    sim({"insert", "0", "CD-R"});
    inquiry.join();
    Result show = run("simdrive", {"show", "0"});
    ASSERT_NE(show.output.find("medium=CD-R"), std::string::npos) << "round " << round;
  }
}

TEST_F(CdrecordDummyTest, ScanbusListsEachDriveOnItsBus) {
  // With no drive added yet a scan is an error, not an empty list.
  Result none = cdrecord({"-scanbus"});
  EXPECT_EQ(none.status, 255);
  EXPECT_TRUE(none.has("Cannot open SCSI driver!"));

  // The three drives cover the scan choices: the first names none and shows up in the plain scan,
  // the second is for ATAPI alone, and the third must appear in both lists.
  sim({"add", "0", "--address", "0,3,0"});
  sim({"add", "1", "--address", "1,0,0", "--scan", "atapi", "--vendor", "HL-DT-ST", "--model",
       "DVDRAM GSA-H42L", "--revision", "SL01", "--media", "CD-R,CD-RW,DVD-R,DVD+RW"});
  sim({"add", "2", "--address", "2,1,0", "--scan", "both", "--vendor", "LITE-ON", "--model",
       "LTR-52327S"});
  Result scsi = cdrecord({"-scanbus"});
  EXPECT_EQ(scsi.status, 0);
  EXPECT_TRUE(scsi.has("scsibus0:\n")) << scsi.output;
  // The number before the parenthesis is bus * 100 + target, so 0,3,0 gives 3 and 2,1,0 gives 201.
  // Vendor and model are padded with blanks to 8 and 16 characters, which the quotes make visible.
  EXPECT_TRUE(scsi.has("\t0,3,0\t  3) 'PLEXTOR ' 'CD-R   PX-W1210A' '1.10' Removable CD-ROM\n"));
  // An address without a drive on a listed bus still gets a line, marked with a star.
  EXPECT_TRUE(scsi.has("\t0,2,0\t  2) *\n"));
  EXPECT_TRUE(scsi.has("\t2,1,0\t201) 'LITE-ON ' 'LTR-52327S      ' '1.10' Removable CD-ROM\n"));
  EXPECT_FALSE(scsi.has("HL-DT-ST"));

  Result atapi = cdrecord({"dev=ATAPI", "-scanbus"});
  EXPECT_EQ(atapi.status, 0);
  EXPECT_TRUE(atapi.has("\t1,0,0\t100) 'HL-DT-ST' 'DVDRAM GSA-H42L ' 'SL01' Removable CD-ROM\n"))
      << atapi.output;
  EXPECT_TRUE(atapi.has("\t2,1,0\t201) 'LITE-ON '"));
  EXPECT_FALSE(atapi.has("PLEXTOR"));
}

TEST_F(CdrecordDummyTest, InquiryByAddressOrDeviceFile) {
  sim({"add", "0"});
  // The address and both device file names must lead to the same drive.
  for (const char* dev : {"dev=0,0,0", "dev=/dev/sr0", "dev=/dev/scd0"}) {
    Result r = cdrecord({dev, "-inq"});
    EXPECT_EQ(r.status, 0) << dev;
    EXPECT_TRUE(
        r.has("Vendor_info    : 'PLEXTOR '\n"
              "Identification : 'CD-R   PX-W1210A'\n"
              "Revision       : '1.10'\n"))
        << dev << r.output;
    EXPECT_FALSE(r.has("CDB:")) << "without -V no command trace";
  }
  // The directory exists but holds no drive at this address, which must give the same error as
  // having no drives.
  Result missing = cdrecord({"dev=0,4,0", "-inq"});
  EXPECT_EQ(missing.status, 255);
  EXPECT_TRUE(missing.has("Cannot open SCSI driver!"));
}

// The server's "is there a medium" look: -inq -V and the TEST UNIT READY trace.
TEST_F(CdrecordDummyTest, VerboseInquiryReportsTheTrayAndEachFault) {
  sim({"add", "0"});
  sim({"insert", "0", "CD-R"});
  const std::string ready = "CDB:  00 00 00 00 00 00\ncmd finished after 0.001s timeout 40s\n";
  const std::string closedEmpty =
      "Sense Code: 0x3A Qual 0x01 (medium not present - tray closed) Fru 0x0\n";
  const std::string trayOpen =
      "Sense Code: 0x3A Qual 0x02 (medium not present - tray open) Fru 0x0\n";
  const std::string spinning =
      "Sense Code: 0x04 Qual 0x01 (logical unit is in process of becoming ready) Fru 0x0\n";
  // Each case holds one simdrive command that brings about a state, and the trace expected for it.
  // An empty command leaves the loaded drive as it is.
  struct Case {
    std::vector<std::string> setup;
    std::string expected;
  } cases[] = {
      {{}, ready},
      {{"fault", "0", "no-medium"}, closedEmpty},
      {{"fault", "0", "open-tray"}, trayOpen},
      {{"fault", "0", "becoming-ready"}, spinning},
      {{"eject", "0"}, trayOpen},
      {{"remove", "0"}, closedEmpty},
  };
  for (const Case& c : cases) {
    // Every round starts with a medium in the drive and no faults set, so a case does not inherit
    // the state the one before it left behind.
    sim({"insert", "0", "CD-R"});
    sim({"clear", "0"});
    if (!c.setup.empty()) sim(c.setup);
    Result r = cdrecord({"dev=0,0,0", "-inq", "-V"});
    // An inquiry succeeds even when the drive is not ready; the tray state has to be read from the
    // trace, not from the exit status.
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(r.has(c.expected)) << r.output;
    if (c.expected != ready) {
      EXPECT_TRUE(r.has("Sense Key: 0x2 Not Ready, Segment 0\n")) << r.output;
      // The failed command is traced before the inquiry that follows it.
      EXPECT_LT(r.output.find("CDB:  00"), r.output.find("CDB:  12"));
    } else {
      EXPECT_FALSE(r.has("Sense Key"));
    }
  }
  // A counted fault wears off: two looks see the drive spinning up, the third a ready drive.
  sim({"insert", "0", "CD-R"});
  sim({"clear", "0"});
  // The count is kept in the drive's state and not in a process, as the three looks below are
  // three separate runs.
  sim({"fault", "0", "becoming-ready", "2"});
  EXPECT_TRUE(cdrecord({"dev=0,0,0", "-inq", "-V"}).has(spinning));
  EXPECT_TRUE(cdrecord({"dev=0,0,0", "-inq", "-V"}).has(spinning));
  EXPECT_TRUE(cdrecord({"dev=0,0,0", "-inq", "-V"}).has(ready));
}

TEST_F(CdrecordDummyTest, DataSessionFromAFileIsStoredAndClosesTheDisc) {
  sim({"add", "0"});
  sim({"insert", "0", "CD-R"});
  // The extra 1000 bytes make the length no multiple of 2048, so the last sector is partly filled:
  // 3146728 bytes need 1537 blocks, and 1048 zero bytes complete the last one.
  std::string data = pattern(3 * 1048576 + 1000, 1);
  std::string path = file("image.iso", data);
  Result r = cdrecord(
      {"dev=0,0,0", "driveropts=burnproof", "gracetime=2", "speed=4", "-v", "-data", path});
  ASSERT_EQ(r.status, 0) << r.output;
  long blocks = (static_cast<long>(data.size()) + 2047) / 2048;
  EXPECT_TRUE(r.has("Track 01: data     3 MB        \n")) << r.output;
  // Two blocks are taken off besides the data, for the run-out of the track: 359849 - 1537 - 2 =
  // 358310.
  EXPECT_TRUE(r.has("Blocks total: 359849 Blocks current: 359849 Blocks remaining: " +
                    std::to_string(359849 - blocks - 2) + "\n"));
  EXPECT_TRUE(
      r.has("Starting to write CD/DVD at speed   4.0 in real TAO mode for single session.\n"));
  // The countdown rewrites itself in place: backspaces return to the start of the number before
  // the next one is printed. A program that reads this output gets one long line, so the text is
  // compared with its backspaces.
  EXPECT_TRUE(
      r.has("Last chance to quit, starting real write in    2 seconds."
            "\b\b\b\b\b\b\b\b\b\b\b\b\b   1 seconds."
            "\b\b\b\b\b\b\b\b\b\b\b\b\b   0 seconds. Operation starts.\n"))
      << r.output;
  EXPECT_TRUE(r.has("Track 01:    0 of    3 MB written.\r"));
  // Progress lines start with a carriage return to overwrite each other; the line feed comes with
  // the last one of the track.
  EXPECT_TRUE(r.has("\rTrack 01:    3 of    3 MB written (fifo 100%) [buf  99%]   4.0x.\n"));
  EXPECT_TRUE(r.has("Manuf. index: 3\n"));
  EXPECT_TRUE(r.has("Fixating...\n"));
  std::string disc = image();
  // The image holds the 1537 data blocks and not the two run-out blocks counted above.
  ASSERT_EQ(disc.size(), static_cast<size_t>(blocks) * 2048);
  EXPECT_EQ(disc.substr(0, data.size()), data);
  EXPECT_EQ(disc.substr(data.size()), std::string(disc.size() - data.size(), '\0'));
  EXPECT_NE(state().find("disc=closed"), std::string::npos);

  Result toc = cdrecord({"dev=0,0,0", "-toc"});
  EXPECT_EQ(toc.status, 0);
  // Address 0 is shown as 00:02:00 because disc times include the 150 frames, at 75 a second, that
  // lie before it.
  EXPECT_TRUE(toc.has("track:   1 lba:         0 (        0) 00:02:00 adr: 1 control: 4 mode: 1\n"))
      << toc.output;
  char lout[128];
  // The lead-out follows the run-out, so it is at 1537 + 2 = 1539; the figure in parentheses is
  // four times that, 6156.
  std::snprintf(lout, sizeof lout, "track:lout lba: %9ld (%9ld)", blocks + 2, (blocks + 2) * 4);
  EXPECT_TRUE(toc.has(lout)) << toc.output;

  // A closed disc takes no further session.
  Result again = cdrecord({"dev=0,0,0", "-v", "-data", path});
  EXPECT_EQ(again.status, 255);
  EXPECT_TRUE(again.has("Cannot read first writable address"));
  // The refusal has to come before any data is stored, so the image is still the one read after
  // the first write.
  EXPECT_EQ(image(), disc);
}

TEST_F(CdrecordDummyTest, StreamedSessionWithTsizeWaitiAndPadsize) {
  sim({"add", "0"});
  sim({"insert", "0", "CD-R"});
  std::string data = pattern(300 * 2048, 2);
  Result r = cdrecord({"dev=0,0,0", "gracetime=2", "speed=4", "-v", "tsize=300s", "-waiti",
                       "padsize=212s", "-data", "-"},
                      &data);
  ASSERT_EQ(r.status, 0) << r.output;
  // The padding counts as part of the track: 300 + 212 = 512 blocks, which leaves 359849 - 514 =
  // 359335.
  EXPECT_TRUE(r.has("Blocks remaining: " + std::to_string(359849 - 512 - 2) + "\n")) << r.output;
  std::string disc = image();
  ASSERT_EQ(disc.size(), 512u * 2048);
  EXPECT_EQ(disc.substr(0, data.size()), data);
  // Finding nothing other than zero from the end of the data onwards shows that all 212 padding
  // sectors are blank.
  EXPECT_EQ(disc.find_first_not_of('\0', data.size()), std::string::npos);

  // A stream that ends before its announced size fails and spoils the disc.
  sim({"insert", "0", "CD-R"});
  // A third of the announced 300 sectors. Ending the input here makes a short stream, unlike the
  // stall in the next test, where the input stays open.
  std::string shortData = pattern(100 * 2048, 3);
  Result cut = cdrecord({"dev=0,0,0", "tsize=300s", "-data", "-"}, &shortData);
  EXPECT_EQ(cut.status, 255) << cut.output;
  EXPECT_NE(state().find("disc=damaged"), std::string::npos);
}

// A drive with a speed is fed through the FIFO: an input that stops
// delivering (here it stays open but sends nothing more) lets the drive's
// buffer run dry, which fails the write and spoils the disc.
TEST_F(CdrecordDummyTest, AStreamThatStallsIsABufferUnderrun) {
  sim({"add", "0"});
  sim({"insert", "0", "CD-R"});
  // Set for the child process through this one's environment; SetUp removes it again before the
  // next test.
  setenv("REDodorudSimThroughput", "16384", 1);
  std::string data = pattern(2 << 20, 4);
  // The input delivers 2 MB of the 8 MB that tsize announces, through a FIFO of half that amount.
  // The drive therefore takes part of the data before the supply stops, and holding the input open
  // keeps this from being an early end of file.
  Result r = cdrecord({"dev=0,0,0", "gracetime=2", "fs=1m", "tsize=8m", "-waiti", "-data", "-"},
                      &data, /*holdInput=*/true);
  EXPECT_EQ(r.status, 255) << r.output;
  EXPECT_TRUE(r.has("Sense Code: 0x0C Qual 0x09 (write error - loss of streaming)")) << r.output;
  // 2097152 is the full amount delivered, so the write must fail only after everything that
  // arrived has been used.
  EXPECT_TRUE(r.has("write track data: error after 2097152 bytes")) << r.output;
  EXPECT_TRUE(r.has("Buffer underrun")) << r.output;
  // The progress lines show the buffers as they were.
  EXPECT_TRUE(r.has("Track 01:    1 of    8 MB written (fifo ")) << r.output;
  EXPECT_NE(state().find("disc=damaged"), std::string::npos);
}

TEST_F(CdrecordDummyTest, MultiSessionWritesAnswerMsinfoAndToc) {
  sim({"add", "0"});
  sim({"insert", "0", "CD-R"});
  Result blank = cdrecord({"dev=0,0,0", "-msinfo"});
  EXPECT_EQ(blank.status, 255);
  EXPECT_TRUE(blank.has("Cannot read session offset")) << blank.output;
  // A successful answer begins with a number, so an error must not look like one. Index 0 is
  // allowed even on an empty string, where it gives the terminating null.
  EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(blank.output[0])));
  Result blankToc = cdrecord({"dev=0,0,0", "-toc"});
  EXPECT_EQ(blankToc.status, 255);
  EXPECT_FALSE(blankToc.has("track:"));

  // Different seeds make the sessions distinguishable, so the image check at the end would notice
  // swapped or overwritten data.
  std::string first = pattern(300 * 2048, 4), second = pattern(200 * 2048, 5);
  Result one = cdrecord({"dev=0,0,0", "-multi", "-v", "tsize=300s", "-data", "-"}, &first);
  ASSERT_EQ(one.status, 0) << one.output;
  EXPECT_TRUE(one.has("in real TAO mode for multi session.\n"));
  Result info = cdrecord({"dev=0,0,0", "-msinfo"});
  EXPECT_EQ(info.status, 0);
  // The first number is where the last session starts, the second where the next one can: 300 + 2
  // + 11400. The 11400 is made up of a 6750-block lead-out, a 4500-block lead-in and a 150-block
  // pre-gap.
  EXPECT_EQ(info.output, "0,11702\n");  // 300 blocks, 2 run-out, lead-out + lead-in + pre-gap

  Result two = cdrecord({"dev=0,0,0", "-multi", "-v", "tsize=200s", "-data", "-"}, &second);
  ASSERT_EQ(two.status, 0) << two.output;
  // The capacity still open is counted from the new session's start: 359849 - 11702 = 348147.
  EXPECT_TRUE(two.has("Blocks current: " + std::to_string(359849 - 11702) + " ")) << two.output;
  info = cdrecord({"dev=0,0,0", "-msinfo"});
  // A lead-out after the first session is shorter, 2250 blocks, so the gap is 2250 + 4500 + 150 =
  // 6900 and the next address is 18804.
  EXPECT_EQ(info.output, "11702," + std::to_string(11702 + 202 + 6900) + "\n");

  Result toc = cdrecord({"dev=0,0,0", "-toc"});
  EXPECT_TRUE(toc.has("first: 1 last 2\n")) << toc.output;
  EXPECT_TRUE(
      toc.has("track:   1 lba:         0 (        0) 00:02:00 adr: 1 control: 4 mode: 1\n"));
  // Address 11702 plus the 150-frame offset is 11852 frames, which is 158 seconds and 2 frames,
  // hence 02:38:02.
  EXPECT_TRUE(
      toc.has("track:   2 lba:     11702 (    46808) 02:38:02 adr: 1 control: 4 mode: 1\n"));
  // The lead-out is at 11702 + 200 + 2 = 11904, after the run-out of the second track.
  EXPECT_TRUE(
      toc.has("track:lout lba:     11904 (    47616) 02:40:54 adr: 1 control: 4 mode: -1\n"));

  // A reader sees each session at its own address.
  std::string disc = image();
  // The space between the sessions is part of the image, so a block address times 2048 is a file
  // offset. The image ends with the second session's data, without its run-out.
  ASSERT_EQ(disc.size(), (11702u + 200) * 2048);
  EXPECT_EQ(disc.substr(0, first.size()), first);
  EXPECT_EQ(disc.substr(11702u * 2048), second);
}

TEST_F(CdrecordDummyTest, DummyWriteConsumesInputAndWritesNothing) {
  sim({"add", "0"});
  sim({"insert", "0", "CD-R"});
  std::string data = pattern(100 * 2048, 6);
  Result r = cdrecord({"dev=0,0,0", "-dummy", "-multi", "-v", "tsize=100s", "-data", "-"}, &data);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(r.has("in dummy TAO mode for multi session.\n"));
  EXPECT_TRUE(r.has("starting dummy write in"));
  // 204800 is 100 * 2048: the stream has to be read to its end even though nothing is stored, or
  // the program feeding it would be left with unread data.
  EXPECT_TRUE(r.has("Total bytes read/written: 204800/204800"));
  // A practice run must leave no trace: no image file, a disc still blank, and so no session for
  // -msinfo to report.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/drives/0/disc.img"));
  EXPECT_NE(state().find("disc=blank"), std::string::npos);
  EXPECT_EQ(cdrecord({"dev=0,0,0", "-msinfo"}).status, 255);
}

TEST_F(CdrecordDummyTest, BlankingRewritableMedia) {
  sim({"add", "0"});
  sim({"insert", "0", "CD-RW"});
  std::string data = pattern(50 * 2048, 7);
  // Two sessions are needed so that removing the last one leaves a disc that still has something
  // to report.
  ASSERT_EQ(cdrecord({"dev=0,0,0", "-multi", "tsize=50s", "-data", "-"}, &data).status, 0);
  ASSERT_EQ(cdrecord({"dev=0,0,0", "-multi", "tsize=50s", "-data", "-"}, &data).status, 0);

  Result session = cdrecord({"dev=0,0,0", "blank=session", "gracetime=2", "speed=4", "-v"});
  ASSERT_EQ(session.status, 0) << session.output;
  // With the second session gone the answer is that of a disc with one: 50 + 2 + 11400 = 11452.
  EXPECT_EQ(cdrecord({"dev=0,0,0", "-msinfo"}).output, "0,11452\n");

  Result fast = cdrecord({"dev=0,0,0", "blank=fast", "gracetime=2", "speed=4", "-v"});
  ASSERT_EQ(fast.status, 0) << fast.output;
  EXPECT_TRUE(
      fast.has("Starting to write CD/DVD at speed   4.0 in real BLANK mode for single session.\n"))
      << fast.output;
  EXPECT_TRUE(fast.has("Blanking PMA, TOC, pregap\n"));
  EXPECT_TRUE(fast.has("  Is erasable\n"));
  // After a fast blanking the disc counts as empty, so there is no track to list and the image
  // file is removed too.
  EXPECT_FALSE(cdrecord({"dev=0,0,0", "-toc"}).has("track:"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/drives/0/disc.img"));

  // A write-once disc is refused by the drive itself, so sense data appears. The DVD+RW below also
  // fails, but without any sense data.
  sim({"insert", "0", "CD-R"});
  Result cdr = cdrecord({"dev=0,0,0", "blank=fast"});
  EXPECT_EQ(cdr.status, 255);
  EXPECT_TRUE(
      cdr.has("Sense Code: 0x30 Qual 0x05 (cannot write medium - incompatible format) Fru 0x0"))
      << cdr.output;
  sim({"insert", "0", "DVD+RW"});
  Result plus = cdrecord({"dev=0,0,0", "blank=fast"});
  EXPECT_EQ(plus.status, 255);
  EXPECT_FALSE(plus.has("Sense"));
  EXPECT_EQ(cdrecord({"dev=0,0,0", "blank=sideways"}).status, 255);
}

TEST_F(CdrecordDummyTest, EjectAndLoadMoveTheTray) {
  sim({"add", "0"});
  sim({"insert", "0", "CD-R"});
  // Without a track or a query this is a tray run; the open tray has to be saved for the next
  // process to see it.
  EXPECT_EQ(cdrecord({"dev=0,0,0", "-eject"}).status, 0);
  EXPECT_NE(state().find("tray=open"), std::string::npos);
  EXPECT_TRUE(
      cdrecord({"dev=0,0,0", "-inq", "-V"}).has("Qual 0x02 (medium not present - tray open)"));
  // Unlike -inq, which still succeeds with an open tray, -atip needs a medium and fails without
  // one.
  Result atip = cdrecord({"dev=0,0,0", "-atip"});
  EXPECT_EQ(atip.status, 255);
  EXPECT_TRUE(atip.has("No disk / Wrong disk!"));
  EXPECT_EQ(cdrecord({"dev=0,0,0", "-load"}).status, 0);
  EXPECT_NE(state().find("tray=closed"), std::string::npos);
  EXPECT_TRUE(cdrecord({"dev=0,0,0", "-inq", "-V"}).has("cmd finished after"));
  // -eject after a write opens the tray; the medium stays in it.
  std::string data = pattern(10 * 2048, 8);
  // The tray was closed by -load above, so the disc is in place for the write, and -eject acts
  // after it.
  ASSERT_EQ(cdrecord({"dev=0,0,0", "-eject", "tsize=10s", "-data", "-"}, &data).status, 0);
  EXPECT_NE(state().find("tray=open"), std::string::npos);
  EXPECT_NE(state().find("medium=CD-R"), std::string::npos);
}

TEST_F(CdrecordDummyTest, AtipShowsErasableFlagAndManufacturerIndex) {
  sim({"add", "0"});
  sim({"insert", "0", "CD-R"});
  Result cdr = cdrecord({"dev=0,0,0", "-atip"});
  EXPECT_EQ(cdr.status, 0);
  EXPECT_TRUE(cdr.has("Current Secsize: 2048\n"));
  EXPECT_TRUE(cdr.has("  Is not erasable\n"));
  EXPECT_TRUE(cdr.has("Manuf. index: 3\n"));
  // The fault hides one line of an otherwise normal answer. It is cleared before the next disc so
  // that it does not carry over.
  sim({"fault", "0", "no-manuf-index"});
  EXPECT_FALSE(cdrecord({"dev=0,0,0", "-atip"}).has("Manuf. index"));
  sim({"clear", "0"});
  sim({"insert", "0", "CD-RW"});
  EXPECT_TRUE(cdrecord({"dev=0,0,0", "-atip"}).has("  Is erasable\n"));
}

// As wodim does, a DVD in the drive is announced by the DVD driver's line
// and carries no ATIP; a CD medium never shows that line.
TEST_F(CdrecordDummyTest, ADvdMediumIsAnnouncedByTheDvdDriverLine) {
  // The drive has to be told which media it takes; the DVD types are named here in addition to the
  // CD ones.
  sim({"add", "0", "--media", "CD-R,CD-RW,DVD-R,DVD+RW"});
  const char* line = "Found DVD media: using cdr_mdvd.\n";
  sim({"insert", "0", "DVD-R"});
  Result atip = cdrecord({"dev=0,0,0", "-atip"});
  EXPECT_EQ(atip.status, 0);
  EXPECT_TRUE(atip.has(line)) << atip.output;
  EXPECT_FALSE(atip.has("Manuf. index")) << atip.output;
  std::string data = pattern(10 * 2048, 3);
  // Checked for its lines alone; whether the write succeeds is not part of this test.
  Result write = cdrecord({"dev=0,0,0", "-v", "tsize=10s", "-data", "-"}, &data);
  EXPECT_TRUE(write.has(line)) << write.output;
  // The driver line must come before the countdown, so that a reader knows the kind of medium
  // while the run can still be stopped.
  EXPECT_LT(write.output.find(line), write.output.find("Last chance to quit")) << write.output;
  sim({"insert", "0", "DVD+RW"});
  EXPECT_TRUE(cdrecord({"dev=0,0,0", "blank=fast"}).has(line));
  sim({"insert", "0", "CD-R"});
  EXPECT_FALSE(cdrecord({"dev=0,0,0", "-atip"}).has("Found DVD"));
  EXPECT_FALSE(cdrecord({"dev=0,0,0", "-v", "tsize=10s", "-data", "-"}, &data).has("Found DVD"));
}

TEST_F(CdrecordDummyTest, FaultsDuringWriting) {
  sim({"add", "0"});
  std::string data = pattern(2 * 1048576, 9);
  // 1024 sectors are exactly the 2097152 bytes of data, so a failure below comes from the fault
  // and not from a short stream.
  std::vector<std::string> streamed = {"dev=0,0,0", "-v", "tsize=1024s", "-data", "-"};

  // Medium error: sense data for the WRITE command and the real tool's exit.
  sim({"insert", "0", "CD-R"});
  // The count of 1 lets the fault strike once; a used-up fault must vanish from the state file,
  // which is checked below.
  sim({"fault", "0", "medium-error", "1"});
  Result error = cdrecord(streamed, &data);
  EXPECT_EQ(error.status, 255);
  EXPECT_TRUE(error.has("CDB:  2A")) << error.output;
  EXPECT_TRUE(error.has("Sense Key: 0x3 Medium Error, Segment 0\n"));
  EXPECT_TRUE(error.has("Sense Code: 0x0C Qual 0x00 (write error) Fru 0x0\n"));
  EXPECT_NE(state().find("disc=damaged"), std::string::npos);
  EXPECT_EQ(state().find("fault.medium-error"), std::string::npos) << "a count of 1 is used up";

  // Dying mid-write: killed, with part of the data on the disc.
  sim({"insert", "0", "CD-R"});
  sim({"fault", "0", "die-mid-write"});
  Result died = cdrecord(streamed, &data);
  // The process has to end by the signal itself and not by an exit status, just as a killed
  // recorder program would.
  EXPECT_EQ(died.signal, SIGKILL) << died.output;
  EXPECT_FALSE(died.has("Fixating"));
  std::string partial = image();
  // The cut must fall inside the data: something is stored, but not everything, and what is stored
  // is an undamaged beginning of the input.
  EXPECT_GT(partial.size(), 0u);
  EXPECT_LT(partial.size(), data.size());
  EXPECT_EQ(partial, data.substr(0, partial.size()));
  EXPECT_NE(state().find("disc=damaged"), std::string::npos);
}

TEST_F(CdrecordDummyTest, DataThatMayNotFit) {
  sim({"add", "0"});
  std::string data = pattern(1200 * 2048, 10);
  std::vector<std::string> args = {"dev=0,0,0", "-v", "tsize=1200s", "-data", "-"};
  // A small disc makes the overflow cheap to reach: 1000 - 1200 - 2 gives the -202 blocks expected
  // below.
  sim({"insert", "0", "CD-R", "--blocks", "1000"});
  Result tooBig = cdrecord(args, &data);
  EXPECT_TRUE(tooBig.has("WARNING: Data may not fit on current disk.\n")) << tooBig.output;
  EXPECT_TRUE(tooBig.has("Blocks total: 1000 Blocks current: 1000 Blocks remaining: -202\n"));
  // The server stops such a run at "Last chance to quit"; left alone, it fails at the end of the
  // medium.
  EXPECT_EQ(tooBig.status, 255);
  EXPECT_TRUE(tooBig.has("(lba out of range)"));

  // The failed run has used the first disc, so the overburn attempt gets a new one of the same
  // size.
  sim({"insert", "0", "CD-R", "--blocks", "1000"});
  // Placed behind dev= and before the track word. With it the warning still appears, but the write
  // goes past the official end and stores all 1200 blocks.
  args.insert(args.begin() + 1, "-overburn");
  Result overburn = cdrecord(args, &data);
  EXPECT_EQ(overburn.status, 0) << overburn.output;
  EXPECT_TRUE(overburn.has("WARNING: Data may not fit on current disk.\n"));
  EXPECT_EQ(image().size(), data.size());

  sim({"insert", "0", "CD-R"});
  // Ten sectors fit easily on this disc, so the warning can come only from the fault.
  sim({"fault", "0", "may-not-fit"});
  Result forced = cdrecord({"dev=0,0,0", "-v", "tsize=10s", "-data", "-"}, &data);
  EXPECT_TRUE(forced.has("WARNING: Data may not fit on current disk.\n"));
}

TEST_F(CdrecordDummyTest, AudioTracksFromWavFiles) {
  sim({"add", "0"});
  sim({"insert", "0", "CD-R"});
  // One second of samples (176400 bytes) plus a few, behind a minimal WAV header.
  std::string samples = pattern(176400 + 100, 11);
  // Writes the low n bytes of v with the lowest first, the byte order of WAV headers: le(44100, 4)
  // gives 44 AC 00 00 in hexadecimal.
  auto le = [](uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  };
  // The RIFF length is 36 plus the samples: the 44-byte header without its first 8 bytes. The
  // format fields say PCM, 2 channels, 44100 samples a second, 176400 bytes a second, 4 bytes a
  // frame and 16 bits a sample.
  std::string wav = "RIFF" + le(36 + samples.size(), 4) + "WAVEfmt " + le(16, 4) + le(1, 2) +
                    le(2, 2) + le(44100, 4) + le(176400, 4) + le(4, 2) + le(16, 2) + "data" +
                    le(samples.size(), 4) + samples;
  std::string one = file("track1.wav", wav), two = file("track2.wav", wav);
  // No track type is given, so the .wav extension makes both tracks audio.
  Result r = cdrecord({"dev=0,0,0", "gracetime=2", "speed=4", "-v", "-pad", "-dao", one, two});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(r.has("Track 01: audio    0 MB (00:01.00) no preemp pad\n")) << r.output;
  EXPECT_TRUE(r.has("Track 02: audio"));
  EXPECT_TRUE(r.has("in real SAO mode for single session.\n"));
  // 176500 bytes fill 75 sectors of 2352 and 100 bytes of another, so -pad brings each track to 76
  // sectors.
  long blocks = (static_cast<long>(samples.size()) + 2351) / 2352;  // padded to whole sectors
  std::string disc = image();
  ASSERT_EQ(disc.size(), 2u * blocks * 2352);
  // The image starts with the samples, so the WAV header must have been read and left out.
  EXPECT_EQ(disc.substr(0, samples.size()), samples);
  EXPECT_EQ(disc.substr(blocks * 2352, samples.size()), samples);
  Result toc = cdrecord({"dev=0,0,0", "-toc"});
  char line[128];
  // The second track follows the first directly at address 76, with no run-out blocks between them
  // as in the data tests.
  std::snprintf(line, sizeof line, "track:   2 lba: %9ld (%9ld)", blocks, blocks * 4);
  EXPECT_TRUE(toc.has(line)) << toc.output;
  EXPECT_TRUE(toc.has("control: 0 mode: -1\n"));
}

// A copy reads the source drive's disc through its device file; -isosize
// takes the length from the ISO 9660 volume descriptor.
TEST_F(CdrecordDummyTest, CopyFromAnotherSimulatedDriveWithIsosize) {
  std::string iso = pattern(40 * 2048, 12);
  // Sector 16 is made to look like a primary volume descriptor: type 1, then the standard
  // identifier.
  iso[16 * 2048] = 1;
  iso.replace(16 * 2048 + 1, 5, "CD001");
  // The volume size is at byte 80 with its low byte first. The length 4 is passed because the zero
  // bytes would otherwise end the string after one character.
  iso.replace(16 * 2048 + 80, 4, std::string("\x1e\0\0\0", 4));  // 30 blocks of file system
  std::string master = file("master.iso", iso);
  sim({"add", "0"});
  sim({"add", "1"});
  sim({"insert", "0", "CD-R"});
  // The source disc is closed and filled from the file, so its image can be compared with iso
  // afterwards.
  sim({"insert", "1", "CD-ROM", "closed", "--image", master});
  Result r = cdrecord({"dev=0,0,0", "-v", "-isosize", "/dev/sr1"});
  ASSERT_EQ(r.status, 0) << r.output;
  // The disc holds 40 sectors but its file system claims 30, so the copy must stop at 30 * 2048 =
  // 61440 bytes. The source has to stay as it was.
  EXPECT_EQ(image(0), iso.substr(0, 30 * 2048));
  EXPECT_EQ(image(1), iso);
}

}  // namespace
