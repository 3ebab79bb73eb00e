// What is checked before a byte of a project travels: lumbrin's walk of the
// project (every problem listed, nothing sent), its comparison of the
// options with the server's feature summary, the size against the medium
// type (lumbrin from its own sum, the server from the image tool before it
// reserves a writer), and the blank job's refusal of a medium that is not
// rewritable.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "tests/DaemonHarness.h"
#include "tests/IsoImage.h"

namespace {

namespace fs = std::filesystem;

struct LumbrinResult {
  int status = -1;
  std::string out, err;
};

// Runs build/bin/lumbrin with its output in files. `asNobody`: as user and
// group 65534 when the test runs as root (root reads every file, so an
// unreadable file needs another user).
LumbrinResult lumbrin(const std::vector<std::string>& args, const std::string& dir,
                      bool asNobody = false) {
  std::string program = DaemonHarness::binary("lumbrin");
  if (program[0] != '/') program = fs::absolute(program).string();
  std::string out = dir + "/lumbrin.out", err = dir + "/lumbrin.err";
  pid_t pid = fork();
  if (pid == 0) {
    int none = open("/dev/null", O_RDONLY);
    dup2(none, 0);
    dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    if (asNobody && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      _exit(126);
    for (const char* name : {"LUMBRIN_SERVER", "LUMBRIN_USER", "LUMBRIN_PASSWORD"}) unsetenv(name);
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // A hung lumbrin is killed, so the test fails instead of hanging.
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (!ended.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) kill(pid, SIGKILL);
  });
  int status = 0;
  waitpid(pid, &status, 0);
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  ended.notify_one();
  watchdog.join();
  LumbrinResult r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = DaemonHarness::readFile(out);
  r.err = DaemonHarness::readFile(err);
  return r;
}

class BeforeUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/lumbrin-checks-XXXXXX";
    root_ = mkdtemp(name);
    chmod(root_.c_str(), 0755);  // the walk may run as another user
    daemon_.set("ejectOnReservation", "off");
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string file(const std::string& relative, const std::string& bytes, mode_t mode = 0644) {
    std::string path = root_ + "/" + relative;
    fs::create_directories(fs::path(path).parent_path());
    for (fs::path p = fs::path(path).parent_path(); p.string().size() > root_.size();
         p = p.parent_path())
      chmod(p.c_str(), 0755);
    DaemonHarness::writeFile(path, bytes);
    chmod(path.c_str(), mode);
    return path;
  }
  std::vector<std::string> here(std::vector<std::string> args) {
    args.insert(args.begin(), {"--server", "127.0.0.1:" + std::to_string(daemon_.port())});
    return args;
  }
  // Nothing of a project reached the server: no session was opened.
  void expectNothingSent() {
    std::string log = daemon_.log();
    EXPECT_EQ(log.find("command: <newSession"), std::string::npos) << log;
    EXPECT_EQ(log.find("putFile"), std::string::npos);
  }

  std::string root_;
  DaemonHarness daemon_;
};

TEST_F(BeforeUpload, EveryProblemOfTheProjectIsListedAndNothingIsSent) {
  daemon_.start();
  file("project/a.txt", "a\n");
  file("project/sub/b.txt", "b\n");
  std::string secret = file("project/sub/secret.txt", "no\n", 0000);
  std::string dangling = root_ + "/project/gone";
  ASSERT_EQ(symlink("/nonexistent/target", dangling.c_str()), 0);
  // A link to a directory is followed, as always.
  file("elsewhere/c.txt", "c\n");
  ASSERT_EQ(symlink((root_ + "/elsewhere").c_str(), (root_ + "/project/linked").c_str()), 0);

  LumbrinResult refused = lumbrin(here({"burn", root_ + "/project"}), root_, true);
  EXPECT_EQ(refused.status, 4) << refused.err;
  EXPECT_NE(refused.err.find("nothing was sent: the project holds 3 readable files (6 bytes) and 2 "
                             "problems:"),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("\n  " + secret + ": cannot be read: Permission denied"),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("\n  " + dangling + ": a dangling link to /nonexistent/target"),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("--skip-unreadable"), std::string::npos);
  expectNothingSent();

  LumbrinResult skipped =
      lumbrin(here({"burn", "--skip-unreadable", root_ + "/project"}), root_, true);
  ASSERT_EQ(skipped.status, 0) << skipped.out << skipped.err;
  EXPECT_NE(skipped.out.find("Left out (--skip-unreadable): " + secret + ": cannot be read"),
            std::string::npos)
      << skipped.out;
  EXPECT_NE(skipped.out.find("Left out (--skip-unreadable): " + dangling), std::string::npos);
  std::string disc = daemon_.path("drives/0/disc.img");
  std::string files = iso::files(disc);
  EXPECT_EQ(iso::file(disc, "/sub/b.txt"), "b\n");
  EXPECT_EQ(iso::file(disc, "/linked/c.txt"), "c\n");
  EXPECT_EQ(files.find("secret"), std::string::npos) << files;
  EXPECT_EQ(files.find("gone"), std::string::npos) << files;
}

// An option the server cannot do is refused at once, naming the option and
// what the server offers; a type of track no server decodes stops the walk.
TEST_F(BeforeUpload, AnOptionTheServerCannotDoIsRefusedBeforeTheUpload) {
  daemon_.set("verify", "off");
  daemon_.set("audioCDSupport", "off");
  daemon_.set("writeProtection", "off");
  daemon_.set("maxCopies", "3");
  daemon_.start();
  std::string project = root_ + "/project";
  file("project/a.txt", "a\n");
  file("song.wav", std::string(1000, 'x'));
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"burn", "--verify", project},
       "lumbrin: --verify: this server does not verify media (it offers: media CD-R CD-RW; up to "
       "3 copies)\n"},
      {{"burn", "--medium", "DVD+R", project},
       "lumbrin: --medium DVD+R: this server does not write DVD+R (it offers: media CD-R CD-RW; "
       "up to 3 copies)\n"},
      {{"burn", "--audio", root_ + "/song.wav"},
       "lumbrin: --audio: this server does not write audio CDs (it offers: media CD-R CD-RW; up "
       "to 3 copies)\n"},
  };
  for (const Case& c : cases) {
    LumbrinResult r = lumbrin(here(c.args), root_);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, c.message);
  }
  LumbrinResult flac =
      lumbrin(here({"burn", "--audio", file("x.flac", "f"), root_ + "/missing.mp3"}), root_);
  EXPECT_EQ(flac.status, 4);
  EXPECT_NE(flac.err.find(root_ + "/x.flac: not an audio track (.wav, .mp3 or .ogg)"),
            std::string::npos)
      << flac.err;
  EXPECT_NE(flac.err.find(root_ + "/missing.mp3: No such file or directory"), std::string::npos)
      << flac.err;
  expectNothingSent();
}

// 800 MB on a CD: lumbrin refuses from its own sum; the server, asked over
// the protocol, refuses before it reserves a writer. The files are sparse:
// nothing of their size is written to disk or sent.
TEST_F(BeforeUpload, AProjectLargerThanAnyMediumOfItsTypeIsRefusedBeforeTheReservation) {
  daemon_.start();
  std::string big = file("project/big.bin", "");
  ASSERT_EQ(truncate(big.c_str(), 800LL << 20), 0);
  LumbrinResult r = lumbrin(here({"burn", root_ + "/project"}), root_);
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err,
            "lumbrin: the project needs 800 MB, more than fits on a CD (at most 702 MB); nothing "
            "was sent\n");
  expectNothingSent();

  // The server's own check: the file is linked from the export directory.
  std::string exported = daemon_.path("export/big.bin");
  DaemonHarness::writeFile(exported, "");
  ASSERT_EQ(truncate(exported.c_str(), 800LL << 20), 0);
  ProtocolClient client(daemon_.port());
  ASSERT_EQ(client.greeting().final, "OK connected");
  ASSERT_EQ(client.command("setProtocol 4").final, "OK ");
  ASSERT_EQ(client.command("newSession").final, "OK ");
  ASSERT_EQ(client.command("linkFile big.bin big.bin").final, "OK file linked");
  Reply burn = client.command("burnSession");
  EXPECT_EQ(burn.final, "ERR the project needs 801 MB, more than fits on a CD (at most 702 MB)");
  EXPECT_FALSE(burn.has("HINT writer reserved"));
  EXPECT_EQ(daemon_.log().find("writer reserved - waiting for CD"), std::string::npos);
  // The writer is still free for the next job.
  ASSERT_EQ(client.command("newSession").final, "OK ");
  client.sendRaw("putFile a.txt 2 644 1300000000\na\n");
  ASSERT_EQ(client.readReply().final, "OK file stored");
  EXPECT_EQ(client.command("burnSession").final, "OK cdrecord success") << daemon_.log();
}

// A disc too small for the project: the write's "may not fit" names what is
// needed and what the medium in the writer has free.
TEST_F(BeforeUpload, MayNotFitSaysWhatIsNeededAndWhatIsFree) {
  daemon_.simdrive("insert 0 CD-R --blocks 2000");
  daemon_.start();
  ProtocolClient client(daemon_.port());
  ASSERT_EQ(client.greeting().final, "OK connected");
  ASSERT_EQ(client.command("setProtocol 4").final, "OK ");
  ASSERT_EQ(client.command("newSession").final, "OK ");
  std::string data(6 << 20, 'd');
  client.sendRaw("putFile d.bin " + std::to_string(data.size()) + " 644 1300000000\n" + data);
  ASSERT_EQ(client.readReply().final, "OK file stored");
  Reply burn = client.command("burnSession");
  EXPECT_EQ(
      burn.final.rfind("ERR may not fit: the project needs 7 MB, the medium in writer 1 has ", 0),
      0u)
      << burn.final;
  EXPECT_NE(burn.final.find(" MB free"), std::string::npos) << burn.final;
}

TEST_F(BeforeUpload, BlankingACdRSaysItIsNotRewritableAndClosesTheTray) {
  daemon_.start();
  LumbrinResult r = lumbrin(here({"blank", "fast"}), root_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "lumbrin: the medium in writer 1 is not rewritable (only CD-RW media can be "
            "blanked)\n");
  std::string state = DaemonHarness::readFile(daemon_.path("drives/0/state"));
  EXPECT_NE(state.find("tray=closed"), std::string::npos) << state;
  EXPECT_NE(state.find("medium=CD-R\n"), std::string::npos) << state;
}

}  // namespace
