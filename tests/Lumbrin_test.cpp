// lumbrin against the real daemon on simulated writers: what a user sees
// (exit status, standard output and error) and what ends up on the discs.
// Every failure must give one clear message and a non-zero exit, never a
// hang: each run of lumbrin is bounded in time and killed when it overruns.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/DaemonHarness.h"
#include "tests/IsoImage.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// One run of build/bin/lumbrin, without a shell. `onLine` sees each line of
// its standard output as it comes, with the child's pid (tests stop it,
// signal it, or change the world in between).
struct LumbrinRun {
  int status = -1;  // exit status, or 128 + signal
  bool timedOut = false;
  std::string out, err;
};

using LineWatcher = std::function<void(const std::string& line, pid_t pid)>;

LumbrinRun lumbrin(const std::vector<std::string>& args, const LineWatcher& onLine = {},
                   int timeoutMillis = 60000) {
  LumbrinRun result;
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return result;
  std::string program = DaemonHarness::binary("lumbrin");
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  pid_t pid = fork();
  if (pid == 0) {
    int none = open("/dev/null", O_RDONLY);
    dup2(none, 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    for (const char* name : {"LUMBRIN_SERVER", "LUMBRIN_USER", "LUMBRIN_PASSWORD"}) unsetenv(name);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
  std::string pending;
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd p[2] = {{outOpen ? outPipe[0] : -1, POLLIN, 0}, {errOpen ? errPipe[0] : -1, POLLIN, 0}};
    if (poll(p, 2, static_cast<int>(left.count())) <= 0) continue;
    char chunk[8192];
    if (p[0].revents != 0) {
      ssize_t n = read(outPipe[0], chunk, sizeof chunk);
      if (n <= 0) {
        outOpen = false;
      } else {
        result.out.append(chunk, n);
        pending.append(chunk, n);
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
          std::string line = pending.substr(0, end);
          pending.erase(0, end + 1);
          if (onLine) onLine(line, pid);
        }
      }
    }
    if (p[1].revents != 0) {
      ssize_t n = read(errPipe[0], chunk, sizeof chunk);
      if (n <= 0)
        errOpen = false;
      else
        result.err.append(chunk, n);
    }
  }
  close(outPipe[0]);
  close(errPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// A failure as the user must see it: the given exit status, and exactly one
// line on standard error, "lumbrin: " and a text holding `expected`.
void expectOneMessage(const LumbrinRun& r, int status, const std::string& expected) {
  EXPECT_FALSE(r.timedOut) << "lumbrin hung\nstdout:\n" << r.out << "\nstderr:\n" << r.err;
  EXPECT_EQ(r.status, status) << r.err;
  std::vector<std::string> messages = lines(r.err);
  ASSERT_EQ(messages.size(), 1u) << r.err;
  EXPECT_EQ(messages[0].rfind("lumbrin: ", 0), 0u) << messages[0];
  EXPECT_NE(messages[0].find(expected), std::string::npos) << messages[0];
}

// A local project tree with chosen modes and times.
class Project {
 public:
  Project() {
    char name[] = "/tmp/lumbrin-project-XXXXXX";
    root_ = mkdtemp(name);
  }
  ~Project() { fs::remove_all(root_); }
  std::string file(const std::string& relative, const std::string& bytes, mode_t mode = 0644,
                   time_t mtime = 1100000000) {
    std::string path = root_ + "/" + relative;
    fs::create_directories(fs::path(path).parent_path());
    DaemonHarness::writeFile(path, bytes);
    chmod(path.c_str(), mode);
    utimbuf times = {mtime, mtime};
    utime(path.c_str(), &times);
    return path;
  }
  std::string path(const std::string& relative = "") const {
    return relative.empty() ? root_ : root_ + "/" + relative;
  }

 private:
  std::string root_;
};

class LumbrinTest : public ::testing::Test {
 protected:
  void SetUp() override { daemon_.set("ejectOnReservation", "off"); }
  std::string server() const { return "127.0.0.1:" + std::to_string(daemon_.port()); }
  // lumbrin --server <ours> ARGS...
  LumbrinRun lumbrinHere(std::vector<std::string> args, const LineWatcher& onLine = {},
                         int timeoutMillis = 60000) {
    args.insert(args.begin(), {"--server", server()});
    return lumbrin(args, onLine, timeoutMillis);
  }
  std::string disc(int drive = 0) const {
    return daemon_.path("drives/" + std::to_string(drive) + "/disc.img");
  }
  std::string driveState(int drive = 0) const {
    return DaemonHarness::readFile(daemon_.path("drives/" + std::to_string(drive) + "/state"));
  }

  DaemonHarness daemon_;
  Project project_;
};

TEST_F(LumbrinTest, DataProjectInTwoCopies) {
  daemon_.set("useUTF8", "on");
  daemon_.start();
  project_.file("docs/a b.txt", "with a blank\n");
  project_.file("docs/deep er/caf\xC3\xA9.txt", "non-ASCII name\n");
  project_.file("run.sh", "#!/bin/sh\n", 0750, 1200000000);
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  project_.file("big.bin", big);

  // The second copy's reservation comes after the first copy is written:
  // keep that disc, then put a fresh blank medium in. Not at once: right
  // after the reservation the server asks the drive (cdrecord -inq), and the
  // simulated cdrecord writes back the drive state it read, so an insert in
  // that moment would be lost. Its next look comes seconds later.
  std::string firstCopy = daemon_.path("copy1.img");
  int reservations = 0;
  LumbrinRun r =
      lumbrinHere({"burn", "--copies", "2", "--volume-id", "Two Copies", project_.path()},
                  [&](const std::string& line, pid_t) {
                    if (line.find("Writer reserved") == std::string::npos) return;
                    if (++reservations == 2) {
                      fs::copy_file(disc(), firstCopy);
                      std::this_thread::sleep_for(std::chrono::seconds(1));
                      daemon_.simdrive("insert 0 CD-R");
                    }
                  });
  ASSERT_EQ(r.status, 0) << r.out << r.err << daemon_.log();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(reservations, 2) << r.out;
  EXPECT_NE(r.out.find("Uploading 4 files"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Copy 2/2: Writing: 100%"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(">>> "), std::string::npos) << "the insert request is shown\n" << r.out;
  EXPECT_EQ(lines(r.out).back(), "Done: 2 media written (cdrecord success)");

  for (const std::string& image : {firstCopy, disc()}) {
    SCOPED_TRACE(image);
    std::string files = iso::files(image);
    EXPECT_NE(files.find("/docs/a b.txt"), std::string::npos) << files;
    EXPECT_NE(files.find("/docs/deep er/caf\xC3\xA9.txt"), std::string::npos) << files;
    EXPECT_EQ(iso::file(image, "/docs/a b.txt"), "with a blank\n");
    EXPECT_EQ(iso::file(image, "/docs/deep er/caf\xC3\xA9.txt"), "non-ASCII name\n");
    EXPECT_TRUE(iso::file(image, "/big.bin") == big) << "big.bin differs";
    std::string listing = iso::listing(image);
    // Modes and times as they were here. The server writes rational Rock
    // Ridge (everything readable, nothing writable), so 0750 shows as
    // r-xr-xr-x and 0644 as r--r--r--; 1200000000 is Jan 10 2008.
    auto entry = [&](const std::string& name) {
      size_t at = listing.find(" " + name);
      if (at == std::string::npos) return std::string("(missing " + name + ")");
      size_t begin = listing.rfind('\n', at);
      return listing.substr(begin + 1, at - begin);
    };
    EXPECT_EQ(entry("run.sh").rfind("-r-xr-xr-x", 0), 0u) << entry("run.sh");
    EXPECT_NE(entry("run.sh").find("Jan 10 2008"), std::string::npos) << entry("run.sh");
    EXPECT_EQ(entry("big.bin").rfind("-r--r--r--", 0), 0u) << entry("big.bin");
    EXPECT_NE(entry("big.bin").find("Nov  9 2004"), std::string::npos) << entry("big.bin");
    EXPECT_NE(iso::header(image).find("Volume id: Two Copies"), std::string::npos)
        << iso::header(image);
  }
}

// A kept session of eight files: listed with its counts, then deleted by
// its owner with --delete.
TEST_F(LumbrinTest, SessionsAreListedAndDeleted) {
  daemon_.installFakeMail();
  DaemonHarness::writeFile(daemon_.path("etc/accounts"), "");
  daemon_.start();
  {
    ProtocolClient client(daemon_.port());
    client.greeting();
    ASSERT_EQ(client.command("newAccount ann ann@example.org").final, "OK added");
  }
  std::string passwordFile = daemon_.path("ann.password");
  DaemonHarness::writeFile(passwordFile, daemon_.mailedPassword() + "\n");
  for (const char* name : {"a", "b", "c", "d/e", "d/f", "d/g/h", "empty"})
    project_.file(name, std::string(name) == "empty" ? "" : "x\n");
  project_.file("big.bin", std::string(3 << 20, 'b'));  // goes in pieces
  std::vector<std::string> login = {"--user", "ann", "--password-file", passwordFile};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), login.begin(), login.end());
    return args;
  };
  LumbrinRun burnt = lumbrinHere(with({"burn", "--session", "keep", project_.path()}));
  ASSERT_EQ(burnt.status, 0) << burnt.out << burnt.err << daemon_.log();
  LumbrinRun listed = lumbrinHere(with({"sessions"}));
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("keep"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("files: 8      tracks: 1"), std::string::npos) << listed.out;

  LumbrinRun deleted = lumbrinHere(with({"sessions", "--delete", "keep"}));
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "Session keep deleted.\n");
  EXPECT_EQ(lumbrinHere(with({"sessions"})).out, "(no sessions)\n");
  expectOneMessage(lumbrinHere(with({"sessions", "--delete", "keep"})), 1,
                   "--delete keep: no session keep");
}

TEST_F(LumbrinTest, VerifiedBurnAndACorruptDisc) {
  daemon_.start();
  std::string big(3 * 1024 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 11 % 241);
  project_.file("big.bin", big);
  project_.file("notes.txt", "notes\n");
  LumbrinRun r = lumbrinHere({"burn", "--verify", project_.path()});
  ASSERT_EQ(r.status, 0) << r.out << r.err << daemon_.log();
  EXPECT_NE(r.out.find("Verifying"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("100%"), std::string::npos) << r.out;
  EXPECT_EQ(lines(r.out).back(), "Done: 1 medium written and verified (cdrecord success)");

  // A disc that reads back wrong: the server's text, and the tool's line.
  daemon_.simdrive("insert 0 CD-R");
  daemon_.simdrive("fault 0 corrupt-after-write 1");
  LumbrinRun bad = lumbrinHere({"burn", "--verify", project_.path()});
  expectOneMessage(bad, 1, "1 verify errors (error: /big.bin differs at byte ");
}

// lumbrin copy: the master in the server's reader (drive 1) onto two
// blanks in the writer, with the requests shown and a bar per copy.
TEST_F(LumbrinTest, CopyOfAMasterInTwoCopies) {
  daemon_.set("cdrdaoSimulationPath", DaemonHarness::binary("cdrdao-dummy"));
  daemon_.simdrive(
      "add 1 --address 0,1,0 --device /dev/sr1 --vendor TOSHIBA --model "
      "'DVD-ROM SD-M1712' --media DVD-ROM");
  project_.file("master/inside.txt", "from the master\n");
  project_.file("master/fill.bin", std::string(2 * 1024 * 1024, 'f'));
  std::string master = daemon_.path("master.iso");
  iso::capture("genisoimage -quiet -R -o '" + master + "' '" + project_.path("master") + "'");
  daemon_.simdrive("insert 1 CD-ROM closed --image " + master);
  daemon_.simdrive("remove 0");
  daemon_.start();
  std::string firstCopy = daemon_.path("copy1.img");
  int reservations = 0;
  LumbrinRun r = lumbrinHere({"copy", "--copies", "2"}, [&](const std::string& line, pid_t) {
    if (line.find(">>> Please insert the master CD into the drive No. 2 (TOSHIBA") == 0)
      daemon_.simdrive("load 1");  // the master goes back in
    if (line.find("Writer reserved") == std::string::npos) return;
    if (++reservations == 2) fs::copy_file(disc(), firstCopy);
    daemon_.simdrive("insert 0 CD-R");
  });
  ASSERT_EQ(r.status, 0) << r.out << r.err << daemon_.log();
  EXPECT_EQ(reservations, 2) << r.out;
  EXPECT_NE(r.out.find("Copy 1/2: Copying: 100%  2 of 2 MB"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Copy 2/2: Copying: 100%  2 of 2 MB"), std::string::npos) << r.out;
  EXPECT_EQ(lines(r.out).back(), "Done: 2 copies written (cdrecord success)");
  for (const std::string& image : {firstCopy, disc()})
    EXPECT_EQ(iso::file(image, "/inside.txt"), "from the master\n") << image;

  // A failing copy: one line with the server's reason, exit status 1.
  daemon_.simdrive("insert 1 CD-ROM closed --image " + master);
  daemon_.simdrive("fault 1 unreadable 1");
  r = lumbrinHere({"copy"}, [&](const std::string& line, pid_t) {
    if (line.find(">>> Please insert the master CD") == 0) daemon_.simdrive("load 1");
    if (line.find("Writer reserved") != std::string::npos) daemon_.simdrive("insert 0 CD-R");
  });
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Read error while copying data from track."), std::string::npos) << r.err;
}

TEST_F(LumbrinTest, ImageAndAudio) {
  daemon_.start();
  project_.file("tree/inside.txt", "inside the image\n");
  std::string iso = daemon_.path("given.iso");
  iso::capture("genisoimage -quiet -R -o '" + iso + "' '" + project_.path("tree") + "'");
  ASSERT_TRUE(fs::exists(iso));
  LumbrinRun image = lumbrinHere({"burn", "--image", iso});
  ASSERT_EQ(image.status, 0) << image.out << image.err << daemon_.log();
  EXPECT_EQ(iso::file(disc(), "/inside.txt"), "inside the image\n");
  // Written as it is: the disc starts with the image's own bytes.
  std::string given = DaemonHarness::readFile(iso), written = DaemonHarness::readFile(disc());
  EXPECT_TRUE(written.compare(0, given.size(), given) == 0) << "the image was changed on its way";

  // An audio CD of a WAV, an MP3 and an Ogg Vorbis file, in this order.
  iso::capture("sox -n -r 48000 -b 16 -c 1 '" + project_.path("a.wav") + "' synth 1 sine 440");
  iso::capture("sox -n -r 44100 -b 16 -c 2 '" + project_.path("b.src.wav") + "' synth 2 sine 440");
  iso::capture("lame --quiet '" + project_.path("b.src.wav") + "' '" + project_.path("b.mp3") +
               "'");
  iso::capture("oggenc -Q -o '" + project_.path("c.ogg") + "' '" + project_.path("b.src.wav") +
               "'");
  ASSERT_TRUE(fs::exists(project_.path("c.ogg")));
  daemon_.simdrive("insert 0 CD-R");
  LumbrinRun audio = lumbrinHere({"burn", "--audio", "--dao", project_.path("a.wav"),
                                  project_.path("b.mp3"), project_.path("c.ogg")});
  ASSERT_EQ(audio.status, 0) << audio.out << audio.err << daemon_.log();
  std::string state = driveState();
  EXPECT_NE(state.find("tracks=3"), std::string::npos) << state;
  for (const char* track :
       {"track1=1 0 75 75 audio", "track2=1 75 150 150 audio", "track3=1 225 150 150 audio"})
    EXPECT_NE(state.find(track), std::string::npos) << track << "\n" << state;
}

TEST_F(LumbrinTest, ListOfTheExportDirectory) {
  daemon_.start();
  std::string exportDir = daemon_.path("export");
  fs::create_directories(exportDir + "/Old Songs");
  iso::capture("sox -n -r 44100 -b 16 -c 2 '" + exportDir +
               "/Old Songs/one.wav' synth 75 sine 440");
  iso::capture("oggenc -Q -o '" + exportDir + "/Old Songs/two.ogg' '" + exportDir +
               "/Old Songs/one.wav'");
  DaemonHarness::writeFile(exportDir + "/readme.txt", "hello\n");
  for (const char* name : {"zebra.txt", "apple.txt", "Mango.txt"})
    DaemonHarness::writeFile(exportDir + "/" + name, "x\n");
  LumbrinRun top = lumbrinHere({"list"});
  ASSERT_EQ(top.status, 0) << top.err;
  // Sorted by name, whatever order the directory holds them in.
  std::vector<size_t> at;
  for (const char* name : {"Mango.txt", "Old Songs/", "apple.txt", "readme.txt", "zebra.txt"}) {
    at.push_back(top.out.find(name));
    EXPECT_NE(at.back(), std::string::npos) << name << " in " << top.out;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << top.out;
  // A name that does not exist is no "not a directory"; a file is.
  expectOneMessage(lumbrinHere({"list", "Nothing Here"}), 1,
                   "list Nothing Here: no such file or directory");
  expectOneMessage(lumbrinHere({"list", "Old Songs/none"}), 1,
                   "list Old Songs/none: no such file or directory");
  expectOneMessage(lumbrinHere({"list", "readme.txt"}), 1, "list readme.txt: not a directory");
  LumbrinRun songs = lumbrinHere({"list", "Old Songs"});
  ASSERT_EQ(songs.status, 0) << songs.err;
  EXPECT_NE(songs.out.find("one.wav  (WAV, 1:15)"), std::string::npos) << songs.out;
  EXPECT_NE(songs.out.find("two.ogg  (OGG, 1:15)"), std::string::npos) << songs.out;
  LumbrinRun outside = lumbrinHere({"list", "../etc"});
  expectOneMessage(outside, 1, "file name contains /../");
}

TEST_F(LumbrinTest, NoServerThere) {
  // A port that was free a moment ago, with nobody listening.
  int port = DaemonHarness::freeLoopbackPort();
  LumbrinRun r = lumbrin({"--server", "127.0.0.1:" + std::to_string(port), "info"}, {}, 30000);
  expectOneMessage(r, 3, "cannot connect to 127.0.0.1:" + std::to_string(port));
}

TEST_F(LumbrinTest, RefusedAdmission) {
  daemon_.set("maxOpenConnections", "1");
  daemon_.start();
  ProtocolClient holder(daemon_.port());
  ASSERT_EQ(holder.greeting().final, "OK connected");
  project_.file("a.txt", "a\n");
  for (const char* command : {"info", "burn"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args = {command};
    if (std::string(command) == "burn") args.push_back(project_.path());
    expectOneMessage(lumbrinHere(args, {}, 30000), 1,
                     "server refused the connection: 1 users (the maximum) are already connected");
  }
  EXPECT_EQ(holder.command("noop").final, "OK ");
}

TEST_F(LumbrinTest, ConfigurationErrorReply) {
  daemon_.set("anonymousUse", "yes");  // not a boolean: the configuration is in error
  daemon_.start();
  project_.file("a.txt", "a\n");
  expectOneMessage(lumbrinHere({"burn", project_.path()}, {}, 30000), 1,
                   "server refused the connection: server configuration error - see http://");
}

// The server dies while lumbrin sends files or waits for a medium: the
// connection's end is reported as such, whatever lumbrin was doing.
TEST_F(LumbrinTest, LostServerMidUpload) {
  daemon_.start();
  for (int i = 0; i < 300; ++i)
    project_.file("many/f" + std::to_string(1000 + i), std::string(2000, 'x'));
  // Frozen at the first progress line, then killed: the upload is surely
  // not over, and the kernel ends the connection.
  bool killed = false;
  LumbrinRun r = lumbrinHere(
      {"burn", project_.path()},
      [&](const std::string& line, pid_t) {
        if (killed || line.rfind("Upload:", 0) != 0) return;
        daemon_.signal(SIGSTOP);
        daemon_.signal(SIGKILL);
        killed = true;
      },
      30000);
  ASSERT_TRUE(killed) << r.out;
  expectOneMessage(r, 3, "127.0.0.1:" + std::to_string(daemon_.port()));
  EXPECT_TRUE(r.err.find("connection closed by the server") != std::string::npos ||
              r.err.find("lost") != std::string::npos)
      << r.err;
}

TEST_F(LumbrinTest, LostServerWhileWaitingForAMedium) {
  daemon_.start();
  daemon_.simdrive("remove 0");
  project_.file("a.txt", "a\n");
  bool killed = false;
  LumbrinRun r = lumbrinHere(
      {"burn", project_.path()},
      [&](const std::string& line, pid_t) {
        if (killed || line.find("Writer reserved, waiting for a medium") == std::string::npos)
          return;
        daemon_.signal(SIGKILL);
        killed = true;
      },
      30000);
  ASSERT_TRUE(killed) << r.out;
  expectOneMessage(r, 3,
                   "connection closed by the server 127.0.0.1:" + std::to_string(daemon_.port()));
}

TEST_F(LumbrinTest, FileVanishesWhileTheProjectIsSent) {
  daemon_.start();
  for (int i = 0; i < 400; ++i)
    project_.file("a/f" + std::to_string(1000 + i), std::string(1000, 'a'));
  // Small files travel in a pipelined window, so the progress begins when
  // their replies are read; a larger file waits for those first.
  std::string vanishing = project_.file("z/vanishing.bin", std::string(2 << 20, 'v'));
  // lumbrin is held still at its first progress line while the file,
  // planned but not yet sent, disappears.
  bool removed = false;
  LumbrinRun r = lumbrinHere(
      {"burn", project_.path()},
      [&](const std::string& line, pid_t pid) {
        if (removed || line.rfind("Upload:", 0) != 0) return;
        kill(pid, SIGSTOP);
        fs::remove(vanishing);
        removed = true;
        kill(pid, SIGCONT);
      },
      30000);
  ASSERT_TRUE(removed) << r.out;
  expectOneMessage(r, 4, "cannot read " + vanishing + ": No such file or directory");
  // Nothing was burnt, and the server takes the next job at once.
  EXPECT_FALSE(fs::exists(disc()));
  EXPECT_EQ(daemon_.log().find("burnSession"), std::string::npos);
  fs::remove_all(project_.path("a"));
  LumbrinRun next = lumbrinHere({"burn", project_.path()}, {}, 30000);
  EXPECT_EQ(next.status, 0) << next.err;
}

// Names the disc cannot hold: Joliet keeps 64 characters of a name, so two
// long names alike in those are one name to it. The server's image step
// refuses them; the user must be told.
TEST_F(LumbrinTest, NameTheServerRefuses) {
  daemon_.start();
  std::string stem(70, 'n');
  project_.file(stem + "-1.txt", "one\n");
  project_.file(stem + "-2.txt", "two\n");
  LumbrinRun r = lumbrinHere({"burn", project_.path()}, {}, 60000);
  // The server's reply names the step; the tool's own line says why.
  expectOneMessage(r, 1, "lumbrin: can't make CD-image (");
  EXPECT_NE(r.err.find(stem + "-2.txt have the same Joliet name"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(disc()));
  // Without Joliet the same names are fine.
  daemon_.simdrive("insert 0 CD-R");
  LumbrinRun plain = lumbrinHere({"burn", "--no-joliet", project_.path()}, {}, 60000);
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(iso::file(disc(), "/" + stem + "-2.txt"), "two\n");
}

}  // namespace

// A DVD burnt, appended to and blanked on the DVD writer, as a user does it.
TEST(LumbrinDvd, BurnAppendAndBlankADvdPlusRW) {
  DaemonHarness daemon;
  daemon.set("ejectOnReservation", "off");
  daemon.set("ejectOnDone", "off");  // the disc stays in for the next session
  daemon.set("growisofsSimulationPath", fs::absolute(DaemonHarness::binary("growisofs-dummy")));
  daemon.set("DVDplusRW_formatSimulationPath",
             fs::absolute(DaemonHarness::binary("dvd+rw-format-dummy")));
  daemon.simdrive(
      "add 1 --address 1,0,0 --vendor HL-DT-ST --model DVD+-RW_GSA-H10N --media "
      "CD-R,CD-RW,DVD+R,DVD+RW --speeds CD-R:16,DVD+R:8,DVD+RW:4");
  daemon.simdrive("insert 1 DVD+RW");
  daemon.start();
  Project project;
  project.file("one/first.txt", "first\n");
  project.file("one/data.bin", std::string(4 << 20, 'd'));
  project.file("two/second.txt", "second\n");
  std::vector<std::string> server = {"--server", "127.0.0.1:" + std::to_string(daemon.port())};
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), server.begin(), server.end());
    return lumbrin(args);
  };
  std::string device = daemon.path("drives/dev/sr1");

  LumbrinRun first = run({"burn", "--medium", "DVD+RW", "--multi", project.path("one")});
  ASSERT_EQ(first.status, 0) << first.out << first.err << daemon.log();
  EXPECT_NE(first.out.find("Writing: 100%"), std::string::npos) << first.out;
  LumbrinRun second = run({"burn", "--medium", "DVD+RW", "--multi", project.path("two")});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  std::string files = iso::files(device);
  EXPECT_NE(files.find("/data.bin"), std::string::npos) << files;
  EXPECT_EQ(iso::file(device, "/second.txt"), "second\n");
  EXPECT_EQ(iso::file(device, "/first.txt"), "first\n");

  LumbrinRun blank = run({"blank", "--medium", "DVD+RW", "all"});
  ASSERT_EQ(blank.status, 0) << blank.out << blank.err;
  EXPECT_NE(blank.out.find("Blanking: 100%"), std::string::npos) << blank.out;
  EXPECT_EQ(lines(blank.out).back(), "Done: the medium is blank (cdrecord success)");
  EXPECT_FALSE(fs::exists(device)) << "blank";

  LumbrinRun formatted = run({"burn", "--medium", "DVD+RW", "--format", project.path("two")});
  ASSERT_EQ(formatted.status, 0) << formatted.out << formatted.err;
  EXPECT_NE(formatted.out.find("Formatting: 100%"), std::string::npos) << formatted.out;
  // A blank DVD+RW is formatted (a used one is left to growisofs -Z).
  EXPECT_EQ(iso::file(device, "/second.txt"), "second\n");
  EXPECT_EQ(iso::files(device).find("data.bin"), std::string::npos) << "a new disc";

  LumbrinRun refused = run({"burn", "--medium", "DVD-R", project.path("two")});
  EXPECT_NE(refused.status, 0);
  // Refused before the upload, from the feature summary.
  EXPECT_NE(refused.err.find("--medium DVD-R: this server does not write DVD-R (it offers: media "
                             "CD-R CD-RW DVD+R DVD+RW"),
            std::string::npos)
      << refused.err;
}
