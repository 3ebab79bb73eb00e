// Runs the built growisofs-dummy and dvd+rw-format-dummy on a temporary
// drive directory: their command lines, the lines the server relies on,
// and the disc images they leave.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/TempDir.h"
#include "sim/GrowisofsArgs.h"
#include "sim/TestToolRun.h"

namespace {

namespace fs = std::filesystem;

TEST(GrowisofsArgs, CommandLines) {
  struct Case {
    std::vector<std::string> argv;
    char mode;
    std::string device, source, error;
    // The words that remain for the image program once growisofs has taken its own. In the third
    // row -use-the-force-luke, -dry-run and -speed=4 are gone, while -dvd-video stays and keeps
    // its place before "-R .".
    std::vector<std::string> image;
  } cases[] = {
      {{"growisofs", "-M", "/dev/sr0", "-R", "."}, 'M', "/dev/sr0", "", "", {"-R", "."}},
      {{"growisofs", "-Z/dev/sr0=/tmp/a.iso"}, 'Z', "/dev/sr0", "/tmp/a.iso", "", {}},
      {{"growisofs", "-Z", "/dev/sr1", "-use-the-force-luke", "-dvd-video", "-dry-run", "-speed=4",
        "-R", "."},
       'Z',
       "/dev/sr1",
       "",
       "",
       {"-dvd-video", "-R", "."}},
      {{"growisofs", "-R", "."},
       0,
       "",
       "",
       "growisofs: previous \"session\" device is not specified, do use -M or -Z option",
       {"-R", "."}},
      {{"growisofs", "-Z", "/dev/sr0"},
       'Z',
       "/dev/sr0",
       "",
       "growisofs: no genisoimage options specified, aborting...",
       {}},
      {{"growisofs", "-Z", "/dev/sr0=/a.iso", "-R"},
       'Z',
       "/dev/sr0",
       "/a.iso",
       "growisofs: no genisoimage options are permitted with =, aborting...",
       {"-R"}},
      {{"growisofs", "-Z", "/dev/sr0", "-o", "x.iso", "."},
       'Z',
       "/dev/sr0",
       "",
       "growisofs: -o[utput] option is not permitted.",
       {}},
      {{"growisofs", "-Z", "/dev/sr0", "-use-the-force-luke=spare:none", "."},
       'Z',
       "/dev/sr0",
       "",
       "",
       {"."}},
      {{"growisofs", "-speed=0", "-Z", "/dev/sr0", "."},
       0,
       "",
       "",
       "-speed=0: insane speed factor.",
       {}},
  };
  for (const Case& c : cases) {
    sim::GrowisofsArgs a = sim::GrowisofsArgs::parse(c.argv);
    std::string line;
    for (const std::string& w : c.argv) line += w + " ";
    EXPECT_EQ(a.error, c.error) << line;
    // A row that expects an error ends here, so the mode, device and image words it lists are not
    // compared.
    if (!c.error.empty()) continue;
    EXPECT_EQ(a.mode, c.mode) << line;
    EXPECT_EQ(a.device, c.device) << line;
    EXPECT_EQ(a.source, c.source) << line;
    EXPECT_EQ(a.imageArgs, c.image) << line;
  }
  // The switches have no column in the table and are checked here. The word "tty" sets force but
  // must leave spareNone alone.
  sim::GrowisofsArgs all = sim::GrowisofsArgs::parse(
      {"growisofs", "-Z", "/dev/sr1", "-use-the-force-luke=tty", "-dry-run", "-speed=4", "."});
  EXPECT_TRUE(all.force);
  EXPECT_TRUE(all.dryRun);
  EXPECT_DOUBLE_EQ(all.speed, 4);
  EXPECT_FALSE(all.spareNone);
  // Leaving the spare areas out is no force: a written BD-R still refuses -Z.
  sim::GrowisofsArgs spare = sim::GrowisofsArgs::parse(
      {"growisofs", "-Z", "/dev/sr1", "-use-the-force-luke=spare:none", "."});
  EXPECT_TRUE(spare.spareNone);
  EXPECT_FALSE(spare.force);
  // The value is a comma-separated list, and each word in it takes effect.
  sim::GrowisofsArgs both = sim::GrowisofsArgs::parse(
      {"growisofs", "-Z", "/dev/sr1", "-use-the-force-luke=tty,spare:none", "."});
  EXPECT_TRUE(both.spareNone && both.force);
}

using simtest::binDir;

// What a finished command left: its output with both streams mixed, and its exit code. The status
// stays -1 when the command was ended by a signal.
struct Result {
  std::string output;
  int status = -1;
  bool has(const std::string& text) const { return output.find(text) != std::string::npos; }
};

// Gives each test its own drive directory with one drive, number 0. A test changes the drive
// through simdrive, runs a tool with run(), then judges its output, the drive's state file and the
// disc image behind device().
class GrowisofsDummy : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be absolute, because run() changes directory before it starts the tool.
    bin_ = fs::absolute(binDir()).string();
    // Has to come before the first simdrive call: the tools started by system() and popen()
    // inherit the environment as it is at that moment.
    setenv("REDodorudSimulation", (dir_ + "/drives").c_str(), 1);
    simdrive("add 0 --media CD-R,CD-RW,DVD-R,DVD-RW,DVD+R,DVD+RW");
  }
  void TearDown() override { unsetenv("REDodorudSimulation"); }
  // A failed ASSERT returns from this helper only. The test is marked as failed, but its body goes
  // on with the drive unchanged.
  void simdrive(const std::string& args) {
    ASSERT_EQ(system((bin_ + "/simdrive " + args + " >/dev/null").c_str()), 0) << args;
  }
  // Runs a tool by the shell in `cwd` (test code only).
  Result run(const std::string& command, const std::string& cwd = "/") {
    Result r;
    // The "&&" keeps the tool from running in the wrong directory when cd fails. The directory
    // stands in single quotes, so it must not contain one itself.
    FILE* pipe = popen(("cd '" + cwd + "' && " + bin_ + "/" + command + " 2>&1").c_str(), "r");
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.output.append(buffer, n);
    // pclose() gives a wait status, not the exit code. An exit code has 8 bits, so an expected 128
    // | 5 arrives as 133.
    int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }
  // Makes a directory holding one file and returns its path for use as the working directory, so
  // that "." on the command line names it. Calling it again with the same names only rewrites the
  // file.
  std::string tree(const std::string& name, const std::string& file) {
    std::string path = dir_ + "/" + name;
    fs::create_directories(path);
    std::ofstream(path + "/" + file) << file << "\n";
    return path;
  }
  // SimDrive::save() makes this name a link to ../0/disc.img. fs::exists() follows links, so it is
  // false whenever the image is absent, even if the link is there.
  std::string device() const { return dir_ + "/drives/dev/sr0"; }
  // Lists the files in the image by their Rock Ridge names. The exit code is ignored, but
  // isoinfo's error text is part of the result and so shows up in a failed check.
  std::string isoFiles(const std::string& extra = "") {
    Result r;
    FILE* pipe = popen(("isoinfo -R -f -i '" + device() + "' " + extra + " 2>&1").c_str(), "r");
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.output.append(buffer, n);
    pclose(pipe);
    return r.output;
  }
  std::string state() {
    std::ifstream in(dir_ + "/drives/0/state");
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // Must stay before dir_, which is initialised from it; members are built in the order they are
  // declared.
  TempDir temp_{"growisofs_dummy_test"};
  std::string dir_ = temp_.path(), bin_;
};

// Takes each medium through the same life: -M refused while blank, -Z for the first session, -M
// for the second, then -Z once more. Rewritable discs grow inside their one track, write-once
// discs gain a second track.
TEST_F(GrowisofsDummy, SessionsOnEachDvdType) {
  for (const char* medium : {"DVD-R", "DVD-RW", "DVD+R", "DVD+RW"}) {
    SCOPED_TRACE(medium);
    simdrive(std::string("insert 0 ") + medium);
    Result blank = run("growisofs-dummy -M /dev/sr0 -R .", tree("a", "one.txt"));
    EXPECT_EQ(blank.status, 128 | 5);
    EXPECT_TRUE(blank.has("    you most likely want to use -Z option.\n")) << blank.output;

    Result first = run("growisofs-dummy -Z /dev/sr0 -R .", tree("a", "one.txt"));
    ASSERT_EQ(first.status, 0) << first.output;
    EXPECT_TRUE(first.has("Executing 'genisoimage -R . | builtin_dd of=/dev/sr0 obs=32k seek=0'"))
        << first.output;
    EXPECT_TRUE(first.has("/dev/sr0: reloading tray\n"));
    // Names the drive by the path of its device file instead of /dev/sr0, so both spellings are
    // used on the same disc.
    Result second = run("growisofs-dummy -M " + device() + " -R .", tree("b", "two.txt"));
    ASSERT_EQ(second.status, 0) << second.output;
    long a = -1, b = -1;
    size_t at = second.output.find("Executing 'genisoimage -C ");
    ASSERT_NE(at, std::string::npos) << second.output;
    // Both numbers must be read: b is where the new session starts and is needed below to find it.
    // Being a multiple of 16 blocks of 2048 bytes puts it on a 32768-byte boundary.
    ASSERT_EQ(sscanf(second.output.c_str() + at, "Executing 'genisoimage -C %ld,%ld", &a, &b), 2);
    EXPECT_EQ(b % 16, 0) << "a 32 KB boundary";
    bool grown = std::string(medium).find("RW") != std::string::npos;
    EXPECT_EQ(a, grown ? 16 : 0);
    // On a rewritable disc the listing from the start of the image must already show both files.
    // On a write-once disc isoinfo has to be pointed at the second session, whose directory also
    // includes the first one's file.
    std::string files = isoFiles(grown ? "" : "-T " + std::to_string(b));
    EXPECT_NE(files.find("/one.txt"), std::string::npos) << files;
    EXPECT_NE(files.find("/two.txt"), std::string::npos) << files;
    EXPECT_NE(state().find(grown ? "tracks=1" : "tracks=2"), std::string::npos) << state();
    // A write-once disc cannot start again.
    Result again = run("growisofs-dummy -Z /dev/sr0 -R .", tree("a", "one.txt"));
    EXPECT_EQ(again.status == 0, grown) << again.output;
  }
}

// The steps build on each other on drive 0. The DVD+RW inserted here has to survive the eject and
// load, since the later writes use it without a new insert.
TEST_F(GrowisofsDummy, RefusalsDryRunAndBlank) {
  simdrive("insert 0 CD-R");
  Result cd = run("growisofs-dummy -Z /dev/sr0 -R .", tree("a", "one.txt"));
  EXPECT_TRUE(cd.has(":-( /dev/sr0: media is not recognized as recordable DVD: 9")) << cd.output;
  simdrive("insert 0 DVD+RW");
  simdrive("eject 0");
  Result open = run("growisofs-dummy -Z /dev/sr0 -R .", tree("a", "one.txt"));
  EXPECT_TRUE(open.has(":-( unable to open64(\"/dev/sr0\",O_RDWR): No medium found"))
      << open.output;
  simdrive("load 0");
  EXPECT_TRUE(run("growisofs-dummy -Z /dev/sr9 -R .").has(":-( unable to open64(\"/dev/sr9\""));

  Result dry = run("growisofs-dummy -Z /dev/sr0 -dry-run -R .", tree("a", "one.txt"));
  EXPECT_EQ(dry.status, 0);
  EXPECT_TRUE(dry.has("Executing 'genisoimage -R . |"));
  // The dry run prints the command it would execute and succeeds, yet leaves no image behind.
  EXPECT_FALSE(fs::exists(device())) << "nothing written";

  ASSERT_EQ(run("growisofs-dummy -Z /dev/sr0 -R .", tree("a", "one.txt")).status, 0);
  // Armed for one use only. The disc needs a session first, because -M on a blank disc is refused
  // for a different reason.
  simdrive("fault 0 may-not-fit 1");
  Result full = run("growisofs-dummy -M /dev/sr0 -R .", tree("b", "two.txt"));
  EXPECT_EQ(full.status, 128 | 28);
  EXPECT_TRUE(full.has("blocks are free,")) << full.output;
  // The disc holds a session at this point, so the checks below show that writing zeros over it
  // leaves a blank disc without tracks.
  Result zeros = run("growisofs-dummy -Z /dev/sr0=/dev/zero -use-the-force-luke");
  EXPECT_EQ(zeros.status, 0) << zeros.output;
  EXPECT_TRUE(zeros.has("(100.0%)")) << zeros.output;
  EXPECT_NE(state().find("disc=blank"), std::string::npos);
  EXPECT_NE(state().find("tracks=0"), std::string::npos);
}

TEST_F(GrowisofsDummy, FormatRedrawsItsProgress) {
  simdrive("insert 0 DVD+RW");
  Result format = run("dvd+rw-format-dummy /dev/sr0");
  EXPECT_EQ(format.status, 0);
  EXPECT_TRUE(format.has("* 4.7GB DVD+RW media detected.\n")) << format.output;
  // Each backspace run is as long as the number it wipes: four for "0.0%" and "5.0%", five once
  // the numbers have two digits before the point.
  EXPECT_TRUE(format.has("* formatting 0.0%\b\b\b\b5.0%\b\b\b\b10.0%")) << format.output;
  EXPECT_TRUE(format.has("\b\b\b\b\b100.0%\n")) << format.output;

  ASSERT_EQ(run("growisofs-dummy -Z /dev/sr0 -R .", tree("a", "one.txt")).status, 0);
  // Without -force a disc in use is reported and its image kept; with it the image goes.
  Result used = run("dvd+rw-format-dummy /dev/sr0");
  EXPECT_TRUE(used.has("- media is already formatted")) << used.output;
  EXPECT_TRUE(fs::exists(device())) << "left alone";
  EXPECT_EQ(run("dvd+rw-format-dummy -force /dev/sr0").status, 0);
  EXPECT_FALSE(fs::exists(device())) << "erased";

  simdrive("insert 0 DVD+R");
  Result once = run("dvd+rw-format-dummy /dev/sr0");
  EXPECT_NE(once.status, 0);
  // The two escaped bytes are the plus-minus sign in UTF-8. The second escape ends before "R",
  // which is not a hexadecimal digit.
  EXPECT_TRUE(once.has("mounted media doesn't appear to be DVD\xC2\xB1RW")) << once.output;
}

}  // namespace
