// Black-box tests of the server under attack from its own clients: sizes
// past every limit, account names that are no path component, password
// guessing, links out of the export directory, set-user-id uploads and
// project lines the disk does not take.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/DaemonHarness.h"
#include "tests/IsoImage.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A client greeted and switched to protocol 4.
std::unique_ptr<ProtocolClient> connect(DaemonHarness& daemon) {
  auto client = std::make_unique<ProtocolClient>(daemon.port());
  EXPECT_EQ(client->greeting().final, "OK connected") << daemon.log();
  EXPECT_EQ(client->command("setProtocol 4").final, "OK ");
  return client;
}

// Makes the account `name` through newAccount and the fake mail program;
// returns its password.
std::string makeAccount(DaemonHarness& daemon, const std::string& name) {
  auto client = connect(daemon);
  EXPECT_EQ(client->command("newAccount " + name + " " + name + "@example.org").final, "OK added");
  return daemon.mailedPassword();
}

class HardeningTest : public ::testing::Test {
 protected:
  void start() {
    daemon_.installFakeMail();
    DaemonHarness::writeFile(daemon_.path("etc/accounts"), "");
    daemon_.start();
  }
  DaemonHarness daemon_;
};

// 2^63 - 1 overflowed the size arithmetic: the sanitizer build aborted, a
// release build stored past the limit and deleted other users' sessions.
TEST_F(HardeningTest, SizesNoSpoolCouldHoldEndTheConnectionAndHarmNoOne) {
  daemon_.set("maxMBytesPerSession", "1");
  start();
  std::string password = makeAccount(daemon_, "alice");
  {
    auto alice = connect(daemon_);
    ASSERT_EQ(alice->command("login alice " + password).final, "OK LOGIN completed");
    ASSERT_EQ(alice->command("newSession kept").final, "OK ");
    alice->sendRaw("putFile a.txt 5 644 0\nhello");
    ASSERT_EQ(alice->readReply().final, "OK file stored");
    ASSERT_EQ(alice->command("closeSession").final, "OK ");
  }
  const std::string kept = daemon_.path("spool/alice-kept");
  ASSERT_TRUE(fs::exists(kept + "/REDodorud.info"));

  const std::string huge = "9223372036854775807";
  const char* const setups[][2] = {
      {"putFile big " /* size */, " 644 0"},
      {"putFileContinue ", ""},
      {"putTrack raw ", ""},
  };
  for (const auto& setup : setups) {
    auto client = connect(daemon_);
    ASSERT_EQ(client->command("newSession").final, "OK ");
    ASSERT_EQ(client->command("putFileStart big").final, "OK file created");
    Reply reply = client->command(setup[0] + huge + setup[1]);
    EXPECT_EQ(reply.final, "ERR session to big") << setup[0];
    EXPECT_TRUE(client->closedByServer()) << setup[0];
  }
  // Just above the allowance, but a size the spool could hold: refused, its
  // bytes are skipped, and the connection goes on.
  auto client = connect(daemon_);
  ASSERT_EQ(client->command("newSession").final, "OK ");
  long long justAbove = 1048576 + 1;
  client->sendRaw("putFile big " + std::to_string(justAbove) + " 644 0\n");
  std::string chunk(1 << 20, 'x');
  for (long long sent = 0; sent < justAbove; sent += static_cast<long long>(chunk.size()))
    client->sendRaw(chunk.substr(0, static_cast<size_t>(std::min<long long>(
                                        justAbove - sent, static_cast<long long>(chunk.size())))));
  EXPECT_EQ(client->readReply(60000).final, "ERR session to big");
  EXPECT_EQ(client->command("noop").final, "OK ");

  EXPECT_TRUE(fs::exists(kept + "/REDodorud.info"));
  EXPECT_EQ(DaemonHarness::readFile(kept + "/track001/a.txt"), "hello");
  EXPECT_EQ(daemon_.log().find("runtime error"), std::string::npos);
}

TEST_F(HardeningTest, AccountNamesMustBeOnePlainPathComponent) {
  start();
  auto client = connect(daemon_);
  for (const char* name : {".", "..", ".hidden", "#comment", "a/b"})
    EXPECT_EQ(client->command(std::string("newAccount ") + name + " x@example.org").final,
              "ERR invalid user name")
        << name;
  // An account file edited by hand may hold such a line: it cannot log in.
  std::string password = makeAccount(daemon_, "bob");
  std::string accounts = DaemonHarness::readFile(daemon_.path("etc/accounts"));
  std::string hash = accounts.substr(4, 11);  // "bob:" then the hash
  DaemonHarness::writeFile(daemon_.path("etc/accounts"),
                           accounts + ".:" + hash + ":x@example.org\n");
  EXPECT_EQ(client->command("login . " + password).final, "ERR Unknown user.");
  // Still not logged in: no projects of anyone's.
  Reply projects = client->command("listProjects");
  EXPECT_TRUE(projects.lines.empty());
}

// ":" is stored as "_": logging in as ":unknown" is the account "_unknown",
// and must not take the owner key of the anonymous sessions.
TEST_F(HardeningTest, ALoginNeverSharesTheAnonymousOwnerKey) {
  start();
  std::string password = makeAccount(daemon_, "_unknown");
  auto anonymous = connect(daemon_);
  ASSERT_EQ(anonymous->command("newSession").final, "OK ");
  auto intruder = connect(daemon_);
  ASSERT_EQ(intruder->command("login :unknown " + password).final, "OK LOGIN completed");
  Reply list = intruder->command("listSessions");
  EXPECT_EQ(list.final, "OK ");
  EXPECT_TRUE(list.lines.empty()) << list.lines.front();
}

// Times shortened through the daemon's environment: each failure answered
// after 300 ms, ten failures block the address for 3 s.
TEST_F(HardeningTest, FailedLoginsAreSlowedAndTenBlockTheAddress) {
  daemon_.setEnv("REDodorudLoginDelayMillis", "300");
  daemon_.setEnv("REDodorudLoginBlockSeconds", "3");
  start();
  std::string password = makeAccount(daemon_, "eve");
  auto guesser = connect(daemon_);
  auto begin = Clock::now();
  EXPECT_EQ(guesser->command("login eve WRONG001").final, "ERR Invalid password.");
  EXPECT_GE(secondsSince(begin), 0.3);
  EXPECT_EQ(guesser->command("login nobody WRONG002").final, "ERR Unknown user.");
  for (int i = 3; i <= 10; ++i)
    EXPECT_EQ(guesser->command("login eve WRONG" + std::to_string(100 + i)).final,
              "ERR Invalid password.");
  auto blockedAt = Clock::now();
  // The address is blocked, also on a new connection and for the right password.
  auto other = connect(daemon_);
  EXPECT_EQ(other->command("login eve " + password).final,
            "ERR Too many failed logins; try again in a minute.");
  std::string final;
  while (secondsSince(blockedAt) < 20) {
    final = other->command("login eve " + password).final;
    if (final == "OK LOGIN completed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(final, "OK LOGIN completed");
  EXPECT_GE(secondsSince(blockedAt), 2.5);
}

TEST_F(HardeningTest, AProjectLineTheDiskRefusesIsAnError) {
  start();
  std::string password = makeAccount(daemon_, "pat");
  fs::create_directories(daemon_.path("home/pat"));
  fs::create_symlink("/dev/full", daemon_.path("home/pat/full"));
  auto client = connect(daemon_);
  ASSERT_EQ(client->command("login pat " + password).final, "OK LOGIN completed");
  ASSERT_EQ(client->command("saveProject full").final, "OK ");
  EXPECT_EQ(client->command("add a b").final, "ERR Cannot write to the project file.");
}

TEST_F(HardeningTest, UploadedModesKeepOnlyThePermissionBits) {
  start();
  auto client = connect(daemon_);
  ASSERT_EQ(client->command("newSession").final, "OK ");
  client->sendRaw("putFile tool 2 6755 0\n#!");
  ASSERT_EQ(client->readReply().final, "OK file stored");
  ASSERT_EQ(client->command("putFileStart other").final, "OK file created");
  ASSERT_EQ(client->command("putFileEnd 7777 0").final, "OK file closed");
  std::string track = daemon_.path("spool/:unknown-0001/track001");
  struct stat st;
  ASSERT_EQ(::stat((track + "/tool").c_str(), &st), 0) << track;
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((track + "/other").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
}

class ExportLinksTest : public HardeningTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "links of another owner need root";
    fs::create_directories(daemon_.path("outside"));
    DaemonHarness::writeFile(daemon_.path("outside/f"), "outside\n");
  }
  // A link in the export directory, owned by `owner`.
  void link(const std::string& target, const std::string& name, uid_t owner) {
    std::string path = daemon_.path("export/" + name);
    fs::create_symlink(target, path);
    ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
  }
};

TEST_F(ExportLinksTest, ALinkOfAnotherUserDoesNotExist) {
  link("/etc", "etc-link", 65534);
  link(daemon_.path("outside"), "good", 0);  // the export directory's owner (root)
  start();
  auto client = connect(daemon_);
  ASSERT_EQ(client->command("newSession").final, "OK ");
  EXPECT_EQ(client->command("linkFile etc-link/hostname h").final,
            "ERR File etc-link/hostname does not exist on the server");
  EXPECT_EQ(client->command("linkFile etc-link e").final,
            "ERR File etc-link does not exist on the server");
  EXPECT_EQ(client->command("linkTrack etc-link/hostname iso").final,
            "ERR Track etc-link/hostname does not exist on the server");
  EXPECT_EQ(client->command("linkFile good/f f").final, "OK file linked");
  // The listing follows the same rule: it does not enter the link, and shows
  // it without its target's kind or size.
  EXPECT_EQ(client->command("list etc-link").final, "ERR not a directory");
  Reply top = client->command("list .");
  EXPECT_EQ(top.final, "OK list done");
  EXPECT_TRUE(top.has("HINT f 0 etc-link")) << ::testing::PrintToString(top.lines);
  Reply good = client->command("list good");
  EXPECT_EQ(good.lines, std::vector<std::string>{"HINT f 8 f"});
}

TEST_F(ExportLinksTest, UntrustedLinksInLinkedDirectoriesStayOffTheDisc) {
  fs::create_directories(daemon_.path("export/photos"));
  DaemonHarness::writeFile(daemon_.path("export/photos/ok.txt"), "ok\n");
  link("/etc/hostname", "photos/evil", 65534);
  link(daemon_.path("outside/f"), "photos/fine", 0);
  link(daemon_.path("outside"), "later", 0);
  daemon_.set("ejectOnReservation", "off");
  start();
  auto client = connect(daemon_);
  ASSERT_EQ(client->command("newSession").final, "OK ");
  client->command("setRockRidge");
  ASSERT_EQ(client->command("linkFile photos p").final, "OK file linked");
  ASSERT_EQ(client->command("linkFile later l").final, "OK file linked");
  // Replaced by another user's link after linkFile accepted it.
  fs::remove(daemon_.path("export/later"));
  link("/etc", "later", 65534);
  client->sendRaw("burnSession\n");
  std::string final;
  for (std::string line; !(line = client->readLine(120000)).empty();)
    if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0) {
      final = line;
      break;
    }
  ASSERT_EQ(final, "OK cdrecord success") << daemon_.log();
  std::string files = iso::files(daemon_.path("drives/0/disc.img"));
  EXPECT_NE(files.find("/p/ok.txt"), std::string::npos) << files;
  EXPECT_NE(files.find("/p/fine"), std::string::npos) << files;
  EXPECT_EQ(files.find("/p/evil"), std::string::npos) << files;
  EXPECT_EQ(files.find("/l"), std::string::npos) << files;
}

// A track that linkTrack linked is read by cdrecord straight from its path:
// a link put on that path after linkTrack is checked when the burn begins.
TEST_F(ExportLinksTest, ALinkedTrackIsCheckedAgainWhenItIsBurnt) {
  fs::create_directories(daemon_.path("private"));
  DaemonHarness::writeFile(daemon_.path("private/f"), "private\n");
  link(daemon_.path("outside"), "later", 0);
  daemon_.set("ejectOnReservation", "off");
  start();
  auto client = connect(daemon_);
  ASSERT_EQ(client->command("newSession").final, "OK ");
  ASSERT_EQ(client->command("linkTrack later/f iso").final, "OK track linked");
  fs::remove(daemon_.path("export/later"));
  link(daemon_.path("private"), "later", 65534);
  client->sendRaw("burnSession\n");
  std::string final;
  for (std::string line; !(line = client->readLine(120000)).empty();)
    if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0) {
      final = line;
      break;
    }
  EXPECT_EQ(final, "ERR Track later/f does not exist on the server") << daemon_.log();
  std::string disc = daemon_.path("drives/0/disc.img");
  EXPECT_EQ(DaemonHarness::readFile(disc).find("private"), std::string::npos);
}

}  // namespace
