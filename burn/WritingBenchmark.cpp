// writing_runs_benchmark [DIR] [MB]: a streamed burn of a tree of MB
// megabytes (default 600) into a simulated writer running at unlimited
// speed, against genisoimage writing the same tree into a file, in the same
// run. Prints both rates, their ratio, and where the burn's time goes.
//
// Needs the built cdrecord-dummy and simdrive (REDODORUD_BIN, else beside
// this program) and /home/REDodorud/bin/mkisofs. Works in a temporary
// directory under DIR (default /tmp) that it removes at the end.
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "burn/CdWriter.h"
#include "burn/ImageMaker.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "os/Process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string binDir() {
  if (const char* dir = getenv("REDODORUD_BIN")) return dir;
  return fs::read_symlink("/proc/self/exe").parent_path().string();
}

// Reads and drops the tool's output to its end before asking for the result, so that the tool
// cannot stall on output nobody reads.
int runTool(const std::string& program, const std::vector<std::string>& args) {
  Process tool{String(program)};
  for (const std::string& a : args) tool.addArgText(String(a));
  tool.start(nullptr, false);
  while (tool.readLine(0)) {
  }
  return tool.getResult();
}

// The least a burn needs of its connection: lines for the client are only counted, the preparer
// text stays as it is, and there is a writer 0 but no reader. Reading the TOC or the multi-session
// info does nothing, so the medium's state is what main puts into status.
class Context : public BurnContext {
 public:
  BurnOptions& burnOptions() override { return options; }
  void sendToClient(const char*, const std::string&) override { ++lines; }
  std::string firstTrack() override { return first; }
  std::vector<std::string> trackPaths() override { return {first}; }
  const std::string& logName() const override { return login; }
  std::string decoratePreparer(const std::string& text) override { return text; }
  time_t jobStartTime() const override { return 0; }
  void setBurnStartTime(time_t) override {}
  void readMultiSessionInfo() override {}
  void sendHintLine(const std::string&) override { ++lines; }
  std::string nextChildLogName() override { return "/dev/null"; }
  bool rejectUnprotected() const override { return false; }
  int writerNumber() const override { return 0; }
  int readerNumber() const override { return -1; }
  MediumStatus& mediumStatus() override { return status; }
  void readTOC() override {}

  BurnOptions options;
  MediumStatus status;
  std::string first, login = "bench";
  long lines = 0;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time of the child processes, in seconds. The system adds up only children that have ended
// and been waited for, and the sum never restarts, so one step's share is the difference of two
// snapshots, the second taken after its tools have finished.
struct Cpu {
  double user = 0, system = 0;
  static Cpu children() {
    struct rusage use {};
    getrusage(RUSAGE_CHILDREN, &use);
    // Seconds and microseconds become one number: 2 s and 500000 us give 2.5.
    return {use.ru_utime.tv_sec + use.ru_utime.tv_usec / 1e6,
            use.ru_stime.tv_sec + use.ru_stime.tv_usec / 1e6};
  }
  Cpu operator-(const Cpu& o) const { return {user - o.user, system - o.system}; }
};

}  // namespace

int main(int argc, char** argv) {
  std::string base = argc > 1 ? argv[1] : "/tmp";
  long megabytes = argc > 2 ? atol(argv[2]) : 600;
  // The process id keeps benchmarks running at the same time under one base directory apart.
  std::string dir = base + "/writing-bench-" + std::to_string(getpid());
  std::string tree = dir + "/session/track1", spool = dir + "/spool", sim = dir + "/sim";
  fs::create_directories(tree);
  fs::create_directories(spool);
  fs::create_directories(dir + "/log");

  // 8 MB files with incompressible bytes, in a few directories.
  std::mt19937_64 random(42);
  // One megabyte as 131072 words of 8 bytes, refilled for each megabyte written. The fixed seed
  // makes the tree's bytes the same in every run.
  std::vector<uint64_t> block((1 << 20) / sizeof(uint64_t));
  // mb counts over all files while file only numbers them: 600 MB give 75 files spread over dir0
  // to dir6, and 20 MB give files of 8, 8 and 4 MB.
  for (long mb = 0, file = 0; mb < megabytes; ++file) {
    fs::path path = fs::path(tree) / ("dir" + std::to_string(file % 7)) /
                    ("file " + std::to_string(file) + ".bin");
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 8 && mb < megabytes; ++i, ++mb) {
      for (uint64_t& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
  }

  // The unnamed stream is closed at the end of the statement, so the file is complete before
  // Config::create runs.
  std::ofstream(dir + "/config") << "simulation = true\ncdrecordSimulationPath = " << binDir()
                                 << "/cdrecord-dummy\nspoolDir = " << spool << "\nlogDir = " << dir
                                 << "/log\ndefaultFilesDir = " << dir << "/none\n";
  std::ofstream(dir + "/config-root") << "user = root\ngroup = root\n";
  // The environment has to be in place before the configuration is created and before the tools
  // start, as they inherit it.
  setenv("REDodorudConfig", (dir + "/config").c_str(), 1);
  setenv("REDodorudSimulation", sim.c_str(), 1);
  // A throughput setting inherited from the caller would spoil the run at unlimited speed.
  unsetenv("REDodorudSimThroughput");
  Config& config = Config::create();
  // The writer table is filled by hand with the one simulated drive, number 0, which is also what
  // the context's writerNumber returns.
  Writer writer;
  writer.id = "0,0,0";
  writer.rawDevice = "/dev/sr0";
  writer.imageFile = spool + "/cdimage0.iso";
  config.setWriters({writer}, false, 8);
  // The drive must exist before a medium goes into it; when adding it fails, the insert is not
  // tried.
  if (runTool(binDir() + "/simdrive", {"--dir", sim, "add", "0"}) != 0 ||
      runTool(binDir() + "/simdrive",
              {"--dir", sim, "insert", "0", "CD-R", "--blocks", "400000"}) != 0) {
    fprintf(stderr, "simdrive failed\n");
    return 1;
  }

  // Warm the page cache once so neither side pays the first read.
  runTool("/home/REDodorud/bin/mkisofs", {"-quiet", "-o", "/dev/null", tree});

  Context context;
  context.options.reset(1);
  context.first = tree;
  // Set by hand, because this context's readTOC leaves the status alone.
  context.status.isBlank = 1;
  double measure = 0, write = 0, reference = 0;
  Cpu burnCpu, referenceCpu;
  try {
    Cpu before = Cpu::children();
    auto t0 = Clock::now();
    // The measuring run comes first and is timed apart from the streamed write, but both count
    // towards the burn.
    ImageMaker(context).run();
    auto t1 = Clock::now();
    CdWriter(context).writeCD();
    auto t2 = Clock::now();
    burnCpu = Cpu::children() - before;
    measure = seconds(t1 - t0);
    write = seconds(t2 - t1);

    // The reference image takes its volume ID from the burn's options, and "." stands for the tree
    // that is passed to start below.
    std::vector<std::string> args{"-joliet",
                                  "-follow-links",
                                  "-full-iso9660-filenames",
                                  "-rational-rock",
                                  "-verbose",
                                  "-gui",
                                  "-volid",
                                  context.options.volumeID,
                                  "-o",
                                  dir + "/reference.iso",
                                  "."};
    // A new snapshot, so that the CPU time of the burn's tools is not charged to the reference.
    before = Cpu::children();
    Process reference_tool{String("/home/REDodorud/bin/mkisofs")};
    for (const std::string& a : args) reference_tool.addArgText(String(a));
    auto t3 = Clock::now();
    reference_tool.start(tree.c_str(), false);
    // The progress lines are read to the end here as well, and their reading is part of the
    // measured time, as it is for the whole run of the tool.
    while (reference_tool.readLine(0)) {
    }
    int result = reference_tool.getResult();
    reference = seconds(Clock::now() - t3);
    referenceCpu = Cpu::children() - before;
    // Thrown so that a failed reference shares the message and the cleanup of a failed burn.
    if (result != 0) throw new Exception("reference genisoimage failed");
  } catch (Exception* e) {
    // Exceptions are thrown as pointers; the owner frees this one when the handler returns.
    std::unique_ptr<Exception> owned(e);
    fprintf(stderr, "failed: %s\n", e->getMessage().str().c_str());
    fs::remove_all(dir);
    return 1;
  }

  // Extents are blocks of 2048 bytes and a megabyte is 2^20 bytes: 307200 extents make 600 MB.
  double imageMB = context.status.imageExtents * 2048.0 / (1 << 20);
  // Both rates use the burn's image size, and the burn's includes the measuring. With 600 MB, 1 s
  // measuring, 4 s writing and 4 s for the reference, the rates are 120 and 150 MB/s: the ratio is
  // 0.80, and 1.00 for the streamed write alone.
  double burnRate = imageMB / (measure + write), referenceRate = imageMB / reference;
  printf("image: %.0f MB (%ld blocks), %ld client lines\n", imageMB, context.status.imageExtents,
         context.lines);
  printf("streamed burn:     %6.2f s  %7.1f MB/s  (measuring %.2f s, streamed write %.2f s)\n",
         measure + write, burnRate, measure, write);
  printf("  tool CPU: user %.2f s, system %.2f s (mkisofs twice, cdrecord-dummy)\n", burnCpu.user,
         burnCpu.system);
  printf("genisoimage -o:    %6.2f s  %7.1f MB/s\n", reference, referenceRate);
  printf("  tool CPU: user %.2f s, system %.2f s\n", referenceCpu.user, referenceCpu.system);
  printf("ratio (burn rate / file rate): %.2f; streamed write alone: %.2f\n",
         burnRate / referenceRate, (imageMB / write) / referenceRate);
  fs::remove_all(dir);
  return 0;
}
