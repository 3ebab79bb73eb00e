#include "burn/Cdrecord.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "burn/FakeCdrecord.h"
#include "config/Config.h"
#include "core/Exception.h"

namespace {

std::string messageOf(Exception* e) {
  // Exceptions are thrown by pointer, so the catcher frees them. The returned text is copied out
  // before this owner is destroyed.
  std::unique_ptr<Exception> owned(e);
  return e->getMessage().str();
}

TEST(Cdrecord, RunsTheToolForTheDeviceAndParsesEveryLine) {
  FakeCdrecord fake;
  fake.answer("atip",
              "ATIP info from disk:\n  Indicated writing power: 4\n  Is erasable\n"
              "  Disk sub type: High speed Rewritable (CAV) media (1)\n"
              "Manuf. index: 25\n"
              "Current Secsize: 2048\n",
              0);
  MediumStatus status;
  Cdrecord tool(String(fake.program()), "1,2,0", &status);
  EXPECT_EQ("dev=1,2,0", tool.arg(1));
  tool.addArgText(String("-atip"));
  EXPECT_EQ(0, tool.run());
  EXPECT_EQ((std::vector<std::string>{"dev=1,2,0 -atip"}), fake.calls());
  EXPECT_TRUE(status.erasable);
  EXPECT_EQ(25, status.manufacturerIndex);
  EXPECT_EQ(2048, status.sectorSize);
}

// Two outputs end in the same countdown line yet expect different messages, so the outcome has to
// depend on the lines before it.
TEST(Cdrecord, StopRulesEndTheToolAndThrow) {
  struct Case {
    const char* output;
    const char* message;
  } cases[] = {
      {"Blocks total: 359849 Blocks current: 359849 Blocks remaining: 11249\n"
       "Starting to write CD/DVD at speed  16.0 in real TAO mode for multi session.\n"
       "Last chance to quit, starting real write in    9 seconds.\n",
       "restartWithoutMulti"},
      {"WARNING: Data may not fit on current disk.\n"
       "Last chance to quit, starting real write in    9 seconds.\n",
       "may not fit"},
      {"Re-load disk and hit <CR>\n", "Hardware error. Try again!"},
  };
  for (const Case& c : cases) {
    FakeCdrecord fake;
    fake.answer("v", c.output);
    fake.hang("v", 30);  // the tool would wait; it must be ended
    MediumStatus status;
    auto begin = std::chrono::steady_clock::now();
    pid_t pid;
    {
      Cdrecord tool(String(fake.program()), "0,0,0", &status);
      tool.addArgText(String("-v"));
      tool.start();
      pid = tool.pid();
      try {
        while (tool.readLine(10)) {
        }
        FAIL() << c.message;
      } catch (Exception* e) {
        EXPECT_EQ(c.message, messageOf(e));
      }
    }
    // Five seconds is below both the 30 second hang and the 10 second line timeout, so neither can
    // have ended the run.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5)) << c.message;
    // Signal 0 only tests for existence. An ended but unreaped child would still be found and give
    // 0.
    EXPECT_EQ(-1, kill(pid, 0)) << "ended and reaped: " << c.message;
  }
}

TEST(Cdrecord, ProgramAndDeviceFromTheConfiguration) {
  char dir[] = "/tmp/cdrecord-config-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  std::string file = std::string(dir) + "/config";
  // The temporary stream closes at the end of the statement, so the file is complete before load()
  // reads it.
  std::ofstream(file) << "simulation = true\ncdrecordSimulationPath = /opt/sim/cdrecord-dummy\n"
                      << "logDir = " << dir << "\n";
  setenv("REDodorudConfig", file.c_str(), 1);
  Config& config = Config::create();
  config.load();
  Writer a, b;
  a.id = "0,3,0";
  b.id = "ATAPI:0,1,0";
  config.setWriters({a, b}, false, 8);

  Cdrecord simulated(1, nullptr);
  EXPECT_STREQ("/opt/sim/cdrecord-dummy", simulated.program());
  EXPECT_EQ("dev=ATAPI:0,1,0", simulated.arg(1));

  std::ofstream(file) << "simulation = false\n";
  config.load();
  Cdrecord real(0, nullptr);
  EXPECT_EQ(config.getActiveValue("cdrecordPath").str(), real.program());
  EXPECT_EQ("dev=0,3,0", real.arg(1));

  try {
    Cdrecord none(2, nullptr);
    FAIL();
  } catch (Exception* e) {
    EXPECT_EQ("Cdrecord: no writer 2", messageOf(e));
  }
  unsetenv("REDodorudConfig");
  std::string cleanup = std::string("rm -rf ") + dir;
  ASSERT_EQ(0, system(cleanup.c_str()));
}

}  // namespace
