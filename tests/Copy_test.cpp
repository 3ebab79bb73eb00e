// Black-box tests of burnCopy: the daemon copies a master in one simulated
// drive onto media in another, with the simulated cdrecord (reading the
// source's device file) or the simulated cdrdao (on the fly), and releases
// both drives on every path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "os/TestLoopback.h"
#include "tests/DaemonHarness.h"
#include "tests/IsoImage.h"

namespace {

namespace fs = std::filesystem;

// One HTTP exchange; the body of the answer.
std::string statusPage(int port) {
  std::string answer = loopback::talk(port, "GET /status.html HTTP/1.0\r\nHost: burner\r\n\r\n");
  size_t body = answer.find("\r\n\r\n");
  return body == std::string::npos ? "" : answer.substr(body + 4);
}

// The writers table's cells of drive `number` (from 1): its row's text.
std::string writerRow(const std::string& page, int number) {
  std::string cell = ">" + std::to_string(number) + "</td>";
  size_t at = page.find(cell, page.find("Writers"));
  if (at == std::string::npos) return "";
  return page.substr(at, page.find("</tr>", at) - at);
}

class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy((fs::path(__FILE__).parent_path().parent_path() / "www").string(),
             daemon_.path("http"),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    daemon_.set("ejectOnReservation", "off");
    daemon_.set("cdrdaoSimulationPath", DaemonHarness::binary("cdrdao-dummy"));
    // Drive 1, a reader that writes no CD, holds the master: it is the
    // source drive. Drive 0 is the writer, empty until the job asks for a
    // medium.
    daemon_.simdrive(
        "add 1 --address 0,1,0 --device /dev/sr1 --vendor TOSHIBA --model "
        "'DVD-ROM SD-M1712' --media DVD-ROM");
    fs::create_directories(daemon_.path("tree/sub"));
    DaemonHarness::writeFile(daemon_.path("tree/master.txt"), "on the master\n");
    DaemonHarness::writeFile(daemon_.path("tree/sub/big.bin"), std::string(1500000, 'm'));
    master_ = daemon_.path("master.iso");
    iso::capture("genisoimage -quiet -R -o '" + master_ + "' '" + daemon_.path("tree") + "'");
    ASSERT_GT(fs::file_size(master_), 1500000u);
    daemon_.simdrive("insert 1 CD-ROM closed --image " + master_);
    daemon_.simdrive("remove 0");
  }

  std::unique_ptr<ProtocolClient> connect() {
    auto client = std::make_unique<ProtocolClient>(daemon_.port());
    EXPECT_EQ(client->greeting().final, "OK connected") << daemon_.log();
    EXPECT_EQ(client->command("setProtocol 4").final, "OK ");
    return client;
  }

  // Runs burnCopy as an operator would: the master goes back into the
  // source drive when the server asks for it, a blank medium into the
  // writer at each reservation (the written one kept as copyN.img).
  Reply copy(ProtocolClient& client, const std::function<void(const std::string&)>& onLine = {}) {
    client.sendRaw("burnCopy\n");
    Reply reply;
    int reservations = 0;
    for (;;) {
      std::string line = client.readLine(120000);
      if (line.empty()) return reply;
      if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0) {
        reply.final = line;
        if (reservations > 0 && fs::exists(disc(0)))
          fs::copy_file(disc(0), copyImage(reservations), fs::copy_options::overwrite_existing);
        return reply;
      }
      reply.lines.push_back(line);
      if (line.rfind("INFO Please insert the master CD into the drive No. 2 (", 0) == 0)
        daemon_.simdrive("load 1");
      if (line == "HINT writer reserved") {
        if (reservations++ > 0)
          fs::copy_file(disc(0), copyImage(reservations - 1), fs::copy_options::overwrite_existing);
        daemon_.simdrive("insert 0 CD-R");
      }
      if (onLine) onLine(line);
    }
  }
  std::string disc(int drive) {
    return daemon_.path("drives/" + std::to_string(drive) + "/disc.img");
  }
  std::string copyImage(int n) { return daemon_.path("copy" + std::to_string(n) + ".img"); }
  std::string state(int drive) {
    return DaemonHarness::readFile(daemon_.path("drives/" + std::to_string(drive) + "/state"));
  }
  void expectCopyOfTheMaster(const std::string& image) {
    std::string original = DaemonHarness::readFile(master_);
    std::string copied = DaemonHarness::readFile(image);
    ASSERT_GE(copied.size(), original.size()) << image;
    EXPECT_TRUE(copied.compare(0, original.size(), original) == 0) << image;
    EXPECT_EQ(iso::file(image, "/master.txt"), "on the master\n");
  }
  // Both drives free again on the status page.
  void expectBothFree() {
    std::string page = statusPage(daemon_.port());
    EXPECT_NE(writerRow(page, 1).find("free"), std::string::npos) << page;
    EXPECT_NE(writerRow(page, 2).find("free"), std::string::npos) << page;
  }

  DaemonHarness daemon_;
  std::string master_;
};

TEST_F(CopyTest, WithCdrecordWhileTheSourceShowsReading) {
  daemon_.set("cdrdao", "off");
  daemon_.simdrive("set 0 throughput=600");  // a few seconds of copying to look at
  daemon_.start();
  auto client = connect();
  std::string shownWhileCopying;
  Reply reply = copy(*client, [&](const std::string& line) {
    if (line != "HINT cdrecord started") return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string row = writerRow(statusPage(daemon_.port()), 2);
      if (row.find("reading") != std::string::npos) {
        shownWhileCopying = row;
        break;
      }
    }
  });
  ASSERT_EQ(reply.final, "OK cdrecord success") << daemon_.log();
  EXPECT_NE(shownWhileCopying.find("reading"), std::string::npos)
      << "the source drive never showed as reading";
  EXPECT_TRUE(reply.has("HINT CD detected"));
  bool progress = false;
  for (const std::string& line : reply.lines) progress |= line.rfind("HINT Track 01: ", 0) == 0;
  EXPECT_TRUE(progress);
  expectCopyOfTheMaster(copyImage(1));
  EXPECT_NE(daemon_.log().find("<-isosize>"), std::string::npos);
  // The writer was ejected after its copy, the master at the end.
  EXPECT_NE(state(0).find("tray=open"), std::string::npos);
  EXPECT_NE(state(1).find("tray=open"), std::string::npos);
  expectBothFree();
}

// The server opens the source's tray for the master; nothing reads the
// source before it holds a readable medium again, also when the blank is in
// the writer from the start. A blank medium in the source is sent back out.
TEST_F(CopyTest, TheCopyWaitsForAReadableMaster) {
  daemon_.set("cdrdao", "off");
  daemon_.start();
  daemon_.simdrive("insert 0 CD-R");  // the blank is in before the job asks
  auto client = connect();
  client->sendRaw("burnCopy\n");
  Reply reply;
  for (std::string line; !(line = client->readLine(120000)).empty();) {
    if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0) {
      reply.final = line;
      break;
    }
    reply.lines.push_back(line);
    if (line.rfind("INFO Please insert the master CD into the drive No. 2 (", 0) == 0) {
      // The master's tray is open: the server looks, and waits.
      ASSERT_TRUE(
          daemon_.waitForLog("CopyJob: waiting for the master CD in the drive No. 2", 30000))
          << daemon_.log();
      EXPECT_NE(state(1).find("tray=open"), std::string::npos);
      daemon_.simdrive("insert 1 CD-R");  // a blank by mistake, the tray closed on it
    }
    if (line == "INFO The medium in the drive No. 2 is blank: please insert the master CD!") {
      EXPECT_NE(state(1).find("tray=open"), std::string::npos) << "the blank is not ejected";
      daemon_.simdrive("insert 1 CD-ROM closed --image " + master_);
    }
  }
  ASSERT_EQ(reply.final, "OK cdrecord success") << daemon_.log();
  EXPECT_TRUE(
      reply.has("INFO The medium in the drive No. 2 is blank: please insert the master CD!"));
  expectCopyOfTheMaster(disc(0));
  expectBothFree();
}

// A client may give the wait for the master up, as the wait for a medium.
TEST_F(CopyTest, TheWaitForTheMasterCanBeCancelled) {
  daemon_.start();
  daemon_.simdrive("insert 0 CD-R");
  auto client = connect();
  client->sendRaw("burnCopy\n");
  Reply reply;
  for (std::string line; !(line = client->readLine(120000)).empty();) {
    if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0) {
      reply.final = line;
      break;
    }
    if (line.rfind("INFO Please insert the master CD", 0) == 0) {
      ASSERT_TRUE(daemon_.waitForLog("CopyJob: waiting for the master CD", 30000)) << daemon_.log();
      client->sendRaw("noop\n");
    }
  }
  EXPECT_EQ(reply.final, "ERR waiting for the master CD cancelled") << daemon_.log();
  EXPECT_EQ(client->readReply().final, "OK ");  // the cancelling line runs as a command
  EXPECT_EQ(DaemonHarness::readFile(disc(0)).size(), 0u) << "the blank was written";
  expectBothFree();
}

TEST_F(CopyTest, TwoCopiesWithCdrdao) {
  daemon_.start();
  auto client = connect();
  ASSERT_EQ(client->command("setCopies 2").final, "OK ");
  Reply reply = copy(*client);
  ASSERT_EQ(reply.final, "OK cdrecord success") << daemon_.log();
  expectCopyOfTheMaster(copyImage(1));
  expectCopyOfTheMaster(copyImage(2));
  std::string log = daemon_.log();
  EXPECT_NE(log.find("cdrecord success (copy 1)"), std::string::npos);
  EXPECT_NE(log.find("cdrecord success (copy 2)"), std::string::npos);
  EXPECT_NE(log.find("<--on-the-fly>"), std::string::npos);
  EXPECT_TRUE(reply.has("HINT Track 01: 1 of 1")) << ::testing::PrintToString(reply.lines);
  expectBothFree();
}

// A failed copy answers with the tool's reason, releases and ejects both
// drives, and the next job runs.
struct Failure {
  const char* name;
  bool cdrdao;
  const char* fault;  // simdrive arguments
  const char* message;
};

// Test names and messages show the case by its name.
void PrintTo(const Failure& failure, std::ostream* out) { *out << failure.name; }

class FailingCopy : public CopyTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(FailingCopy, ReleasesBothDrives) {
  auto [name, cdrdao, fault, message] = GetParam();
  daemon_.set("cdrdao", cdrdao ? "on" : "off");
  daemon_.start();
  daemon_.simdrive(fault);
  auto client = connect();
  Reply reply = copy(*client, [&](const std::string& line) {
    // The writer's faults go with the blank medium inserted for the copy.
    if (line == "HINT writer reserved" && std::string(fault).find(" 0 ") != std::string::npos)
      daemon_.simdrive(fault);
  });
  EXPECT_EQ(reply.final, std::string("ERR ") + message) << daemon_.log();
  EXPECT_NE(state(1).find("tray=open"), std::string::npos) << "the master is ejected";
  expectBothFree();

  daemon_.simdrive("clear 0");
  daemon_.simdrive("clear 1");
  daemon_.simdrive("insert 1 CD-ROM closed --image " + master_);
  Reply next = copy(*client);
  EXPECT_EQ(next.final, "OK cdrecord success") << daemon_.log();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailingCopy,
    ::testing::Values(
        Failure{"CdrdaoUnreadableMaster", true, "fault 1 unreadable 1",
                "Read error while copying data from track."},
        Failure{"CdrdaoMediumError", true, "fault 0 medium-error 1", "Write data failed."},
        Failure{"CdrdaoKilled", true, "fault 0 die-mid-write 1", "cdrdao was killed by signal 9"},
        Failure{"CdrecordUnreadableMaster", false, "fault 1 unreadable 1",
                "Input/output error. read error on input file"},
        Failure{"CdrecordKilled", false, "fault 0 die-mid-write 1",
                "cdrecord was killed by signal 9"}),
    [](const ::testing::TestParamInfo<Failure>& info) { return std::string(info.param.name); });

TEST_F(CopyTest, OneDriveIsNotEnough) {
  fs::remove_all(daemon_.path("drives/1"));
  daemon_.start();
  auto client = connect();
  EXPECT_EQ(client->command("burnCopy").final,
            "ERR A CD copy needs two drives: no other drive can write the copy");
  // Nothing is left queued: a burn on the one drive runs.
  ASSERT_EQ(client->command("newSession").final, "OK ");
  client->sendRaw("putFile a.txt 2 644 1300000000\na\n");
  ASSERT_EQ(client->readReply().final, "OK file stored");
  daemon_.simdrive("insert 0 CD-R");
  client->sendRaw("burnSession\n");
  Reply burn;
  for (std::string line = client->readLine(60000); !line.empty(); line = client->readLine(60000))
    if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0) {
      burn.final = line;
      break;
    }
  EXPECT_EQ(burn.final, "OK cdrecord success") << daemon_.log();
}

// With setVerify each copy is compared with the master in the source drive
// (by bytes, as far as the master's volume goes); a copy that reads back
// wrong fails the job.
TEST_F(CopyTest, VerifiedCopies) {
  daemon_.set("cdrdao", "off");  // cdrecord copies: its simulation knows corrupt-after-write
  daemon_.start();
  auto client = connect();
  ASSERT_EQ(client->command("setVerify").final, "OK ");
  Reply reply = copy(*client);
  EXPECT_EQ(reply.final, "OK cdrecord success") << daemon_.log();
  EXPECT_TRUE(reply.has("HINT verifying"));
  EXPECT_TRUE(reply.has("HINT percentDone 100")) << daemon_.log();

  ASSERT_EQ(client->command("setVerify").final, "OK ");
  daemon_.simdrive("insert 1 CD-ROM closed --image " + master_);
  daemon_.simdrive("fault 0 corrupt-after-write 1");
  reply = copy(*client);
  EXPECT_EQ(reply.final.rfind("ERR error: block ", 0), 0u) << reply.final << daemon_.log();
}

// Drives without a CD reading speed cannot be the source.
TEST_F(CopyTest, NoReader) {
  daemon_.set("device.PLEXTORCD-RPX-W1210A-1.CD", "0");
  daemon_.set("device.TOSHIBADVD-ROMSD-M1712-1.CD", "0");
  daemon_.start();
  auto client = connect();
  EXPECT_EQ(client->command("burnCopy").final, "ERR not supported") << daemon_.log();
}

}  // namespace
