#include "burn/CdrdaoCopy.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "burn/WritingFixture.h"
#include "core/TestLog.h"

namespace {

using namespace writingtest;

TEST(CdrdaoArguments, InTheirOrder) {
  // These words close every list: the source address comes before the writer's, and swapping them
  // would copy the wrong way round.
  const Strings tail = {"-v", "2", "--source-device", "0,1,0", "--device", "ATAPI:0,0,0"};
  struct Case {
    const char* name;
    void (*change)(BurnOptions&, cdrdaocopy::Settings&);
    Strings middle;
  } cases[] = {
      {"defaults", [](BurnOptions&, cdrdaocopy::Settings&) {}, {"--speed", "4"}},
      {"speed and drivers",
       [](BurnOptions& o, cdrdaocopy::Settings& s) {
         o.speed = 12;
         // Leading, doubled and trailing blanks must not produce empty arguments.
         s.cdrdaoArgs = " --source-driver generic-mmc-raw  --driver generic-mmc ";
       },
       {"--source-driver", "generic-mmc-raw", "--driver", "generic-mmc", "--speed", "12"}},
      {"laser off",
       [](BurnOptions& o, cdrdaocopy::Settings&) { o.laserOff = true; },
       {"--simulate", "--speed", "4"}},
      {"no laser",
       [](BurnOptions&, cdrdaocopy::Settings& s) {
         s.laser = false;
         s.defaultSpeed = 8;
       },
       {"--simulate", "--speed", "8"}},
  };
  for (const Case& c : cases) {
    BurnOptions options;
    options.reset(1);
    cdrdaocopy::Settings settings;
    c.change(options, settings);
    Strings expected = {"copy", "-n", "--on-the-fly"};
    expected.insert(expected.end(), c.middle.begin(), c.middle.end());
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(cdrdaocopy::arguments(options, settings, "0,1,0", "ATAPI:0,0,0"), expected) << c.name;
  }
}

TEST(CdrdaoArguments, FailureTexts) {
  // A result of 0 is success, so even an existing error text is dropped.
  EXPECT_EQ(cdrdaocopy::failureText(0, "ignored"), "");
  EXPECT_EQ(cdrdaocopy::failureText(1, "Write data failed."), "Write data failed.");
  EXPECT_EQ(cdrdaocopy::failureText(1, ""), "unknown cdrdao error");
  // 1009 is 1000 plus signal 9.
  EXPECT_EQ(cdrdaocopy::failureText(1009, ""), "cdrdao was killed by signal 9");
  EXPECT_EQ(cdrdaocopy::failureText(128, ""), "cannot run cdrdao");
}

class CdrdaoRun : public WritingFixture {
 protected:
  void SetUp() override {
    WritingFixture::SetUp();
    configure("cdrdaoSimulationPath = " + binDir() + "/cdrdao-dummy\n", 2);
    master = dir + "/master.img";
    std::string bytes;
    // 1500 KB make 750 sectors of 2048 bytes. The i * 7 part alone would repeat identically in
    // every sector; adding i / 2048 makes neighbouring sectors differ, so a lost or displaced
    // block is noticed.
    for (int i = 0; i < 1500 * 1024; ++i) bytes += static_cast<char>((i * 7 + i / 2048) & 0xff);
    writeFile(master, bytes);
    addDrive(0, {"CD-R"});
    addDrive(1, {"CD-ROM", "closed", "--image", master});
  }
  void TearDown() override {
    // Checked before the base class tears down, and it holds for every test here, failed copies
    // included.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child is left";
    WritingFixture::TearDown();
  }
  std::string master;
};

TEST_F(CdrdaoRun, CopiesTheMasterWithProgress) {
  // The line looked for at the end is logged at level 4, so the log must take in that level.
  TestLog log(4);
  simdrive({"set", "0", "fifo=95"});  // the buffer fill the progress lines report
  CdrdaoCopy(*context).run();
  std::string copy = readFile(disc(0)), original = readFile(master);
  // The disc may be longer than the master because of the run-out blocks, so only the master's
  // length is compared below.
  ASSERT_GE(copy.size(), original.size());
  EXPECT_TRUE(copy.compare(0, original.size(), original) == 0);
  EXPECT_TRUE(context->status.sourceIsData);
  // The blocks written stand for the used space (1500 KB: 750 blocks, the
  // two run-out blocks of the track included).
  EXPECT_EQ(context->status.blocksCurrent - context->status.blocksRemaining, 752);
  // 1500 KB is shown as 1 MB because the fraction is dropped.
  EXPECT_TRUE(context->hinted("Track 01: 1 of 1")) << ::testing::PrintToString(context->hints);
  EXPECT_EQ(writerStatus[0].percent.load(), 100);
  EXPECT_EQ(writerStatus[0].fifo.load(), 95);
  EXPECT_EQ(writerStatus[0].state.load(), WriterStatus::kWriting);
  EXPECT_NE(context->burnStart, 0);
  // Every tool line reaches the client as CDRECORD.
  const Strings& lines = context->lines["CDRECORD"];
  EXPECT_NE(std::find(lines.begin(), lines.end(), "On-the-fly CD copying finished successfully."),
            lines.end());
  EXPECT_NE(log.text().find("Server::run_cdrdaoCopy"), std::string::npos);
}

TEST_F(CdrdaoRun, FailuresOfTheTool) {
  struct Case {
    Strings fault;
    const char* message;
  } cases[] = {
      {{"fault", "1", "unreadable", "1"}, "Read error while copying data from track."},
      {{"fault", "0", "medium-error", "1"}, "Write data failed."},
      {{"fault", "0", "die-mid-write", "1"}, "cdrdao was killed by signal 9"},
      {{"remove", "1"}, "Unit not ready, giving up."},
  };
  for (const Case& c : cases) {
    // Both discs are put back before each fault: a failed copy may leave the target partly
    // written, and the last case takes the master out.
    simdrive({"insert", "0", "CD-R"});
    simdrive({"insert", "1", "CD-ROM", "closed", "--image", master});
    simdrive(c.fault);
    EXPECT_EQ(thrownMessage([&] { CdrdaoCopy(*context).run(); }), c.message) << c.fault[2];
  }
  // A written disc is no medium for a copy.
  simdrive({"insert", "1", "CD-ROM", "closed", "--image", master});
  // This time no fault is set; the closed disc in the writer must itself be enough for cdrdao to
  // refuse.
  simdrive({"insert", "0", "CD-R", "closed", "--image", master});
  EXPECT_EQ(thrownMessage([&] { CdrdaoCopy(*context).run(); }),
            "Medium in recorder device is not empty and not appendable.");
}

}  // namespace
