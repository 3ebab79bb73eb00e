// Black-box tests of verification and write protection: burn jobs with
// setVerify on CD and DVD against the drive simulator, QVNverify reading
// the simulated discs, and media accepted or refused by their key.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "tests/DaemonHarness.h"
#include "tests/IsoImage.h"

namespace {

namespace fs = std::filesystem;

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_.set("ejectOnReservation", "off");
    daemon_.set("ejectOnDone", "off");
    daemon_.set("growisofsSimulationPath", fs::absolute(DaemonHarness::binary("growisofs-dummy")));
    daemon_.set("DVDplusRW_formatSimulationPath",
                fs::absolute(DaemonHarness::binary("dvd+rw-format-dummy")));
    daemon_.simdrive(
        "add 1 --address 1,0,0 --vendor HL-DT-ST --model DVD+-RW_GSA-H10N --media "
        "CD-R,CD-RW,DVD+R,DVD+RW --speeds CD-R:16,DVD+R:8,DVD+RW:4");
  }
  std::unique_ptr<ProtocolClient> connect() {
    auto client = std::make_unique<ProtocolClient>(daemon_.port());
    EXPECT_EQ(client->greeting().final, "OK connected") << daemon_.log();
    EXPECT_EQ(client->command("setProtocol 4").final, "OK ");
    return client;
  }
  void upload(ProtocolClient& client, const std::string& name, const std::string& data) {
    client.sendRaw("putFile " + name + " " + std::to_string(data.size()) + " 644 1300000000\n" +
                   data);
    ASSERT_EQ(client.readReply().final, "OK file stored") << name;
  }
  // Sends `command` and reads its lines up to the final reply.
  Reply job(ProtocolClient& client, const std::string& command,
            const std::function<void(const std::string&)>& onLine = {}) {
    client.sendRaw(command + "\n");
    Reply reply;
    for (;;) {
      std::string line = client.readLine(120000);
      if (line.empty()) return reply;
      if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0) {
        reply.final = line;
        return reply;
      }
      reply.lines.push_back(line);
      if (onLine) onLine(line);
    }
  }
  // A data session with a 3 MB file (most of the disc: a fault in the
  // middle of the written blocks lands in it) and a small one.
  Reply burnVerified(ProtocolClient& client, const std::vector<std::string>& options,
                     const std::string& command = "burnSession") {
    EXPECT_EQ(client.command("newSession").final, "OK ");
    for (const std::string& option : options)
      EXPECT_EQ(client.command(option).final, "OK ") << option;
    upload(client, "big.bin", big_);
    upload(client, "small.txt", "small\n");
    return job(client, command);
  }
  static std::vector<int> percents(const Reply& reply) {
    std::vector<int> values;
    bool verifying = false;
    for (const std::string& line : reply.lines) {
      if (line == "HINT verifying") verifying = true;
      if (verifying && line.rfind("HINT percentDone ", 0) == 0)
        values.push_back(std::stoi(line.substr(17)));
    }
    return values;
  }
  std::string disc(int drive = 0) {
    return daemon_.path("drives/" + std::to_string(drive) + "/disc.img");
  }

  DaemonHarness daemon_;
  std::string big_ = [] {
    std::string data(3 * 1024 * 1024, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 % 253);
    return data;
  }();
};

TEST_F(VerifyTest, ACorrectCdVerifiesWithRisingPercent) {
  daemon_.start();
  auto client = connect();
  Reply reply = burnVerified(*client, {"setVerify"});
  ASSERT_EQ(reply.final, "OK cdrecord success") << daemon_.log();
  auto at = [&](const std::string& line) {
    return std::find(reply.lines.begin(), reply.lines.end(), line) - reply.lines.begin();
  };
  EXPECT_LT(at("HINT cdrecord started"), at("HINT verifying"));
  EXPECT_TRUE(reply.has("QVNverify 1")) << daemon_.log();
  std::vector<int> values = percents(reply);
  ASSERT_FALSE(values.empty());
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
  EXPECT_EQ(values.back(), 100);
  EXPECT_GT(values.front(), 0);
  EXPECT_NE(daemon_.log().find("Server::verify()"), std::string::npos);
  // Detection made the writer's ".CD" item (16): the reading speed limit.
  EXPECT_NE(daemon_.log().find("maxSpeed=16"), std::string::npos) << daemon_.log();
}

TEST_F(VerifyTest, AFlippedByteFailsTheJob) {
  daemon_.start();
  daemon_.simdrive("fault 0 corrupt-after-write 1");
  auto client = connect();
  Reply reply = burnVerified(*client, {"setVerify"});
  EXPECT_EQ(reply.final, "ERR 1 verify errors") << daemon_.log();
  bool named = false;
  for (const std::string& line : reply.lines)
    named = named || line.rfind("QVNverify error: /big.bin differs at byte ", 0) == 0;
  EXPECT_TRUE(named);
  // The same fault without setVerify goes unnoticed: nothing is verified.
  daemon_.simdrive("insert 0 CD-R");
  daemon_.simdrive("fault 0 corrupt-after-write 1");
  reply = burnVerified(*client, {});
  EXPECT_EQ(reply.final, "OK cdrecord success");
  EXPECT_FALSE(reply.has("HINT verifying"));
}

TEST_F(VerifyTest, SkippedWithTheLaserOffAndForImagesComparedByBytes) {
  daemon_.start();
  auto client = connect();
  Reply reply = burnVerified(*client, {"setVerify", "setLaserOff"});
  EXPECT_EQ(reply.final, "OK cdrecord success");
  EXPECT_FALSE(reply.has("HINT verifying"));

  // An image track: compared with the medium byte by byte.
  fs::create_directories(daemon_.path("tree"));
  DaemonHarness::writeFile(daemon_.path("tree/inside.txt"), big_);
  iso::capture("genisoimage -quiet -R -o '" + daemon_.path("given.iso") + "' '" +
               daemon_.path("tree") + "'");
  std::string image = DaemonHarness::readFile(daemon_.path("given.iso"));
  daemon_.simdrive("insert 0 CD-R");
  ASSERT_EQ(client->command("newSession").final, "OK ");
  ASSERT_EQ(client->command("setVerify").final, "OK ");
  client->sendRaw("putTrack iso " + std::to_string(image.size()) + "\n" + image);
  ASSERT_TRUE(client->readReply().ok()) << daemon_.log();
  reply = job(*client, "burnSession");
  EXPECT_EQ(reply.final, "OK cdrecord success") << daemon_.log();
  EXPECT_TRUE(reply.has("HINT verifying"));
  EXPECT_EQ(percents(reply).back(), 100);

  daemon_.simdrive("insert 0 CD-R");
  daemon_.simdrive("fault 0 corrupt-after-write 1");
  ASSERT_EQ(client->command("newSession").final, "OK ");
  ASSERT_EQ(client->command("setVerify").final, "OK ");
  client->sendRaw("putTrack iso " + std::to_string(image.size()) + "\n" + image);
  ASSERT_TRUE(client->readReply().ok());
  reply = job(*client, "burnSession");
  // An image's failure is the tool's last line.
  EXPECT_EQ(reply.final.rfind("ERR error: block ", 0), 0u) << reply.final;
}

TEST_F(VerifyTest, DvdSessionsAndASecondCdSessionVerify) {
  daemon_.start();
  daemon_.simdrive("insert 1 DVD+RW");
  auto client = connect();
  // Two sessions on a DVD+RW: growisofs reloads the tray (no tray cycle),
  // the second grows the file system that lists the first one's files.
  Reply reply = burnVerified(*client, {"setMedium DVD+RW", "setVerify"});
  EXPECT_EQ(reply.final, "OK cdrecord success") << daemon_.log();
  EXPECT_TRUE(reply.has("HINT verifying"));
  EXPECT_EQ(percents(reply).back(), 100);
  ASSERT_EQ(client->command("newSession").final, "OK ");
  ASSERT_EQ(client->command("setMedium DVD+RW").final, "OK ");
  ASSERT_EQ(client->command("setVerify").final, "OK ");
  upload(*client, "second.txt", "second session\n");
  reply = job(*client, "burnSession");
  EXPECT_EQ(reply.final, "OK cdrecord success") << daemon_.log();
  // Protocol 4 starts without Rock Ridge and Joliet: plain ISO 9660 names.
  EXPECT_NE(iso::files(disc(1)).find("/BIG.BIN;1"), std::string::npos) << iso::files(disc(1));

  // A corrupt DVD+R session fails the same way as a CD.
  daemon_.simdrive("insert 1 DVD+R");
  daemon_.simdrive("fault 1 corrupt-after-write 1");
  reply = burnVerified(*client, {"setMedium DVD+R", "setVerify"});
  EXPECT_EQ(reply.final, "ERR 1 verify errors") << daemon_.log();

  // A second CD session, verified against its own files only.
  reply = burnVerified(*client, {"setVerify"}, "burnSession multi");
  EXPECT_EQ(reply.final, "OK cdrecord success") << daemon_.log();
  ASSERT_EQ(client->command("newSession").final, "OK ");
  ASSERT_EQ(client->command("setVerify").final, "OK ");
  upload(*client, "later.txt", "later\n");
  reply = job(*client, "burnSession");
  EXPECT_EQ(reply.final, "OK cdrecord success") << daemon_.log();
  EXPECT_TRUE(reply.has("HINT verifying"));
}

TEST_F(VerifyTest, KeyedMediaAreAcceptedOnlyWithTheirKey) {
  daemon_.start();
  auto client = connect();
  Reply reply = burnVerified(*client, {"setWriteProtection K1"}, "burnSession multi");
  ASSERT_EQ(reply.final, "OK cdrecord success") << daemon_.log();
  std::string header = iso::header(disc());
  EXPECT_NE(header.find("preparer id: Key: K1, REDodorud Pro 2.6.0"), std::string::npos) << header;

  // Appending waits for a usable medium; a refused one is ejected and the
  // reservation goes on, so the test cancels it once the refusal is seen.
  // The key is read from the last session: every appended one carries it.
  struct Case {
    std::vector<std::string> options;
    std::string refusal;  // "" = accepted
  } cases[] = {
      {{"setAcceptKey K1", "setWriteProtection K1"}, ""},
      {{"setWriteProtection K1"}, "HINT invalid key \"K1\" -> eject"},
      {{"setAcceptKey K2", "setWriteProtection K1"}, "HINT invalid key \"K1\" -> eject"},
      {{"setAcceptKey K1", "setRejectUnprotectedCD", "setWriteProtection K1"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal.empty() ? "accepted" : c.refusal);
    daemon_.simdrive("load 0");
    ASSERT_EQ(client->command("newSession").final, "OK ");
    for (const std::string& option : c.options)
      ASSERT_EQ(client->command(option).final, "OK ") << option;
    upload(*client, "more.txt", "more\n");
    reply = job(*client, "burnSession multi", [&](const std::string& line) {
      if (line == c.refusal) client->sendRaw("noop\n");
    });
    EXPECT_TRUE(reply.has("HINT Medium not empty. Reading key..."));
    if (c.refusal.empty()) {
      EXPECT_EQ(reply.final, "OK cdrecord success") << daemon_.log();
    } else {
      EXPECT_TRUE(reply.has(c.refusal));
      EXPECT_EQ(reply.final, "ERR reservation cancelled");
      EXPECT_EQ(client->readReply().final, "OK ");  // the noop
    }
  }

  // An unprotected written medium, and a blank one.
  daemon_.simdrive("insert 0 CD-R");
  reply = burnVerified(*client, {}, "burnSession multi");
  ASSERT_EQ(reply.final, "OK cdrecord success");
  struct Refusal {
    std::string option;
    std::string setUp;
    std::string hint;
  } refusals[] = {
      {"setRejectUnprotectedCD", "load 0", "HINT no key -> eject"},
      {"setRejectEmptyCD", "insert 0 CD-R", "HINT medium is blank -> eject"},
  };
  for (const Refusal& r : refusals) {
    daemon_.simdrive(r.setUp);
    ASSERT_EQ(client->command("newSession").final, "OK ");
    ASSERT_EQ(client->command(r.option).final, "OK ");
    upload(*client, "x.txt", "x\n");
    reply = job(*client, "burnSession", [&](const std::string& line) {
      if (line == r.hint) client->sendRaw("noop\n");
    });
    EXPECT_TRUE(reply.has(r.hint)) << r.option;
    EXPECT_EQ(reply.final, "ERR reservation cancelled");
    EXPECT_EQ(client->readReply().final, "OK ");
  }
  EXPECT_TRUE(reply.has("HINT Medium detected. Reading TOC..."));
}

TEST_F(VerifyTest, FeatureSummaryAndTheSwitchesOff) {
  daemon_.set("verify", "off");
  daemon_.set("writeProtection", "off");
  daemon_.start();
  auto client = std::make_unique<ProtocolClient>(daemon_.port());
  Reply hello = client->greeting();
  EXPECT_FALSE(hello.has("HINT verify"));
  EXPECT_FALSE(hello.has("HINT writeProtection"));
  EXPECT_EQ(client->command("setVerify").final, "ERR not supported");
  // writeProtection off: a keyed medium is any written medium.
  ASSERT_EQ(client->command("setProtocol 4").final, "OK ");
  Reply reply = burnVerified(*client, {"setWriteProtection K1"}, "burnSession multi");
  ASSERT_EQ(reply.final, "OK cdrecord success");
  daemon_.simdrive("load 0");
  ASSERT_EQ(client->command("newSession").final, "OK ");
  upload(*client, "y.txt", "y\n");
  reply = job(*client, "burnSession");
  EXPECT_EQ(reply.final, "OK cdrecord success");
  EXPECT_FALSE(reply.has("HINT Medium not empty. Reading key..."));
}

}  // namespace
