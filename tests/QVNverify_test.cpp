// Black-box tests of the verify tool QVNverify, run directly on simulated
// drives (their device files) with discs made by the real genisoimage: what
// it finds, what it prints, and what it refuses to open, also as an
// unprivileged user through a set-user-id root copy.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "tests/DaemonHarness.h"
#include "tests/IsoImage.h"

namespace {

namespace fs = std::filesystem;

struct ToolRun {
  int status = -1;
  std::string out;
};

class QVNverifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/qvnverify-test-XXXXXX";
    dir_ = mkdtemp(name);
    chmod(dir_.c_str(), 0755);
    fs::create_directories(dir_ + "/src/sub");
    DaemonHarness::writeFile(dir_ + "/src/a.txt", "alpha\n");
    DaemonHarness::writeFile(dir_ + "/src/sub/b.txt", "beta\n");
    std::string big;
    for (int i = 0; i < 3 * 1024 * 1024; ++i) big += static_cast<char>(i * 7 % 251);
    DaemonHarness::writeFile(dir_ + "/src/big.bin", big);
    simdrive("add 0");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string sim() const { return dir_ + "/drives"; }
  std::string device() const { return sim() + "/dev/sr0"; }
  void simdrive(const std::string& arguments) {
    std::string command =
        DaemonHarness::binary("simdrive") + " --dir " + sim() + " " + arguments + " > /dev/null";
    ASSERT_EQ(system(command.c_str()), 0) << arguments;
  }
  // Makes an image of `source` with the server's image options and puts it
  // into the drive as a written disc.
  void writeDisc(const std::string& source, const std::string& extra = "") {
    std::string image = dir_ + "/disc.iso";
    iso::capture(
        "genisoimage -quiet -joliet -rational-rock -follow-links -full-iso9660-filenames " + extra +
        " -o '" + image + "' '" + source + "' 2>&1");
    simdrive("insert 0 CD-R closed --image " + image);
  }
  ToolRun verify(const std::string& arguments, const std::string& prefix = "") {
    ToolRun run;
    std::string command = prefix + "env REDodorudSimulation='" + sim() + "' " +
                          fs::absolute(DaemonHarness::binary("QVNverify")).string() + " " +
                          arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
    int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
  }

  std::string dir_;
};

TEST_F(QVNverifyTest, AGoodDiscVerifiesWithRisingMegabytes) {
  writeDisc(dir_ + "/src");
  ToolRun run = verify("'" + dir_ + "/src' " + device());
  EXPECT_EQ(run.status, 0) << run.out;
  // Whole megabytes, rising, and no other line.
  EXPECT_EQ(run.out, "1\n2\n3\n4\n") << run.out;
  // The image file itself compares by bytes.
  run = verify("'" + dir_ + "/disc.iso' " + device());
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out.find("error"), std::string::npos) << run.out;
  run = verify("maxSpeed=8 '" + dir_ + "/src' " + device());
  EXPECT_EQ(run.status, 0) << run.out;
}

TEST_F(QVNverifyTest, FindsEveryKindOfDifference) {
  writeDisc(dir_ + "/src");
  // The source changes after the write: one file more, one less, one longer,
  // one with the same size and one other byte, a directory turned file.
  DaemonHarness::writeFile(dir_ + "/src/new.txt", "not on the disc\n");
  fs::remove(dir_ + "/src/a.txt");
  DaemonHarness::writeFile(dir_ + "/src/sub/b.txt", "beta and more\n");
  std::string big = DaemonHarness::readFile(dir_ + "/src/big.bin");
  big[2000000] ^= 0x10;
  DaemonHarness::writeFile(dir_ + "/src/big.bin", big);
  ToolRun run = verify("'" + dir_ + "/src' " + device());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("error: missing /new.txt\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("error: extra /a.txt\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("error: size of /sub/b.txt differs: 5 bytes on the medium, 14 in the "
                         "source\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("error: /big.bin differs at byte 2000000\n"), std::string::npos)
      << run.out;
  size_t errors = 0;
  for (size_t at = 0; (at = run.out.find("error:", at)) != std::string::npos; ++at) ++errors;
  EXPECT_EQ(errors, 4u) << run.out;
  // Contents never reach the output.
  EXPECT_EQ(run.out.find("alpha"), std::string::npos);
  EXPECT_EQ(run.out.find("not on the disc"), std::string::npos);

  // An image compares block by block.
  std::string image = DaemonHarness::readFile(dir_ + "/disc.iso");
  image[100 * 2048 + 3] ^= 1;
  DaemonHarness::writeFile(dir_ + "/changed.iso", image);
  run = verify("'" + dir_ + "/changed.iso' " + device());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("error: block 100 differs from the source\n"), std::string::npos);
  EXPECT_EQ(run.out.find("error"), run.out.rfind("error")) << run.out;
}

TEST_F(QVNverifyTest, NamesDeepTreesAndLaterSessions) {
  // Rock Ridge names longer than Joliet's 64 characters, a name with a line
  // feed (printed escaped), and a tree deeper than the eight levels that
  // Rock Ridge relocates to rr_moved.
  std::string deep = dir_ + "/src/1/2/3/4/5/6/7/8/9/10";
  fs::create_directories(deep);
  DaemonHarness::writeFile(deep + "/leaf.txt", "deep\n");
  std::string longName(100, 'n');
  DaemonHarness::writeFile(dir_ + "/src/" + longName, "long\n");
  DaemonHarness::writeFile(dir_ + "/src/line\nfeed", "lf\n");
  writeDisc(dir_ + "/src");
  ToolRun run = verify("'" + dir_ + "/src' " + device());
  EXPECT_EQ(run.status, 0) << run.out;
  fs::remove(deep + "/leaf.txt");
  fs::remove(dir_ + "/src/line\nfeed");
  run = verify("'" + dir_ + "/src' " + device());
  EXPECT_NE(run.out.find("error: extra /1/2/3/4/5/6/7/8/9/10/leaf.txt\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("error: extra /line\\012feed\n"), std::string::npos) << run.out;

  // Without Rock Ridge the Joliet names are read; without either, the
  // plain ISO 9660 names, which hold upper case only.
  fs::remove_all(dir_ + "/src/1");
  fs::remove(dir_ + "/src/" + longName);
  DaemonHarness::writeFile(dir_ + "/src/Mixed Case.TXT", "mixed\n");
  for (const char* options : {"-joliet", "-full-iso9660-filenames"}) {
    iso::capture("genisoimage -quiet " + std::string(options) + " -o '" + dir_ + "/j.iso' '" +
                 dir_ + "/src'");
    simdrive("insert 0 CD-R closed --image " + dir_ + "/j.iso");
    run = verify("'" + dir_ + "/src' " + device());
    EXPECT_EQ(run.status, 0) << options << "\n" << run.out;
  }
}

TEST_F(QVNverifyTest, ASecondSessionIsVerifiedAgainstItsOwnFiles) {
  // Session 1 by the simulated cdrecord, session 2 made with -C and -M on
  // the disc as the server makes it: it also lists session 1's files, which
  // are no extra files of session 2.
  fs::create_directories(dir_ + "/two");
  DaemonHarness::writeFile(dir_ + "/two/second.txt", "second session\n");
  std::string cdrecord = DaemonHarness::binary("cdrecord-dummy");
  std::string env = "REDodorudSimulation='" + sim() + "' ";
  iso::capture("genisoimage -quiet -R -J -o '" + dir_ + "/one.iso' '" + dir_ + "/src'");
  simdrive("insert 0 CD-R");
  ASSERT_EQ(
      system((env + cdrecord + " dev=0,0,0 -multi -data '" + dir_ + "/one.iso' >/dev/null 2>&1")
                 .c_str()),
      0);
  std::string msinfo = iso::capture(env + cdrecord + " dev=0,0,0 -msinfo 2>/dev/null");
  while (!msinfo.empty() && msinfo.back() == '\n') msinfo.pop_back();
  ASSERT_NE(msinfo.find(','), std::string::npos) << msinfo;
  iso::capture("genisoimage -quiet -R -J -C " + msinfo + " -M '" + device() + "' -o '" + dir_ +
               "/two.iso' '" + dir_ + "/two'");
  ASSERT_EQ(
      system((env + cdrecord + " dev=0,0,0 -multi -data '" + dir_ + "/two.iso' >/dev/null 2>&1")
                 .c_str()),
      0);
  ToolRun run = verify("'" + dir_ + "/two' " + device());
  EXPECT_EQ(run.status, 0) << run.out;
  DaemonHarness::writeFile(dir_ + "/two/third.txt", "not written\n");
  run = verify("'" + dir_ + "/two' " + device());
  EXPECT_EQ(run.out, "error: missing /third.txt\n");
  // The header of each session.
  std::string first = msinfo.substr(msinfo.find(',') + 1);
  EXPECT_EQ(verify("-readISOHeader 0 " + device()).out.rfind("preparer ID = ", 0), 0u);
  EXPECT_EQ(verify("-readISOHeader " + first + " " + device()).status, 0);
}

TEST_F(QVNverifyTest, ReadsThePreparerAndRefusesWhatIsNoWriter) {
  writeDisc(dir_ + "/src", "-p 'Key: K1, REDodorud Pro 2.6.0'");
  ToolRun run = verify("-readISOHeader 0 " + device());
  EXPECT_EQ(run.out, "preparer ID = Key: K1, REDodorud Pro 2.6.0\n");
  EXPECT_EQ(run.status, 0);
  struct Case {
    std::string arguments;
    std::string message;
  } cases[] = {
      {"'" + dir_ + "/src' /etc/passwd", "error: /etc/passwd is not a writer's device\n"},
      {"'" + dir_ + "/src' /dev/null", "error: /dev/null is not a writer's device\n"},
      {"'" + dir_ + "/src' " + sim() + "/dev/../0/disc.img",
       "error: " + sim() + "/dev/../0/disc.img is not a writer's device\n"},
      {"-readISOHeader 0 " + dir_ + "/disc.iso",
       "error: " + dir_ + "/disc.iso is not a writer's device\n"},
      {"/dev/fd/0 /dev/sr9", "error: cannot open /dev/sr9: No such file or directory\n"},
      {"-readISOHeader x " + device(), "error: invalid start block x\n"},
      {"'" + dir_ + "/src'",
       "error: usage: QVNverify [maxSpeed=N] SOURCE DEVICE | QVNverify "
       "-readISOHeader START DEVICE\n"},
      {"maxSpeed=fast '" + dir_ + "/src' " + device(),
       "error: usage: QVNverify [maxSpeed=N] SOURCE DEVICE | QVNverify -readISOHeader START "
       "DEVICE\n"},
  };
  for (const Case& c : cases) {
    ToolRun refused = verify(c.arguments);
    EXPECT_EQ(refused.out, c.message) << c.arguments;
    EXPECT_EQ(refused.status, 2) << c.arguments;
  }
  // A blank disc: its device file dangles.
  simdrive("insert 0 CD-R");
  run = verify("'" + dir_ + "/src' " + device());
  EXPECT_EQ(run.out, "error: cannot open " + device() + ": No such file or directory\n");
}

// Installed set-user-id root, the tool must read sources (and simulated
// device files) with its caller's rights only.
TEST_F(QVNverifyTest, SetUserIdRootReadsOnlyWhatItsCallerMayRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a set-user-id root copy";
  std::string tool = dir_ + "/QVNverify";
  fs::copy_file(DaemonHarness::binary("QVNverify"), tool);
  ASSERT_EQ(chown(tool.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(tool.c_str(), 04755), 0);
  writeDisc(dir_ + "/src");
  for (const std::string& path :
       {sim(), sim() + "/dev", sim() + "/0", dir_ + "/src", dir_ + "/src/sub"})
    chmod(path.c_str(), 0755);
  chmod((sim() + "/0/disc.img").c_str(), 0644);
  for (const char* file : {"/src/a.txt", "/src/sub/b.txt", "/src/big.bin", "/disc.iso"})
    chmod((dir_ + file).c_str(), 0644);
  std::string asNobody =
      "ASAN_OPTIONS=detect_leaks=0 setpriv --reuid=65534 --regid=65534 "
      "--clear-groups env REDodorudSimulation='" +
      sim() + "' " + tool + " ";
  auto run = [&](const std::string& arguments) {
    ToolRun result;
    FILE* pipe = popen((asNobody + arguments + " 2>&1").c_str(), "r");
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  };
  // What the caller may read verifies.
  ToolRun ok = run("'" + dir_ + "/src' " + device());
  EXPECT_EQ(ok.status, 0) << ok.out;

  // A root-only source: not compared, not shown.
  DaemonHarness::writeFile(dir_ + "/secret.iso", DaemonHarness::readFile(dir_ + "/disc.iso"));
  chmod((dir_ + "/secret.iso").c_str(), 0600);
  ToolRun secret = run("'" + dir_ + "/secret.iso' " + device());
  EXPECT_EQ(secret.out, "error: cannot open " + dir_ + "/secret.iso: Permission denied\n");
  EXPECT_EQ(secret.status, 2);
  // A root-only file inside the source tree.
  chmod((dir_ + "/src/a.txt").c_str(), 0600);
  secret = run("'" + dir_ + "/src' " + device());
  EXPECT_NE(secret.out.find("error: cannot open /a.txt: Permission denied\n"), std::string::npos)
      << secret.out;
  EXPECT_EQ(secret.status, 1);
  // A simulated device file that leads to a root-only file.
  fs::create_directories(dir_ + "/fake/dev");
  chmod((dir_ + "/fake").c_str(), 0755);
  chmod((dir_ + "/fake/dev").c_str(), 0755);
  fs::create_symlink(dir_ + "/secret.iso", dir_ + "/fake/dev/sr0");
  ToolRun fake = run("'" + dir_ + "/disc.iso' " + dir_ + "/fake/dev/sr0");
  EXPECT_EQ(fake.out, "error: " + dir_ + "/fake/dev/sr0 is not a writer's device\n");
  std::string asNobodyFake = asNobody;
  asNobody.replace(asNobody.find(sim()), sim().size(), dir_ + "/fake");
  fake = run("'" + dir_ + "/disc.iso' " + dir_ + "/fake/dev/sr0");
  EXPECT_EQ(fake.out, "error: cannot open " + dir_ + "/fake/dev/sr0: Permission denied\n");
  asNobody = asNobodyFake;
  // The header read likewise.
  fake = run("-readISOHeader 0 /etc/shadow");
  EXPECT_EQ(fake.out, "error: /etc/shadow is not a writer's device\n");
}

}  // namespace
