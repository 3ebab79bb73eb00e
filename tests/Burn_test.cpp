// Black-box tests of the burn jobs against the drive simulator and the real
// genisoimage: upload, queue, reserve, image, write, eject, release.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "tests/DaemonHarness.h"
#include "tests/IsoImage.h"

namespace {

namespace fs = std::filesystem;

class BurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_.set("ejectOnReservation", "off");
    daemon_.set("logLevel", "4");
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
  // Reads the job's lines up to its final reply; `onLine` sees each one.
  Reply job(ProtocolClient& client, const std::function<void(const std::string&)>& onLine = {}) {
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
  std::string disc(int drive = 0) {
    return daemon_.path("drives/" + std::to_string(drive) + "/disc.img");
  }

  DaemonHarness daemon_;
};

TEST_F(BurnTest, DataSessionTwoCopiesStreamed) {
  daemon_.set("ejectOnReservation", "on");
  daemon_.set("useUTF8", "on");
  daemon_.set("debug", "Server::noDisc(),MediumInspector");
  daemon_.start();
  // The feature summary says that names are written as UTF-8.
  ProtocolClient probe(daemon_.port());
  EXPECT_TRUE(probe.greeting().has("HINT useUTF8"));
  probe.close();
  auto client = connect();
  ASSERT_EQ(client->command("newSession").final, "OK ");
  ASSERT_EQ(client->command("mkdir docs 755 1300000000").final, "OK directory created");
  ASSERT_EQ(client->command("mkdir docs/deep%20er 755 1300000000").final, "OK directory created");
  upload(*client, "docs/a%20b.txt", "with a blank\n");
  upload(*client, "docs/deep%20er/caf%u00E9.txt", "non-ASCII name\n");
  upload(*client, "top.bin", std::string(300000, '\x7f'));
  for (const char* option : {"setJoliet", "setRockRidge", "setCopies 2", "setVolumeID My%20Disc"})
    ASSERT_EQ(client->command(option).final, "OK ") << option;

  client->sendRaw("burnSession\n");
  int reservations = 0;
  std::vector<std::string> copies;
  Reply reply = job(*client, [&](const std::string& line) {
    if (line == "HINT writer reserved") {
      // The tray was opened for the medium: keep the previous copy, insert a blank.
      if (reservations++ > 0) {
        copies.push_back(daemon_.path("copy" + std::to_string(reservations - 1) + ".img"));
        fs::copy_file(disc(), copies.back());
      }
      daemon_.simdrive("insert 0 CD-R");
    }
  });
  ASSERT_EQ(reply.final, "OK cdrecord success") << daemon_.log();
  copies.push_back(daemon_.path("copy2.img"));
  fs::copy_file(disc(), copies.back());
  EXPECT_EQ(reservations, 2);
  for (const char* hint :
       {"HINT CD detected", "HINT making image", "HINT image ready", "HINT cdrecord started"})
    EXPECT_TRUE(reply.has(hint)) << hint;

  for (const std::string& image : copies) {
    std::string files = iso::files(image);
    EXPECT_NE(files.find("/docs/a b.txt"), std::string::npos) << files;
    EXPECT_NE(files.find("/docs/deep er/caf\xC3\xA9.txt"), std::string::npos) << files;
    EXPECT_EQ(iso::file(image, "/docs/a b.txt"), "with a blank\n");
    EXPECT_TRUE(iso::file(image, "/top.bin") == std::string(300000, '\x7f'));
    std::string header = iso::header(image);
    EXPECT_NE(header.find("Volume id: My Disc"), std::string::npos) << header;
    EXPECT_NE(header.find("REDodorud Pro 2.6.0"), std::string::npos) << header;
    EXPECT_NE(header.find("Joliet"), std::string::npos) << header;
  }
}

TEST_F(BurnTest, DataSessionFromImageFile) {
  daemon_.set("imageOnTheFly", "off");
  daemon_.start();
  auto client = connect();
  ASSERT_EQ(client->command("newSession").final, "OK ");
  client->command("setRockRidge");
  upload(*client, "readme.txt", "image file mode\n");
  client->sendRaw("burnSession\n");
  Reply reply = job(*client);
  ASSERT_EQ(reply.final, "OK cdrecord success") << daemon_.log();
  EXPECT_EQ(iso::file(disc(), "/readme.txt"), "image file mode\n");
  EXPECT_TRUE(fs::exists(daemon_.path("spool/cdimage0.iso")));
}

// With useUTF8 off a non-ASCII name is stored as its Latin-1 byte; the image
// tool must be told so, or it gives up on the Joliet tree.
TEST_F(BurnTest, Latin1NamesWithJoliet) {
  daemon_.start();
  // The feature summary tells the client which: no "useUTF8" line.
  ProtocolClient probe(daemon_.port());
  EXPECT_FALSE(probe.greeting().has("HINT useUTF8"));
  auto client = connect();
  ASSERT_EQ(client->command("newSession").final, "OK ");
  client->command("setJoliet");
  client->command("setRockRidge");
  upload(*client, "caf%E9.txt", "Latin-1 name\n");
  client->sendRaw("burnSession\n");
  ASSERT_EQ(job(*client).final, "OK cdrecord success") << daemon_.log();
  EXPECT_NE(iso::files(disc()).find("/caf\xE9.txt"), std::string::npos);
  EXPECT_NE(iso::header(disc()).find("Joliet"), std::string::npos);
}

TEST_F(BurnTest, ImageAndAudioSessions) {
  daemon_.start();
  // An ISO made here, sent as an image track.
  fs::create_directories(daemon_.path("isotree"));
  DaemonHarness::writeFile(daemon_.path("isotree/inside.txt"), "inside the image\n");
  iso::capture("genisoimage -quiet -R -o '" + daemon_.path("given.iso") + "' '" +
               daemon_.path("isotree") + "'");
  std::string iso = DaemonHarness::readFile(daemon_.path("given.iso"));
  ASSERT_FALSE(iso.empty());
  auto client = connect();
  client->command("newSession");
  client->sendRaw("putTrack iso " + std::to_string(iso.size()) + "\n" + iso);
  ASSERT_EQ(client->readReply().final, "OK file stored");
  client->sendRaw("burnSession\n");
  ASSERT_EQ(job(*client).final, "OK cdrecord success") << daemon_.log();
  EXPECT_EQ(iso::file(disc(), "/inside.txt"), "inside the image\n");
  EXPECT_NE(daemon_.log().find("<-data>"), std::string::npos);

  // CD-format WAV tracks, linked from the export directory, written with -pad -dao.
  iso::capture("sox -n -r 44100 -b 16 -c 2 '" + daemon_.path("export/one.wav") + "' trim 0 1");
  iso::capture("sox -n -r 44100 -b 16 -c 2 '" + daemon_.path("export/two.wav") + "' trim 0 2");
  daemon_.simdrive("insert 0 CD-R");
  auto audio = connect();
  audio->command("newSession");
  ASSERT_EQ(audio->command("linkTrack one.wav wav").final, "OK track linked");
  ASSERT_EQ(audio->command("linkTrack two.wav wav").final, "OK track linked");
  ASSERT_EQ(audio->command("setDAO").final, "OK ");
  audio->sendRaw("burnSession\n");
  ASSERT_EQ(job(*audio).final, "OK cdrecord success") << daemon_.log();
  std::string log = daemon_.log();
  size_t pad = log.rfind("<-pad>");
  ASSERT_NE(pad, std::string::npos);
  EXPECT_NE(log.find("<-dao>", pad), std::string::npos);
  EXPECT_NE(log.find("track001.wav>", pad), std::string::npos);
  EXPECT_NE(log.find("track002.wav>", pad), std::string::npos);
}

TEST_F(BurnTest, QueueRankCancelAndOffline) {
  daemon_.start();
  daemon_.simdrive("remove 0");  // the first job waits for its medium and holds the writer
  auto first = connect();
  first->command("newSession");
  first->command("setRockRidge");
  upload(*first, "one.txt", "first\n");
  first->sendRaw("burnSession\n");
  ASSERT_EQ(first->readLine(10000).rfind("INFO", 0), 0u);  // the reservation message

  auto second = connect();
  second->command("newSession");
  second->command("setRockRidge");
  // The detached job may look at the writer before the first job's disc is
  // swapped for a blank one: it must refuse a written disc, not add to it.
  second->command("setRejectUnprotectedCD");
  upload(*second, "two.txt", "second\n");
  second->sendRaw("burnSession\n");
  EXPECT_EQ(second->readLine(10000), "HINT rank 1");
  second->sendRaw("setBurnOffline\n");  // goes on waiting, now without its client

  auto third = connect();
  third->command("newSession");
  upload(*third, "three.txt", "third\n");
  third->sendRaw("burnSession\n");
  EXPECT_EQ(third->readLine(10000), "HINT rank 2");
  third->sendRaw("noop\n");  // any other line cancels the wait and runs afterwards
  EXPECT_EQ(job(*third).final, "ERR waiting for writer cancelled");
  EXPECT_EQ(third->readReply().final, "OK ");

  daemon_.simdrive("insert 0 CD-R");
  EXPECT_EQ(job(*first).final, "OK cdrecord success") << daemon_.log();
  EXPECT_EQ(iso::file(disc(), "/one.txt"), "first\n");
  // The detached second job takes the writer next and burns on its own.
  fs::copy_file(disc(), daemon_.path("first.img"));
  daemon_.simdrive("insert 0 CD-R");
  ASSERT_TRUE(daemon_.waitForLog("cdrecord success", 30000));
  for (int i = 0; i < 100 && iso::file(disc(), "/two.txt") != "second\n"; ++i) usleep(100000);
  EXPECT_EQ(iso::file(disc(), "/two.txt"), "second\n");
}

TEST_F(BurnTest, FaultsReleaseTheWriter) {
  daemon_.start();
  auto client = connect();
  auto burnOne = [&](const std::string& setup) {
    daemon_.simdrive("clear 0");
    daemon_.simdrive("insert 0 CD-R");
    if (!setup.empty()) daemon_.simdrive(setup);
    EXPECT_EQ(client->command("newSession").final, "OK ");
    client->command("setRockRidge");
    upload(*client, "f.txt", std::string(100000, 'f'));
    client->sendRaw("burnSession\n");
    return job(*client);
  };
  Reply mediumError = burnOne("fault 0 medium-error");
  EXPECT_EQ(mediumError.final.rfind("ERR ", 0), 0u);
  EXPECT_NE(mediumError.final, "ERR unknown cdrecord error") << mediumError.final;
  EXPECT_EQ(burnOne("fault 0 may-not-fit").final.rfind("ERR may not fit: the project needs ", 0),
            0u);
  Reply died = burnOne("fault 0 die-mid-write");
  EXPECT_EQ(died.final.rfind("ERR ", 0), 0u) << died.final;
  // After every failure the writer is free again: the next job burns.
  EXPECT_EQ(burnOne("").final, "OK cdrecord success") << daemon_.log();
  EXPECT_TRUE(iso::file(disc(), "/f.txt") == std::string(100000, 'f'));
}

TEST_F(BurnTest, FullMultiSessionDiscIsWrittenClosed) {
  daemon_.start();
  daemon_.simdrive("insert 0 CD-R --blocks 11000");
  // The server stops the first attempt when the capacity line shows too
  // little room for a further session. A real cdrecord counts down its grace
  // time first; without a countdown the simulated tool could write the tiny
  // session before it is stopped, and the retry would find the disc in use.
  daemon_.simdrive("set 0 graceStepMs=200");
  auto client = connect();
  client->command("newSession");
  upload(*client, "small.txt", "almost full disc\n");
  client->sendRaw("burnSession multi\n");
  Reply reply = job(*client);
  EXPECT_EQ(reply.final, "OK cdrecord success") << daemon_.log();
  EXPECT_TRUE(reply.has("HINT CD was closed"));
}

TEST_F(BurnTest, NoMediumUntilTheTrayCloses) {
  daemon_.start();
  daemon_.simdrive("eject 0");
  auto client = connect();
  client->command("newSession");
  client->command("setRockRidge");
  upload(*client, "late.txt", "tray closed late\n");
  client->sendRaw("burnSession\n");
  Reply reply = job(*client, [&](const std::string& line) {
    if (line == "HINT writer reserved") daemon_.simdrive("load 0");
  });
  EXPECT_EQ(reply.final, "OK cdrecord success") << daemon_.log();
  EXPECT_EQ(iso::file(disc(), "/late.txt"), "tray closed late\n");
}

TEST_F(BurnTest, BlankModesAndRefusals) {
  daemon_.start();
  auto client = connect();
  EXPECT_EQ(client->command("burnSession").final, "ERR no open session");
  client->command("newSession");
  EXPECT_EQ(client->command("burnSession").final, "ERR empty session");
  ASSERT_EQ(client->command("newSession").final, "OK ");
  client->command("setVerify");
  upload(*client, "v.txt", "v\n");
  EXPECT_EQ(client->command("burnSession").final, "OK cdrecord success") << daemon_.log();

  fs::create_directories(daemon_.path("old"));
  DaemonHarness::writeFile(daemon_.path("old/old.txt"), "written before\n");
  iso::capture("genisoimage -quiet -o '" + daemon_.path("old.iso") + "' '" + daemon_.path("old") +
               "'");
  daemon_.simdrive("insert 0 CD-RW closed --image " + daemon_.path("old.iso"));
  client->command("setMedium CD-RW");
  client->sendRaw("blank fast\n");
  Reply reply = job(*client);
  EXPECT_EQ(reply.final, "OK cdrecord success") << daemon_.log();
  EXPECT_TRUE(reply.has("HINT cdrecord started"));
  EXPECT_TRUE(reply.has("HINT percentDone 100.000000"));
  EXPECT_TRUE(reply.has("INFO Please insert a CD-RW and wait until it is ejected!"));
  EXPECT_NE(daemon_.log().find("<blank=fast>"), std::string::npos);
}

}  // namespace
