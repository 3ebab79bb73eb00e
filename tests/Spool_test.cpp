// Black-box tests of sessions and uploads: trees and tracks go through the
// protocol and are checked in the spool on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>

#include "tests/DaemonHarness.h"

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
  // The next connection reopens the session.
  auto again = connect();
  again->command("setProtocol 4");
  again->command("login bea " + daemon_.mailedPassword());
  Reply reopened = again->command("openSession half");
  EXPECT_EQ(reopened.final, "OK ");
  EXPECT_TRUE(reopened.has("HINT files 1")) << reopened.lines.size();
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
