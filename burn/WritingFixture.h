// Test fixture of the image and writing runs: a temporary instance with a
// configuration (simulation on, the simulated cdrecord), one or two
// simulated drives, a session tree, and a fake connection that records
// every line the runs send.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "burn/BurnContext.h"
#include "burn/MediumInspector.h"
#include "burn/ToolLauncher.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/TempDir.h"
#include "core/TestThrown.h"
#include "job/WriterStatus.h"
#include "os/Process.h"

namespace writingtest {

using Strings = std::vector<std::string>;

// The built tools: REDODORUD_BIN (set by ctest), else beside the test
// binary's directory (build/tests -> build/bin).
inline std::string binDir() {
  if (const char* dir = getenv("REDODORUD_BIN")) return dir;
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  return std::filesystem::path(self).parent_path().parent_path().string() + "/bin";
}

struct Output {
  int result = -1;
  std::string text;  // standard output and error
};

// Runs a program (no shell) and collects its merged output.
inline Output runTool(const std::string& program, const Strings& args) {
  Process tool{String(program)};
  for (const std::string& a : args) tool.addArgText(String(a));
  tool.start(nullptr, false);
  Output out;
  while (const String* line = tool.readLine(0)) out.text += line->str() + "\n";
  out.result = tool.getResult();
  return out;
}

inline std::string readFile(const std::string& path) { return TempDir::read(path); }

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The launcher of the fake connection: records the command line of every
// tool the runs start, and runs a stand-in where the test names one.
class RecordingLauncher : public ToolLauncher {
 public:
  struct Run {
    std::string program;
    Strings args;  // without the program
  };

  std::string program(const std::string& configured) override {
    auto at = standIns.find(configured);
    return at == standIns.end() ? configured : at->second;
  }
  void starting(Process& tool) override {
    Run run{tool.program(), {}};
    for (int i = 1; i < tool.argCount(); ++i) run.args.push_back(tool.arg(i));
    runs.push_back(run);
    ToolLauncher::starting(tool);
  }
  // Every run of `program`, oldest first.
  std::vector<Strings> of(const std::string& program) const {
    std::vector<Strings> found;
    for (const Run& run : runs)
      if (run.program == program) found.push_back(run.args);
    return found;
  }
  // The arguments of the last run of `program`; empty when there was none.
  Strings last(const std::string& program) const {
    std::vector<Strings> found = of(program);
    return found.empty() ? Strings() : found.back();
  }

  std::vector<Run> runs;
  std::map<std::string, std::string> standIns;  // configured program -> stand-in
};

// The connection: writer 0, source drive 1; records what is sent.
class FakeContext : public BurnContext {
 public:
  explicit FakeContext(std::string logBase) : logBase_(std::move(logBase)) {}

  BurnOptions& burnOptions() override { return options; }
  void sendToClient(const char* kind, const std::string& text) override {
    lines[kind].push_back(text);
    if (std::string(kind) == "HINT") hints.push_back(text);
  }
  std::string firstTrack() override { return first; }
  std::vector<std::string> trackPaths() override { return tracks; }
  const std::string& logName() const override { return login; }
  std::string decoratePreparer(const std::string& text) override {
    return key.empty() ? text : "Key: " + key + ", " + text;
  }
  time_t jobStartTime() const override { return jobStart; }
  void setBurnStartTime(time_t when) override { burnStart = when; }
  void readMultiSessionInfo() override {
    ++msinfoQueries;
    MediumInspector(*this).readMultiSessionInfo();
  }
  void sendHintLine(const std::string& text) override { sendToClient("HINT", text); }
  std::string nextChildLogName() override { return logBase_ + std::to_string(++childLogs); }
  bool rejectUnprotected() const override { return false; }
  int writerNumber() const override { return writer; }
  int readerNumber() const override { return reader; }
  MediumStatus& mediumStatus() override { return status; }
  void readTOC() override { MediumInspector(*this).readTOC(); }
  ToolLauncher& launcher() override { return tools; }

  bool hinted(const std::string& text) const {
    for (const std::string& h : hints)
      if (h == text) return true;
    return false;
  }
  int hintCount(const std::string& prefix) const {
    int n = 0;
    for (const std::string& h : hints) n += h.rfind(prefix, 0) == 0;
    return n;
  }

  BurnOptions options;
  MediumStatus status;
  RecordingLauncher tools;
  std::map<std::string, Strings> lines;
  Strings hints;
  std::string first;
  Strings tracks;
  std::string login = "tester";
  std::string key;
  time_t jobStart = 1053173109;  // 17 May 2003, 12:05:09 UTC
  time_t burnStart = 0;
  int msinfoQueries = 0;
  int childLogs = 0;
  int writer = 0;
  int reader = 1;

 private:
  std::string logBase_;
};

class WritingFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    temp = std::make_unique<TempDir>("redodorud-writing");
    dir = temp->path();
    sim = dir + "/sim";
    spool = dir + "/spool";
    std::filesystem::create_directories(spool);
    std::filesystem::create_directories(dir + "/log");
    setenv("REDodorudSimulation", sim.c_str(), 1);
    setenv("TZ", "UTC0", 1);
    tzset();
    resetWriterStatus();
    context = std::make_unique<FakeContext>(dir + "/log/child.");
    context->options.reset(1);
  }
  void TearDown() override {
    context.reset();
    temp.reset();
    unsetenv("REDodorudSimulation");
    resetWriterStatus();
  }

  // A fresh configuration from `extra` lines after the test's own, and the
  // writer table (writer 0, and drive 1 when `drives` is 2).
  void configure(const std::string& extra = "", int drives = 1) {
    std::string main =
        "simulation = true\n"
        "cdrecordSimulationPath = " +
        binDir() +
        "/cdrecord-dummy\n"
        "spoolDir = " +
        spool +
        "\n"
        "logDir = " +
        dir +
        "/log\n"
        "defaultFilesDir = " +
        dir +
        "/defaults\n"
        "organization = TestOrg\n"
        "logLevel = 4\n" +
        extra;
    writeFile(dir + "/config", main);
    writeFile(dir + "/config-root", "user = root\ngroup = root\n");
    setenv("REDodorudConfig", (dir + "/config").c_str(), 1);
    Config& config = Config::create();
    ASSERT_LT(config.reloadState().state, 100) << config.reloadState().status;
    std::vector<Writer> writers;
    for (int n = 0; n < drives; ++n) {
      Writer w;
      w.id = "0," + std::to_string(n) + ",0";
      w.rawDevice = "/dev/sr" + std::to_string(n);
      w.imageFile = spool + "/cdimage" + std::to_string(n) + ".iso";
      w.types = "CD-R, CD-RW";
      writers.push_back(w);
    }
    config.setWriters(writers, drives > 1, 8);
  }

  Output simdrive(const Strings& args) {
    Strings all{"--dir", sim};
    all.insert(all.end(), args.begin(), args.end());
    Output out = runTool(binDir() + "/simdrive", all);
    EXPECT_EQ(out.result, 0) << out.text;
    return out;
  }
  // Drive n (at 0,n,0 with /dev/srn) holding a medium.
  void addDrive(int n, const Strings& insert) {
    std::string number = std::to_string(n);
    simdrive({"add", number, "--address", "0," + number + ",0", "--device", "/dev/sr" + number});
    Strings args{"insert", number};
    args.insert(args.end(), insert.begin(), insert.end());
    simdrive(args);
  }
  std::string disc(int n = 0) { return sim + "/" + std::to_string(n) + "/disc.img"; }

  // A small tree with nested directories and awkward names.
  std::string makeTree() {
    std::string root = spool + "/session/track1";
    writeFile(root + "/readme.txt", "hello\n");
    writeFile(root + "/docs/with blank.txt", std::string(5000, 'b'));
    writeFile(root + "/docs/deep/er/caf\xc3\xa9.dat", std::string(70000, 'c'));
    context->first = root;
    return root;
  }

  std::unique_ptr<TempDir> temp;
  std::string dir, sim, spool;
  std::unique_ptr<FakeContext> context;
};

}  // namespace writingtest
