// Runs the built cdrdao-dummy (and simdrive, cdrecord-dummy for an audio
// master) against a temporary drive directory: its lines in cdrdao 1.2.4's
// forms, its exit results, the copies it leaves and its faults.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/TestToolRun.h"

namespace {

using simtest::readAll;
using simtest::Result;
using simtest::run;

// Gives each test its own drive directory with a blank CD-R in writer 0 and a closed data disc in
// drive 1. The tools run as separate processes and share state only through that directory, which
// image and state read back.
class CdrdaoDummyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so this must be a writable array and not a pointer to a
    // literal.
    char name[] = "/tmp/cdrdao_dummy_test.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    // The tools inherit both settings from the environment. A throughput left over from the
    // calling shell is removed, so that it cannot change the pace of the copies.
    setenv("REDodorudSimulation", (dir_ + "/drives").c_str(), 1);
    unsetenv("REDodorudSimThroughput");
    // Writer 0 and source drive 1, holding 300 blocks of data.
    sim({"add", "0"});
    sim({"add", "1", "--vendor", "TOSHIBA", "--model", "DVD-ROM SD-M1712", "--revision", "1004"});
    master_ = std::string(300 * 2048, '\0');
    // The block number is added because 2048 x 13 is a multiple of 256: without it every block
    // would hold the same bytes, and a copy with swapped or shifted blocks would pass.
    for (size_t i = 0; i < master_.size(); ++i) master_[i] = static_cast<char>(i * 13 + i / 2048);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before simdrive reads it.
    std::ofstream(dir_ + "/master.img", std::ios::binary) << master_;
    sim({"insert", "0", "CD-R"});
    sim({"insert", "1", "CD-ROM", "closed", "--image", dir_ + "/master.img"});
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A failed ASSERT returns from this helper only; the calling test is marked failed but runs on.
  void sim(const std::vector<std::string>& args) {
    Result r = run("simdrive", args);
    ASSERT_EQ(r.status, 0) << r.output;
  }
  // The server's command line.
  Result copy(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        "copy",     "-n",         "--on-the-fly", "--source-driver", "generic-mmc-raw",
        "--driver", "generic-mmc"};
    // Extra options go before the fixed ones, so a test cannot override the speed or the devices:
    // the later word wins.
    args.insert(args.end(), extra.begin(), extra.end());
    for (const char* a :
         {"--speed", "4", "-v", "2", "--source-device", "0,1,0", "--device", "0,0,0"})
      args.push_back(a);
    return run("cdrdao-dummy", args);
  }
  std::string image(int drive) {
    return readAll(dir_ + "/drives/" + std::to_string(drive) + "/disc.img");
  }
  std::string state(int drive) {
    return readAll(dir_ + "/drives/" + std::to_string(drive) + "/state");
  }

  std::string dir_;
  std::string master_;
};

TEST_F(CdrdaoDummyTest, VersionAndUsage) {
  Result plain = run("cdrdao-dummy", {});
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.output.substr(0, plain.output.find('\n')),
            "Cdrdao version 1.2.4 - (C) Andreas Mueller <andreas@daneb.de>");
  EXPECT_TRUE(plain.has("\n\nUsage: cdrdao <command> [options] [toc-file]\n"));
  Result bad = run("cdrdao-dummy", {"copy", "--bogus"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.output.substr(0, bad.output.find('\n')), "ERROR: Illegal option: --bogus");
  Result missing = run("cdrdao-dummy", {"copy", "--speed"});
  EXPECT_TRUE(missing.has("ERROR: Missing argument after: --speed\n")) << missing.output;
  Result command = run("cdrdao-dummy", {"frob"});
  EXPECT_TRUE(command.has("ERROR: Illegal command: frob\n"));
}

TEST_F(CdrdaoDummyTest, CopiesTheDataMaster) {
  Result r = copy();
  ASSERT_EQ(r.status, 0) << r.output;
  // The table shows 302 blocks although the master holds 300 blocks of data. At 614,400 bytes the
  // megabyte counts stay 0, and the writer's line shows that --driver and --source-driver are kept
  // apart.
  for (const char* line :
       {"0,1,0: TOSHIBA DVD-ROM SD-M1712\tRev: 1004\n"
        "Using driver: Generic SCSI-3/MMC (raw writing) - Version 2.0 (options 0x0000)\n\n",
        "0,0,0: PLEXTOR CD-R   PX-W1210A\tRev: 1.10\n"
        "Using driver: Generic SCSI-3/MMC - Version 2.0 (options 0x0000)\n\n",
        "Track   Mode    Flags  Start                Length\n"
        "------------------------------------------------------------\n"
        " 1      DATA    4      00:00:00(     0) 00:04:02(   302)\n"
        "Leadout DATA    4      00:04:02(   302)\n",
        "Starting on-the-fly CD copy at speed 4...\n", "Writing track 01 (mode MODE1/MODE1 )...\n",
        "Wrote 0 of 0 MB (Buffer 100%).\r", "Wrote 302 blocks. Buffer fill min 99%/max 100%.\n",
        "Writing finished successfully.\nOn-the-fly CD copying finished successfully.\n"})
    EXPECT_TRUE(r.has(line)) << line << "\n---\n" << r.output;
  EXPECT_FALSE(r.has("Pausing")) << "-n: no pause";
  // Compared over the master's length only, so bytes that may follow in the writer's image do not
  // matter.
  EXPECT_EQ(image(0).substr(0, master_.size()), master_);
  EXPECT_NE(state(0).find("disc=closed"), std::string::npos) << state(0);
  EXPECT_EQ(image(1), master_) << "the master is only read";
}

TEST_F(CdrdaoDummyTest, SimulationAndOpenSession) {
  Result simulated = copy({"--simulate"});
  ASSERT_EQ(simulated.status, 0) << simulated.output;
  EXPECT_TRUE(simulated.has("Starting on-the-fly CD copy simulation at speed 4...\n"));
  EXPECT_TRUE(simulated.has("Simulation finished successfully.\n"));
  // The simulation must leave the CD-R as it was, without even an empty image file; the --multi
  // copy below then uses the same blank disc.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/drives/0/disc.img"));
  EXPECT_NE(state(0).find("disc=blank"), std::string::npos);
  Result multi = copy({"--multi"});
  ASSERT_EQ(multi.status, 0) << multi.output;
  EXPECT_NE(state(0).find("disc=appendable"), std::string::npos);
}

TEST_F(CdrdaoDummyTest, AudioMaster) {
  // An audio CD written by the simulated cdrecord is the master.
  std::string samples(2352 * 100, '\x11');
  std::ofstream(dir_ + "/a.raw", std::ios::binary) << samples;
  // Replaces the data disc in drive 1 with a blank CD-R, so that cdrecord-dummy can write the
  // audio master in the very drive the copy then reads.
  sim({"insert", "1", "CD-R"});
  Result burnt = run("cdrecord-dummy", {"dev=0,1,0", "-audio", dir_ + "/a.raw"});
  ASSERT_EQ(burnt.status, 0) << burnt.output;
  Result r = copy();
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(r.has(" 1      AUDIO   0      00:00:00(     0) ")) << r.output;
  EXPECT_TRUE(r.has("Writing track 01 (mode AUDIO/AUDIO )...\n"));
  EXPECT_EQ(image(0), image(1));
}

// Each case changes one thing in the good setup, expects status 1 and its message, and then gets
// fresh discs in both drives. The capacity case checks msf as well: 100 blocks are 1 second and 25
// frames.
TEST_F(CdrdaoDummyTest, RefusedRuns) {
  struct Case {
    std::vector<std::string> setup;
    std::vector<std::string> extra;
    const char* message;
  } cases[] = {
      {{"insert", "0", "CD-R", "closed", "--image", "MASTER"},
       {},
       "ERROR: Medium in recorder device is not empty and not appendable.\n"},
      {{"remove", "1"},
       {},
       "ERROR: Unit not ready, giving up.\nERROR: Cannot setup source device 0,1,0.\n"},
      {{"insert", "1", "CD-R"}, {}, "ERROR: Medium in source device is empty.\n"},
      {{"insert", "0", "CD-R", "--blocks", "100"},
       {},
       "ERROR: Length of toc (00:04:02, 302 blocks) exceeds capacity of CD-R (00:01:25, 100 "
       "blocks).\n"},
      {{"remove", "0"}, {}, "ERROR: Unit not ready, giving up.\n"},
  };
  for (Case& c : cases) {
    // The table cannot hold the path of the temporary directory, so this word stands for it until
    // the case runs.
    for (std::string& word : c.setup)
      if (word == "MASTER") word = dir_ + "/master.img";
    sim(c.setup);
    Result r = copy(c.extra);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_TRUE(r.has(c.message)) << c.message << "\n---\n" << r.output;
    // Inserting again also undoes the cases that removed a disc, so the order of the cases does
    // not matter.
    sim({"insert", "0", "CD-R"});
    sim({"insert", "1", "CD-ROM", "closed", "--image", dir_ + "/master.img"});
  }
  // Two spellings of drive 0. The run has no -n, yet does not pause, because the comparison ends
  // it first.
  Result same = run("cdrdao-dummy", {"copy", "--source-device", "0,0,0", "--device", "/dev/sr0"});
  EXPECT_EQ(same.status, 1);
  EXPECT_TRUE(same.has("ERROR: Two different device are required for on-the-fly copying.\n"));
}

TEST_F(CdrdaoDummyTest, Faults) {
  sim({"fault", "1", "unreadable", "1"});
  Result unreadable = copy();
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_TRUE(unreadable.has("ERROR: Read error while copying data from track.\n"))
      << unreadable.output;
  EXPECT_NE(state(0).find("disc=damaged"), std::string::npos);
  EXPECT_EQ(state(1).find("fault.unreadable"), std::string::npos) << "a count of 1 is used up";

  // The failed copy left this disc damaged, and a damaged disc is refused before a fault is looked
  // at, so each further case needs a new one.
  sim({"insert", "0", "CD-R"});
  sim({"fault", "0", "medium-error", "1"});
  Result writeError = copy();
  EXPECT_EQ(writeError.status, 1);
  EXPECT_TRUE(writeError.has("ERROR: Write data failed.\nERROR: Writing failed.\n"))
      << writeError.output;

  sim({"insert", "0", "CD-R"});
  sim({"fault", "0", "die-mid-write"});
  Result killed = copy();
  // The tool ends by a signal and not by an exit status; the damaged state below proves that it
  // was stored before the kill.
  EXPECT_EQ(killed.signal, 9) << killed.output;
  EXPECT_NE(state(0).find("disc=damaged"), std::string::npos);
}

}  // namespace
