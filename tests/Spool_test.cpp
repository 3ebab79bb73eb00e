// Black-box tests of sessions and uploads: trees and tracks go through the
// protocol and are checked in the spool on disk.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include "os/TestLoopback.h"
#include "tests/DaemonHarness.h"
#include "tests/IsoImage.h"

namespace {

namespace fs = std::filesystem;

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_.installFakeMail();
    DaemonHarness::writeFile(daemon_.path("etc/accounts"), "");
    // Several accounts' clients at once, all from 127.0.0.1, which the cap
    // per address counts like any other host: it is lifted to the total.
    daemon_.set("maxConnectionsPerAddress", "10");
  }
  void start() { daemon_.start(); }
  std::unique_ptr<ProtocolClient> connect() {
    auto client = std::make_unique<ProtocolClient>(daemon_.port());
    EXPECT_EQ(client->greeting().final, "OK connected");
    return client;
  }
  // A logged-in connection of a new account `name`.
  std::unique_ptr<ProtocolClient> loggedIn(const std::string& name) {
    auto client = connect();
    EXPECT_EQ(client->command("newAccount " + name + " " + name + "@x").final, "OK added");
    std::string password = daemon_.mailedPassword();
    passwords_[name] = password;
    client->command("setProtocol 4");
    EXPECT_EQ(client->command("login " + name + " " + password).final, "OK LOGIN completed");
    return client;
  }
  std::string spool(const std::string& relative) { return daemon_.path("spool/" + relative); }

  DaemonHarness daemon_;
  std::map<std::string, std::string> passwords_;  // of the accounts made by loggedIn
};

TEST_F(SpoolTest, UploadTreeAndTracks) {
  start();
  auto client = loggedIn("ann");
  EXPECT_EQ(client->command("newSession disk1").final, "OK ");
  const std::string session = "ann-disk1";
  ASSERT_TRUE(fs::exists(spool(session + "/REDodorud.info")));

  EXPECT_EQ(client->command("mkdir docs 755 1000000000").final, "OK directory created");
  std::string data = "hello world\n";
  client->sendRaw("putFile docs/hello.txt " + std::to_string(data.size()) + " 644 1100000000\n" +
                  data);
  EXPECT_EQ(client->readReply().final, "OK file stored");
  // A name with a blank, in pieces.
  EXPECT_EQ(client->command("putFileStart docs/two%20parts.bin").final, "OK file created");
  std::string part1(100000, 'a'), part2(50000, 'b');
  client->sendRaw("putFileContinue " + std::to_string(part1.size()) + "\n" + part1);
  EXPECT_EQ(client->readReply().final, "OK file continued");
  client->sendRaw("putFileContinue " + std::to_string(part2.size()) + "\n" + part2);
  EXPECT_EQ(client->readReply().final, "OK file continued");
  EXPECT_EQ(client->command("putFileEnd 600 1200000000").final, "OK file closed");
  std::string track1 = spool(session + "/track001");
  EXPECT_EQ(DaemonHarness::readFile(track1 + "/docs/hello.txt"), data);
  Reply removed = client->command("remove docs/hello.txt");
  EXPECT_EQ(removed.final, "OK file removed");
  EXPECT_FALSE(fs::exists(track1 + "/docs/hello.txt"));
  client->sendRaw("putFile docs/hello.txt " + std::to_string(data.size()) + " 644 1100000000\n" +
                  data);
  EXPECT_EQ(client->readReply().final, "OK file stored");
  EXPECT_EQ(client->command("remove ../x").final, "ERR file name contains /../");
  // A second track of a type stored as sent, then continued.
  client->sendRaw("putTrack image 4\nISO1");
  EXPECT_EQ(client->readReply().final, "OK file stored");
  client->sendRaw("putTrack continue 4\nISO2");
  EXPECT_EQ(client->readReply().final, "OK file stored");

  EXPECT_EQ(DaemonHarness::readFile(track1 + "/docs/hello.txt"), data);
  EXPECT_EQ(DaemonHarness::readFile(track1 + "/docs/two parts.bin"), part1 + part2);
  struct stat info;
  ASSERT_EQ(stat((track1 + "/docs/two parts.bin").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_mtime, 1200000000);
  ASSERT_EQ(stat((track1 + "/docs/hello.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mtime, 1100000000);
  EXPECT_EQ(DaemonHarness::readFile(spool(session + "/track002.iso")), "ISO1ISO2");

  EXPECT_EQ(client->command("closeSession").final, "OK ");

  // The session stays for its owner: listed, described and reopened with its counters.
  Reply list = client->command("listSessions");
  EXPECT_TRUE(list.has("HINT disk1")) << list.final;
  Reply info2 = client->command("getSessionInfo disk1");
  EXPECT_EQ(info2.final, "OK ");
  EXPECT_TRUE(info2.has("HINT tracks 2"));
  Reply reopened = client->command("openSession disk1");
  EXPECT_EQ(reopened.final, "OK ");
  EXPECT_TRUE(reopened.has("HINT tracks 2"));
  client->command("quit");
  client.reset();
  EXPECT_TRUE(fs::exists(spool(session)));  // a named session of an account is kept
}

TEST_F(SpoolTest, AnonymousSessionsAreTemporary) {
  start();
  auto client = connect();
  EXPECT_EQ(client->command("newSession").final, "OK ");
  client->sendRaw("putFile first.txt 3 644 0\nabc");
  EXPECT_EQ(client->readReply().final, "OK file stored");
  ASSERT_TRUE(fs::exists(spool(":unknown-0001/track001/first.txt")));
  // The second session starts empty: the first one was deleted.
  EXPECT_EQ(client->command("newSession").final, "OK ");
  EXPECT_FALSE(fs::exists(spool(":unknown-0001/track001/first.txt")));
  client->command("quit");
  EXPECT_TRUE(client->closedByServer());
  for (int i = 0; i < 100 && fs::exists(spool(":unknown-0001")); ++i) usleep(20000);
  int sessions = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(daemon_.path("spool"))) ++sessions;
  EXPECT_EQ(sessions, 0);
}

// A client that sends a run of commands before reading any reply gets every
// reply in order (the server answers such runs in few sends); the last
// reply never waits for more input, and another command is never held up
// by replies still due.
TEST_F(SpoolTest, PipelinedUploadsAreAnsweredInOrderAndNoReplyWaitsForMore) {
  start();
  auto client = connect();
  EXPECT_EQ(client->command("newSession").final, "OK ");
  std::string batch, expected;
  for (int d = 0; d < 3; ++d) {
    batch += "mkdir d" + std::to_string(d) + " 755 1000000000\n";
    for (int f = 0; f < 100; ++f) {
      std::string name = "d" + std::to_string(d) + "/f" + std::to_string(f);
      if (d == 1 && f == 50) name = "d1/../f50";  // refused in the middle of the run
      std::string content = "content of " + name + "\n";
      batch += "putFile " + name + " " + std::to_string(content.size()) + " 640 1100000000\n";
      batch += content;
    }
  }
  client->sendRaw(batch);
  for (int d = 0; d < 3; ++d) {
    EXPECT_EQ(client->readReply().final, "OK directory created");
    for (int f = 0; f < 100; ++f) {
      EXPECT_EQ(client->readReply().final,
                d == 1 && f == 50 ? "ERR file name contains /../" : "OK file stored")
          << d << "/" << f;
    }
  }
  // Pipelined commands followed by one that is not: all answered.
  client->sendRaw("putFile d0/last 5 600 0\nlast\ngetSessionInfo nothing\n");
  EXPECT_EQ(client->readReply().final, "OK file stored");
  EXPECT_EQ(client->readReply().final, "OK ");

  std::string track = spool(":unknown-0001/track001");
  EXPECT_EQ(DaemonHarness::readFile(track + "/d2/f99"), "content of d2/f99\n");
  EXPECT_EQ(DaemonHarness::readFile(track + "/d1/f51"), "content of d1/f51\n");
  EXPECT_FALSE(fs::exists(track + "/f50"));
  struct stat info;
  ASSERT_EQ(stat((track + "/d1/f49").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(info.st_mtime, 1100000000);
}

TEST_F(SpoolTest, RefusedUploadNeverRunsItsContent) {
  start();
  auto client = connect();
  client->command("newSession");
  // Content made of command lines, refused for its name: not one line may run.
  std::string content = "quit\nnewSession\nmkdir x 755 0\n";
  client->sendRaw("putFile ../evil " + std::to_string(content.size()) + " 644 0\n" + content);
  EXPECT_EQ(client->readReply().final, "ERR file name contains /../");
  client->sendRaw("putFileContinue " + std::to_string(content.size()) + "\n" + content);
  EXPECT_NE(client->readReply().final.rfind("ERR", 0), std::string::npos);
  EXPECT_EQ(client->command("noop").final, "OK ");
  EXPECT_FALSE(fs::exists(spool(":unknown-0001/track001/x")));
}

TEST_F(SpoolTest, SessionTooBigIsRefusedBeforeAnyByte) {
  daemon_.set("maxMBytesPerSession", "1");
  start();
  auto client = connect();
  client->command("newSession");
  std::string big(2 * 1024 * 1024, 'z');
  client->sendRaw("putFile big.bin " + std::to_string(big.size()) + " 644 0\n" + big);
  EXPECT_EQ(client->readReply().final, "ERR session to big");
  EXPECT_EQ(client->command("noop").final, "OK ");
  // Nothing of it was written (the name may stand, empty).
  EXPECT_FALSE(fs::exists(spool(":unknown-0001/track001/big.bin")) &&
               fs::file_size(spool(":unknown-0001/track001/big.bin")) > 0);
}

TEST_F(SpoolTest, DisconnectInTheMiddleKeepsTheSessionUsable) {
  start();
  {
    auto client = loggedIn("bea");
    client->command("newSession half");
    client->sendRaw("putFile part.bin 100000 644 0\n" + std::string(30000, 'p'));
    client->close();  // gone in the middle of the announced bytes
  }
  ASSERT_TRUE(daemon_.waitForLog("unexpected end of inStream"));
  EXPECT_EQ(fs::file_size(spool("bea-half/track001/part.bin")), 30000u);
  // The next connection reopens the session, without the fragment (its
  // upload can never be continued) and usable.
  auto again = connect();
  again->command("setProtocol 4");
  again->command("login bea " + daemon_.mailedPassword());
  Reply reopened = again->command("openSession half");
  EXPECT_EQ(reopened.final, "OK ");
  EXPECT_TRUE(reopened.has("HINT files 0")) << reopened.lines.size();
  EXPECT_FALSE(fs::exists(spool("bea-half/track001/part.bin")));
  again->sendRaw("putFile part.bin 3 644 0\nall");
  EXPECT_EQ(again->readReply().final, "OK file stored");
}

TEST_F(SpoolTest, AdmissionQueueSendsRanks) {
  daemon_.set("maxOpenSessions", "1");
  start();
  auto first = connect();
  EXPECT_EQ(first->command("newSession").final, "OK ");
  auto second = connect();
  second->sendRaw("newSession\n");
  std::string rank = second->readLine(5000);
  EXPECT_EQ(rank, "HINT rank 1");
  first->command("closeSession");
  EXPECT_EQ(second->readReply().final, "OK ");
}

TEST_F(SpoolTest, FullSpoolEvictsOldestClosedSessionsOnly) {
  daemon_.set("maxMBytesInSpoolDir", "3");
  daemon_.set("reservedMBytes", "0");
  start();
  auto client = loggedIn("cid");
  std::string mb(1024 * 1024, 'm');
  for (const char* name : {"old1", "old2"}) {
    client->command(std::string("newSession ") + name);
    client->sendRaw("putFile f " + std::to_string(mb.size()) + " 644 0\n" + mb);
    EXPECT_EQ(client->readReply().final, "OK file stored") << name;
    client->command("closeSession");
    usleep(20000);
  }
  client->command("newSession fresh");
  std::string two(2 * 1024 * 1024, 'n');
  client->sendRaw("putFile f " + std::to_string(two.size()) + " 644 0\n" + two);
  EXPECT_EQ(client->readReply().final, "OK file stored");
  EXPECT_FALSE(fs::exists(spool("cid-old1")));  // the least recently used went first
  EXPECT_TRUE(fs::exists(spool("cid-fresh/track001/f")));
  // Only the open session is left to delete: the write fails, the session stays.
  std::string more(3 * 1024 * 1024, 'o');
  client->sendRaw("putFile g " + std::to_string(more.size()) + " 644 0\n" + more);
  Reply full = client->readReply();
  EXPECT_TRUE(full.final == "ERR out of disk space" || full.final == "ERR session to big")
      << full.final;
  EXPECT_EQ(fs::file_size(spool("cid-fresh/track001/f")), two.size());
  EXPECT_EQ(client->command("noop").final, "OK ");
}

// Waits until the file at `path` holds at least `bytes` (the server has
// written what a stalled client sent).
bool waitForSize(const std::string& path, uintmax_t bytes) {
  for (int i = 0; i < 1000; ++i) {
    std::error_code error;
    if (fs::file_size(path, error) >= bytes && !error) return true;
    usleep(10000);
  }
  return false;
}

// What the spool holds, walked the way the store counts it: a session is a
// directory with an info file; its size is every regular file below it
// (links and directories take nothing), each rounded up to whole KB, the
// info file aside.
struct SpoolWalk {
  int sessions = 0;
  long long kbytes = 0;
  int beingRemoved = 0;  // trees renamed away and not yet deleted
};

SpoolWalk walkSpool(const std::string& spool) {
  SpoolWalk walk;
  for (const auto& entry : fs::directory_iterator(spool)) {
    std::string name = entry.path().filename();
    if (name.rfind(".removing.", 0) == 0) walk.beingRemoved += 1;
    if (!fs::exists(entry.path() / "REDodorud.info")) continue;
    walk.sessions += 1;
    for (const auto& file : fs::recursive_directory_iterator(entry.path())) {
      if (!file.is_regular_file() || file.is_symlink()) continue;
      std::string leaf = file.path().filename();
      if (leaf.rfind("REDodorud.info", 0) == 0) continue;
      walk.kbytes += (static_cast<long long>(file.file_size()) + 1023) / 1024;
    }
  }
  return walk;
}

// The value of `"key":N` inside the object `"section":{...}` of a JSON text.
long long jsonNumber(const std::string& json, const std::string& section, const std::string& key) {
  size_t at = json.find("\"" + section + "\":{");
  if (at == std::string::npos) return -1;
  at = json.find("\"" + key + "\":", at);
  if (at == std::string::npos) return -1;
  return std::stoll(json.substr(at + key.size() + 3));
}

// Mounts a tmpfs of `megabytes` over `dir` for the life of the object;
// unmounted (lazily, the daemon may still hold it) at the end.
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, int megabytes) : dir_(dir) {
    std::string options = "size=" + std::to_string(megabytes) + "m,mode=0700";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0)
      mounted_ = true;
    else
      reason_ = std::string("cannot mount a tmpfs here: ") + strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string reason_;
};

// Five uploads at once into a spool too small for them, round after round:
// some hit the full disk (or the spool limit), closed sessions are evicted
// under them, files are removed, temporary sessions go at the end of their
// connection. When everything is closed the store's counters are what the
// spool holds.
class SpoolCountersTest : public SpoolTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SpoolCountersTest, CountersEqualTheSpoolAfterConcurrentUploadsOnAFullSpool) {
  const bool smallDisk = GetParam();
  std::unique_ptr<SmallDisk> disk;
  if (smallDisk) {
    disk = std::make_unique<SmallDisk>(daemon_.path("spool"), 64);
    if (!disk->mounted()) GTEST_SKIP() << disk->reason();
    daemon_.set("reservedMBytes", "1");
  } else {
    daemon_.set("maxMBytesInSpoolDir", "64");
    daemon_.set("reservedMBytes", "0");
  }
  daemon_.set("maxOpenSessions", "5");
  start();
  const int kClients = 5, kRounds = 4;
  std::vector<std::string> names = {"ua", "ub", "uc"};  // accounts; the others are anonymous
  std::vector<std::string> passwords;
  for (const std::string& name : names) {
    auto client = connect();
    EXPECT_EQ(client->command("newAccount " + name + " " + name + "@x").final, "OK added");
    passwords.push_back(daemon_.mailedPassword());
  }
  const std::string file(30 * 1024 * 1024 + 100, 'f');  // not a whole number of KB
  std::atomic<int> stored{0}, refused{0};
  for (int round = 0; round < kRounds; ++round) {
    {
      // One upload alone first: a complete project for the next rounds to evict.
      ProtocolClient client(daemon_.port());
      client.greeting();
      client.command("setProtocol 4");
      client.command("login " + names[round % 3] + " " + passwords[round % 3]);
      client.command("newSession keep" + std::to_string(round));
      std::string alone(20 * 1024 * 1024, 'k');
      client.sendRaw("putFile alone " + std::to_string(alone.size()) + " 644 0\n" + alone);
      EXPECT_EQ(client.readReply(120000).final, "OK file stored") << round;
      client.command("quit");
    }
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c, round] {
        ProtocolClient client(daemon_.port());
        client.greeting();
        client.command("setProtocol 4");
        bool named = c < static_cast<int>(names.size());
        if (named) client.command("login " + names[c] + " " + passwords[c]);
        client.command(named ? "newSession r" + std::to_string(round) : "newSession");
        client.sendRaw("putFile small 1500 644 0\n" + std::string(1500, 's'));
        client.readReply();
        client.sendRaw("putFile big " + std::to_string(file.size()) + " 644 0\n" + file);
        Reply reply = client.readReply(120000);
        if (reply.ok())
          stored += 1;
        else if (reply.final == "ERR out of disk space")
          refused += 1;
        else
          ADD_FAILURE() << reply.final;
        if (c == 0 && round % 2 == 1) client.command("remove big");
        client.command(c == 1 ? "closeSession" : "quit");
      });
    }
    for (std::thread& t : clients) t.join();
  }
  EXPECT_GT(refused.load(), 0) << "the spool never filled up: the test shows nothing";

  // Every connection has ended: wait until the last session is closed and
  // the last removed tree is gone, then compare.
  std::string status;
  SpoolWalk walk;
  for (int i = 0; i < 500; ++i) {
    status = loopback::talk(daemon_.port(), "GET /status.json HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    walk = walkSpool(daemon_.path("spool"));
    if (jsonNumber(status, "projects", "now") == 0 && walk.beingRemoved == 0) break;
    usleep(20000);
  }
  ASSERT_EQ(jsonNumber(status, "projects", "now"), 0) << status;
  EXPECT_EQ(jsonNumber(status, "spool", "projects"), walk.sessions) << status;
  EXPECT_EQ(jsonNumber(status, "spool", "mb"), walk.kbytes / 1024)
      << status << "\non disk: " << walk.kbytes << " KB";
  // After a restart the store counts again, having removed the fragments
  // of the uploads that failed: the same agreement.
  daemon_.stop();
  start();
  ASSERT_TRUE(daemon_.waitForLog("sessionsTotal="));  // the store is built
  status = loopback::talk(daemon_.port(), "GET /status.json HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  walk = walkSpool(daemon_.path("spool"));
  EXPECT_EQ(jsonNumber(status, "spool", "projects"), walk.sessions) << status;
  EXPECT_EQ(jsonNumber(status, "spool", "mb"), walk.kbytes / 1024) << status;
}

// The server dies in the middle of uploads: a stalled client has sent part
// of a file into its named session, an anonymous one part of a file into
// its temporary session. After the restart the fragment is gone, the
// temporary session too, the counters are what the spool holds, the
// session's allowance counts what stayed, and a burn writes only the
// complete file.
TEST_F(SpoolTest, ACrashInTheMiddleOfAnUploadLeavesNoFragmentToBurn) {
  daemon_.set("maxMBytesPerSession", "8");
  daemon_.set("ejectOnReservation", "off");
  start();
  auto kim = loggedIn("kim");
  ASSERT_EQ(kim->command("newSession project").final, "OK ");
  const std::string whole(5000, 'w');
  kim->sendRaw("putFile whole.txt 5000 644 0\n" + whole);
  ASSERT_EQ(kim->readReply().final, "OK file stored");
  const std::string part(3 * 1024 * 1024, 'p');
  kim->sendRaw("putFile docs/part.bin " + std::to_string(7 * 1024 * 1024) + " 644 0\n" + part);
  auto anonymous = connect();
  ASSERT_EQ(anonymous->command("newSession").final, "OK ");
  anonymous->sendRaw("putFile t.bin 3000000 644 0\n" + std::string(1500000, 't'));
  ASSERT_TRUE(waitForSize(spool("kim-project/track001/docs/part.bin"), part.size()));
  std::string temporary;
  for (const auto& entry : fs::directory_iterator(daemon_.path("spool")))
    if (entry.path().filename().string().rfind(":unknown-", 0) == 0) temporary = entry.path();
  ASSERT_FALSE(temporary.empty());
  ASSERT_TRUE(waitForSize(temporary + "/track001/t.bin", 1024 * 1024));  // a buffer's worth

  daemon_.signal(SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(daemon_.pid(), &status, 0), daemon_.pid());
  kim.reset();
  anonymous.reset();
  daemon_.simdrive("insert 0 CD-R");
  start();
  ASSERT_TRUE(daemon_.waitForLog("sessionsTotal="));  // the store is built

  EXPECT_FALSE(fs::exists(spool("kim-project/track001/docs/part.bin")));
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_NE(
      daemon_.log().find("kim-project: removed track001/docs/part.bin, whose upload never ended"),
      std::string::npos);
  SpoolWalk walk = walkSpool(daemon_.path("spool"));
  EXPECT_EQ(walk.sessions, 1);
  std::string json =
      loopback::talk(daemon_.port(), "GET /status.json HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(jsonNumber(json, "spool", "projects"), 1) << json;
  EXPECT_EQ(jsonNumber(json, "spool", "mb"), walk.kbytes / 1024) << json;

  auto again = connect();
  again->command("setProtocol 4");
  ASSERT_EQ(again->command("login kim " + daemon_.mailedPassword()).final, "OK LOGIN completed");
  Reply reopened = again->command("openSession project");
  EXPECT_TRUE(reopened.has("HINT files 1")) << reopened.lines.size();
  EXPECT_TRUE(reopened.has("HINT tracks 1"));
  // The allowance counts what the session holds: 8 MB less the 5 KB.
  const std::string tooMuch(8 * 1024 * 1024 - 4 * 1024, 'x');
  again->sendRaw("putFile more " + std::to_string(tooMuch.size()) + " 644 0\n" + tooMuch);
  EXPECT_EQ(again->readReply().final, "ERR session to big");
  again->command("remove more");
  Reply burnt = again->command("burnSession");
  ASSERT_EQ(burnt.final, "OK cdrecord success");
  std::string files = iso::files(daemon_.path("drives/0/disc.img"));
  EXPECT_NE(files.find("/WHOLE.TXT"), std::string::npos) << files;
  EXPECT_EQ(files.find("PART.BIN"), std::string::npos) << files;
}

// While the session is open, an upload that did not end (a file started
// and not ended, a putFile that failed) is recorded as incomplete: the burn
// refuses the session until the file is ended, stored again or removed.
// Reopened later, the session has lost such fragments (their connection is
// gone, they can never be continued), and the burn goes ahead.
TEST_F(SpoolTest, ABurnRefusesASessionWithAnUploadThatNeverEnded) {
  daemon_.simdrive("insert 0 CD-R");
  daemon_.set("ejectOnReservation", "off");
  daemon_.set("maxMBytesPerSession", "1");
  start();
  auto client = loggedIn("lou");
  client->command("newSession cut");
  client->sendRaw("putFile ok.txt 2 644 0\nok");
  EXPECT_EQ(client->readReply().final, "OK file stored");
  EXPECT_EQ(client->command("putFileStart dir/open.bin").final, "OK file created");
  client->sendRaw("putFileContinue 3\nabc");
  EXPECT_EQ(client->readReply().final, "OK file continued");
  const std::string refusal =
      "ERR the upload of dir/open.bin never ended: upload it again or remove it";
  EXPECT_EQ(client->command("burnSession").final, refusal);
  EXPECT_EQ(client->command("putFileEnd 644 0").final, "OK file closed");
  // Refused for its size: the name stands, empty, and is no file of the project.
  std::string big(2 * 1024 * 1024, 'z');
  client->sendRaw("putFile big.bin " + std::to_string(big.size()) + " 644 0\n" + big);
  EXPECT_EQ(client->readReply().final, "ERR session to big");
  EXPECT_EQ(client->command("burnSession").final,
            "ERR the upload of big.bin never ended: upload it again or remove it");
  EXPECT_EQ(client->command("remove big.bin").final, "OK file removed");
  // A client gone in the middle of a file.
  client->sendRaw("putFile dir/cut.bin 100000 644 0\n" + std::string(30000, 'c'));
  client->close();
  ASSERT_TRUE(daemon_.waitForLog("unexpected end of inStream"));
  EXPECT_EQ(fs::file_size(spool("lou-cut/track001/dir/cut.bin")), 30000u);

  auto again = connect();
  again->command("setProtocol 4");
  again->command("login lou " + daemon_.mailedPassword());
  Reply reopened = again->command("openSession cut");
  // ok.txt, dir/open.bin and big.bin (a removal leaves the count); not cut.bin
  EXPECT_TRUE(reopened.has("HINT files 3")) << reopened.lines.size();
  EXPECT_FALSE(fs::exists(spool("lou-cut/track001/dir/cut.bin")));
  EXPECT_EQ(again->command("burnSession").final, "OK cdrecord success");
  std::string files = iso::files(daemon_.path("drives/0/disc.img"));
  EXPECT_NE(files.find("/DIR/OPEN.BIN"), std::string::npos) << files;
  EXPECT_EQ(files.find("CUT.BIN"), std::string::npos) << files;
}

// lumbrin's output (standard output and error) for `arguments`.
std::string runLumbrin(const std::string& arguments, const std::string& password) {
  std::string command = "LUMBRIN_PASSWORD=" + password + " " + DaemonHarness::binary("lumbrin") +
                        " " + arguments + " 2>&1 </dev/null";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
    pclose(pipe);
  }
  return out;
}

// A project removed to make room is no secret: the activity log records it
// with its owner, the owner hears of it from listSessions (level 5; level
// 4 answers as before) and `lumbrin sessions`, the status page shows it.
// A project whose burn is queued is never removed.
TEST_F(SpoolTest, AProjectRemovedToMakeRoomIsRecordedAndTold) {
  daemon_.set("maxMBytesInSpoolDir", "3");
  daemon_.set("reservedMBytes", "0");
  daemon_.set("ejectOnReservation", "off");
  start();
  auto eve = loggedIn("eve");
  std::string evePassword = daemon_.mailedPassword();
  const std::string mb(1024 * 1024, 'm');
  for (const char* name : {"old%20one", "burning"}) {
    eve->command(std::string("newSession ") + name);
    eve->sendRaw("putFile f " + std::to_string(mb.size()) + " 644 0\n" + mb);
    EXPECT_EQ(eve->readReply().final, "OK file stored") << name;
    eve->command("closeSession");
  }
  // "burning" is queued for a writer that waits for its medium.
  auto burner = connect();
  burner->command("setProtocol 4");
  burner->command("login eve " + evePassword);
  ASSERT_EQ(burner->command("openSession burning").final, "OK ");
  burner->command("closeSession");
  ASSERT_EQ(burner->command("openSession burning").final, "OK ");
  burner->sendRaw("burnSession\n");
  for (std::string line; (line = burner->readLine()) != "HINT writer reserved";)
    ASSERT_FALSE(line.empty() || line.rfind("ERR", 0) == 0) << line;

  auto fay = loggedIn("fay");
  fay->command("newSession big");
  const std::string two(2 * 1024 * 1024, 'n');
  fay->sendRaw("putFile f " + std::to_string(two.size()) + " 644 0\n" + two);
  EXPECT_EQ(fay->readReply().final, "OK file stored");
  EXPECT_FALSE(fs::exists(spool("eve-old one")));
  // Only the queued project is left closed: it stays, the upload fails.
  fay->sendRaw("putFile g " + std::to_string(mb.size()) + " 644 0\n" + mb);
  EXPECT_EQ(fay->readReply().final, "ERR out of disk space");
  EXPECT_TRUE(fs::exists(spool("eve-burning/track001/f")));

  std::string removed = DaemonHarness::readFile(daemon_.path("log/removed"));
  EXPECT_TRUE(
      std::regex_match(removed, std::regex("\\d{8} \\d\\d:\\d\\d:\\d\\d eve old_one 1024\n")))
      << removed;
  Reply level4 = eve->command("listSessions");
  EXPECT_EQ(level4.lines, std::vector<std::string>{"HINT burning"});
  eve->command("setProtocol 5");
  Reply level5 = eve->command("listSessions");
  ASSERT_EQ(level5.lines.size(), 2u) << level5.final;
  EXPECT_EQ(level5.lines[0], "HINT burning");
  EXPECT_TRUE(std::regex_match(
      level5.lines[1],
      std::regex("HINT removed \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ old one")))
      << level5.lines[1];
  EXPECT_EQ(fay->command("listSessions").lines, std::vector<std::string>{"HINT big"});

  fs::copy(fs::path(__FILE__).parent_path().parent_path() / "www", daemon_.path("http"),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  std::string page =
      loopback::talk(daemon_.port(), "GET /status.html HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_NE(page.find("old one (eve)"), std::string::npos) << page;
  std::string listing = runLumbrin(
      "--server 127.0.0.1:" + std::to_string(daemon_.port()) + " --user eve sessions", evePassword);
  EXPECT_TRUE(
      std::regex_search(listing, std::regex("old one \\(removed to make room on "
                                            "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC\\)")))
      << listing;
  EXPECT_NE(listing.find("burning"), std::string::npos) << listing;

  // The same name made again is a new project: its record goes.
  eve->command("newSession old%20one");
  eve->command("closeSession");
  EXPECT_EQ(eve->command("listSessions").lines.size(), 2u);
}

// An upload the spool cannot hold even without every closed project is
// refused at once: nothing is removed for it.
TEST_F(SpoolTest, AnUploadThatCannotFitRemovesNothing) {
  daemon_.set("maxMBytesInSpoolDir", "3");
  daemon_.set("reservedMBytes", "0");
  start();
  const std::string mb(1024 * 1024, 'k');
  auto client = loggedIn("gil");
  client->command("newSession keep");
  client->sendRaw("putFile f " + std::to_string(mb.size()) + " 644 0\n" + mb);
  EXPECT_EQ(client->readReply().final, "OK file stored");
  client->command("closeSession");
  // An open project that nothing may remove holds 1.5 MB.
  auto other = connect();
  EXPECT_EQ(other->command("newSession").final, "OK ");
  const std::string half(1536 * 1024, 'h');
  other->sendRaw("putFile h " + std::to_string(half.size()) + " 644 0\n" + half);
  EXPECT_EQ(other->readReply().final, "OK file stored");

  client->command("newSession big");
  const std::string two(2 * 1024 * 1024, 'b');
  client->sendRaw("putFile f " + std::to_string(two.size()) + " 644 0\n" + two);
  EXPECT_EQ(client->readReply().final, "ERR out of disk space");
  EXPECT_EQ(client->command("noop").final, "OK ");  // the bytes were consumed
  EXPECT_TRUE(fs::exists(spool("gil-keep/track001/f")));
  EXPECT_FALSE(fs::exists(daemon_.path("log/removed")));
  // What fits still goes, making room as before.
  const std::string more(1024 * 1024 + 1, 't');
  client->sendRaw("putFile g " + std::to_string(more.size()) + " 644 0\n" + more);
  EXPECT_EQ(client->readReply().final, "OK file stored");
  EXPECT_FALSE(fs::exists(spool("gil-keep")));
}

INSTANTIATE_TEST_SUITE_P(FullSpool, SpoolCountersTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "SmallDisk" : "SpoolLimit";
                         });

// A kept session is deleted by its owner (deleteSession, protocol level
// 5), never by another account, and not while a burn of it waits or runs.
TEST_F(SpoolTest, TheOwnerDeletesAKeptSession) {
  daemon_.simdrive("eject 0");  // a burn waits for its medium
  start();
  auto ann = loggedIn("ann");
  ASSERT_EQ(ann->command("newSession keep").final, "OK ");
  ann->sendRaw("putFile a.txt 2 644 1300000000\na\n");
  ASSERT_EQ(ann->readReply().final, "OK file stored");
  ASSERT_EQ(ann->command("closeSession").final, "OK ");
  EXPECT_EQ(ann->command("deleteSession keep").final,
            "ERR deleteSession needs protocol level 5 (setProtocol 5)");
  ASSERT_EQ(ann->command("setProtocol 5").final, "OK ");
  EXPECT_EQ(ann->command("deleteSession nothing").final, "ERR no session nothing");
  EXPECT_EQ(ann->command("deleteSession").final, "ERR error in command");

  // Another account's session of that name is out of reach, as is
  // anonymous use.
  auto bob = loggedIn("bob");
  bob->command("setProtocol 5");
  EXPECT_EQ(bob->command("deleteSession keep").final, "ERR no session keep");
  auto anonymous = connect();
  anonymous->command("setProtocol 5");
  EXPECT_EQ(anonymous->command("deleteSession keep").final, "ERR Not logged in.");
  EXPECT_TRUE(fs::exists(spool("ann-keep/track001/a.txt")));

  // A burn of it waits for a medium on another connection of ann's.
  auto burning = connect();
  burning->command("setProtocol 4");
  ASSERT_EQ(burning->command("login ann " + passwords_["ann"]).final, "OK LOGIN completed");
  ASSERT_EQ(burning->command("openSession keep").final, "OK ");
  burning->command("setRockRidge");
  burning->sendRaw("burnSession\n");
  for (std::string line; (line = burning->readLine()) != "HINT writer reserved";)
    ASSERT_FALSE(line.empty()) << daemon_.log();
  EXPECT_EQ(ann->command("deleteSession keep").final,
            "ERR session keep is in use (a burn of it is queued or running): not deleted");
  EXPECT_TRUE(fs::exists(spool("ann-keep/track001/a.txt")));
  burning->sendRaw("noop\n");  // cancels the wait
  EXPECT_EQ(burning->readReply().final, "ERR reservation cancelled");
  burning.reset();

  // Deleted, also while it is this connection's open session.
  ASSERT_EQ(ann->command("openSession keep").final, "OK ");
  EXPECT_EQ(ann->command("deleteSession keep").final, "OK session deleted");
  EXPECT_FALSE(fs::exists(spool("ann-keep")));
  EXPECT_FALSE(ann->command("listSessions").has("HINT keep"));
}

// The counters of a kept session count what was uploaded: 8 files in
// two directories, some in pieces, are 8 files and one (data) track.
TEST_F(SpoolTest, SessionInfoCountsEveryFile) {
  start();
  auto ann = loggedIn("ann");
  ASSERT_EQ(ann->command("newSession eight").final, "OK ");
  ASSERT_EQ(ann->command("mkdir sub 755 1300000000").final, "OK directory created");
  for (int i = 0; i < 5; ++i) {
    std::string name = (i % 2 ? "sub/f" : "f") + std::to_string(i);
    ann->sendRaw("putFile " + name + " 2 644 1300000000\nx\n");
    ASSERT_EQ(ann->readReply().final, "OK file stored") << name;
  }
  ann->sendRaw("putFile empty 0 644 1300000000\n");
  ASSERT_EQ(ann->readReply().final, "OK file stored");
  for (const char* name : {"big1", "sub/big2"}) {
    ASSERT_EQ(ann->command(std::string("putFileStart ") + name).final, "OK file created");
    ann->sendRaw("putFileContinue 3\nabc");
    ASSERT_EQ(ann->readReply().final, "OK file continued");
    ASSERT_EQ(ann->command("putFileEnd 644 1300000000").final, "OK file closed");
  }
  ASSERT_EQ(ann->command("closeSession").final, "OK ");
  Reply info = ann->command("getSessionInfo eight");
  EXPECT_TRUE(info.has("HINT files 8"))
      << info.lines.size() << " " << (info.lines.empty() ? "" : info.lines[0]);
  EXPECT_TRUE(info.has("HINT tracks 1"));
}

}  // namespace
