// Black-box tests of burning with the real Debian tools (wodim, growisofs,
// dvd+rw-format, cdrdao) on emulated drives: the server runs them with the
// emulated drives' preload library (libmmcdrive.so), and they speak SCSI MMC
// to the model of the simulated drives; the discs they leave are read back
// with isoinfo and through the device by the verify tool. Skipped where the
// Debian tools are not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "tests/DaemonHarness.h"
#include "tests/IsoImage.h"

namespace {

namespace fs = std::filesystem;

std::string library() {
  return fs::absolute(fs::path(DaemonHarness::binary("simdrive")).parent_path() / ".." / "lib" /
                      "libmmcdrive.so")
      .lexically_normal()
      .string();
}

class RealToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/wodim", "/usr/bin/growisofs", "/usr/bin/dvd+rw-format",
                             "/usr/bin/cdrdao", "/usr/bin/isoinfo"})
      if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    daemon_.set("ejectOnReservation", "off");
    daemon_.set("ejectOnDone", "off");
    daemon_.set("gracetime", "2");  // wodim's shortest
    daemon_.set("cdrecordSimulationPath", "/usr/bin/wodim");
    daemon_.set("cdrdaoSimulationPath", "/usr/bin/cdrdao");
    daemon_.set("growisofsSimulationPath", "/usr/bin/growisofs");
    daemon_.set("DVDplusRW_formatSimulationPath", "/usr/bin/dvd+rw-format");
    daemon_.setRoot("emulatedDrives", library());
    // The verify tool of this build is instrumented; the preloaded library
    // comes before its sanitizer runtime.
    const char* asan = getenv("ASAN_OPTIONS");
    daemon_.setEnv("ASAN_OPTIONS", std::string(asan && *asan ? std::string(asan) + ":" : "") +
                                       "verify_asan_link_order=0");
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
  Reply job(ProtocolClient& client, const std::string& command,
            const std::function<void(const std::string&)>& onLine = {}) {
    client.sendRaw(command + "\n");
    Reply reply;
    for (;;) {
      std::string line = client.readLine(180000);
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
  std::string state(int drive = 0) {
    return DaemonHarness::readFile(daemon_.path("drives/" + std::to_string(drive) + "/state"));
  }

  DaemonHarness daemon_;
  std::string big_ = [] {
    std::string data(2 * 1024 * 1024, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 % 253);
    return data;
  }();
};

TEST_F(RealToolsTest, DataCdWrittenByWodimAndVerifiedThroughTheDevice) {
  daemon_.start();
  auto client = connect();
  ASSERT_EQ(client->command("newSession").final, "OK ");
  client->command("setRockRidge");
  client->command("setVerify");
  upload(*client, "big.bin", big_);
  upload(*client, "docs/readme.txt", "written by the real wodim\n");
  Reply reply = job(*client, "burnSession");
  ASSERT_EQ(reply.final, "OK cdrecord success") << daemon_.log();
  EXPECT_TRUE(reply.has("HINT cdrecord started"));
  EXPECT_TRUE(reply.has("HINT verifying")) << daemon_.log();
  EXPECT_EQ(iso::file(disc(), "/docs/readme.txt"), "written by the real wodim\n");
  EXPECT_TRUE(iso::file(disc(), "/big.bin") == big_);
  // The server writes multi-session; the verify tool read the emulated
  // device, not the simulator's device file.
  EXPECT_NE(state().find("disc=appendable"), std::string::npos) << state();
  EXPECT_NE(daemon_.log().find("writerRawDevice = /dev/sr0"), std::string::npos) << daemon_.log();
}

// wodim dies in the middle of a CD-R (the emulated drive's die-mid-write):
// the job fails, and the write-once disc keeps what was written and is
// damaged, never blank again, for the next tool that looks at it.
TEST_F(RealToolsTest, ACdRWhoseWriterDiedIsNotBlankAgain) {
  daemon_.simdrive("fault 0 die-mid-write 1");
  daemon_.start();
  auto client = connect();
  ASSERT_EQ(client->command("newSession").final, "OK ");
  upload(*client, "big.bin", big_);
  Reply reply = job(*client, "burnSession");
  EXPECT_EQ(reply.final.rfind("ERR", 0), 0u) << reply.final << daemon_.log();
  // The next look at the drive (here wodim -atip, as the server's medium
  // check runs it) closes the dead run's track into the layout.
  std::string atip = iso::capture("env REDodorudSimulation='" + daemon_.path("drives") +
                                  "' LD_PRELOAD='" + library() + "' wodim dev=/dev/sr0 -toc 2>&1");
  std::string st = state();
  EXPECT_NE(st.find("disc=damaged"), std::string::npos) << st << atip;
  EXPECT_NE(st.find("track1=1 0 "), std::string::npos) << st;
  EXPECT_NE(atip.find("track:   1 lba:         0"), std::string::npos) << atip;
  EXPECT_TRUE(fs::exists(disc()));
}

TEST_F(RealToolsTest, ASecondCdSessionHoldsBoth) {
  daemon_.start();
  auto client = connect();
  for (const char* name : {"one", "two"}) {
    ASSERT_EQ(client->command("newSession").final, "OK ");
    client->command("setRockRidge");
    upload(*client, std::string(name) + ".txt", std::string("session ") + name + "\n");
    Reply reply = job(*client, "burnSession multi");
    ASSERT_EQ(reply.final, "OK cdrecord success") << name << daemon_.log();
  }
  // wodim -msinfo gave the image tool the sessions; the second file system
  // (at the second session's start) lists both files.
  std::string log = daemon_.log();
  EXPECT_NE(log.find("<-msinfo>"), std::string::npos);
  EXPECT_NE(log.find("<-M>"), std::string::npos);
  // The second session starts after the first track (512 blocks and two of
  // run-out) and the 11400 blocks of lead-out, lead-in and pre-gap.
  std::string st = state();
  ASSERT_NE(st.find("track2=2 11914 "), std::string::npos) << st;
  std::string session = disc() + "' -T '11914";
  std::string files = iso::files(session);
  EXPECT_NE(files.find("/one.txt"), std::string::npos) << files;
  EXPECT_NE(files.find("/two.txt"), std::string::npos) << files;
  EXPECT_EQ(iso::file(session, "/one.txt"), "session one\n");
}

TEST_F(RealToolsTest, AudioCdInDiscAtOnce) {
  iso::capture("sox -n -r 44100 -b 16 -c 2 '" + daemon_.path("export/one.wav") +
               "' synth 1 sine 440");
  iso::capture("sox -n -r 44100 -b 16 -c 2 '" + daemon_.path("export/two.wav") +
               "' synth 2 sine 660");
  daemon_.start();
  auto client = connect();
  ASSERT_EQ(client->command("newSession").final, "OK ");
  ASSERT_EQ(client->command("linkTrack one.wav wav").final, "OK track linked");
  ASSERT_EQ(client->command("linkTrack two.wav wav").final, "OK track linked");
  ASSERT_EQ(client->command("setDAO").final, "OK ");
  Reply reply = job(*client, "burnSession");
  ASSERT_EQ(reply.final, "OK cdrecord success") << daemon_.log();
  // Two audio tracks of 75 and 150 sectors of 2352 bytes, the samples as
  // sox made them (after the 44-byte header).
  std::string st = state();
  EXPECT_NE(st.find("tracks=2"), std::string::npos) << st;
  EXPECT_NE(st.find("track1=1 0 "), std::string::npos) << st;
  EXPECT_NE(st.find(" audio "), std::string::npos) << st;
  std::string image = DaemonHarness::readFile(disc());
  std::string one = DaemonHarness::readFile(daemon_.path("export/one.wav")).substr(44);
  ASSERT_GE(image.size(), one.size());
  EXPECT_TRUE(image.compare(0, one.size(), one) == 0) << "track 1's samples";
}

TEST_F(RealToolsTest, CdRwBlankedFastAndAll) {
  fs::create_directories(daemon_.path("old"));
  DaemonHarness::writeFile(daemon_.path("old/old.txt"), "written before\n");
  iso::capture("genisoimage -quiet -o '" + daemon_.path("old.iso") + "' '" + daemon_.path("old") +
               "'");
  daemon_.simdrive("insert 0 CD-RW closed --image " + daemon_.path("old.iso"));
  daemon_.start();
  auto client = connect();
  client->command("setMedium CD-RW");
  for (const char* mode : {"fast", "all"}) {
    Reply reply = job(*client, std::string("blank ") + mode);
    EXPECT_EQ(reply.final, "OK cdrecord success") << mode << daemon_.log();
    EXPECT_NE(state().find("disc=blank"), std::string::npos) << state();
    EXPECT_FALSE(fs::exists(disc())) << mode;
    daemon_.simdrive("insert 0 CD-RW closed --image " + daemon_.path("old.iso"));
  }
}

// A CD copied with the real cdrdao from an emulated reader to the emulated
// writer, on the fly, then verified by the verify tool reading both
// devices.
TEST_F(RealToolsTest, CdCopiedByCdrdaoFromDriveToDrive) {
  daemon_.simdrive(
      "add 1 --address 0,1,0 --device /dev/sr1 --vendor TOSHIBA --model "
      "'DVD-ROM SD-M1712' --media DVD-ROM");
  fs::create_directories(daemon_.path("tree"));
  DaemonHarness::writeFile(daemon_.path("tree/master.txt"), "on the master\n");
  DaemonHarness::writeFile(daemon_.path("tree/big.bin"), big_);
  std::string master = daemon_.path("master.iso");
  iso::capture("genisoimage -quiet -R -o '" + master + "' '" + daemon_.path("tree") + "'");
  daemon_.simdrive("insert 1 CD-ROM closed --image " + master);
  daemon_.start();
  auto client = connect();
  ASSERT_EQ(client->command("setVerify").final, "OK ");
  Reply reply = job(*client, "burnCopy", [&](const std::string& line) {
    if (line.rfind("INFO Please insert the master CD into the drive No. 2 (", 0) == 0)
      daemon_.simdrive("load 1");
  });
  ASSERT_EQ(reply.final, "OK cdrecord success") << daemon_.log();
  EXPECT_TRUE(reply.has("HINT verifying")) << daemon_.log();
  EXPECT_NE(daemon_.log().find("--source-device>"), std::string::npos);
  EXPECT_NE(daemon_.log().find("</dev/sr1>"), std::string::npos) << "the reader by its device";
  std::string original = DaemonHarness::readFile(master);
  std::string copied = DaemonHarness::readFile(disc(0));
  ASSERT_GE(copied.size(), original.size());
  EXPECT_TRUE(copied.compare(0, original.size(), original) == 0);
  EXPECT_EQ(iso::file(disc(0), "/master.txt"), "on the master\n");
}

class RealToolsDvdTest : public RealToolsTest {
 protected:
  void SetUp() override {
    RealToolsTest::SetUp();
    if (IsSkipped()) return;
    daemon_.simdrive(
        "add 1 --address 1,0,0 --vendor HL-DT-ST --model DVD+-RW_GSA-H10N --media "
        "CD-R,CD-RW,DVD+R,DVD+RW --speeds CD-R:16,DVD+R:8,DVD+RW:4");
  }
  Reply burn(const std::vector<std::pair<std::string, std::string>>& files,
             const std::vector<std::string>& options) {
    auto client = connect();
    EXPECT_EQ(client->command("newSession").final, "OK ");
    for (const auto& [name, data] : files) upload(*client, name, data);
    for (const std::string& option : options)
      EXPECT_EQ(client->command(option).final, "OK ") << option;
    return job(*client, "burnSession");
  }
};

TEST_F(RealToolsDvdTest, DvdPlusRwWrittenAndGrownByGrowisofs) {
  daemon_.simdrive("insert 1 DVD+RW");
  daemon_.start();
  Reply first = burn({{"first.txt", "session one\n"}, {"big.bin", big_}},
                     {"setMedium DVD+RW", "setRockRidge", "setVerify"});
  ASSERT_EQ(first.final, "OK cdrecord success") << daemon_.log();
  EXPECT_TRUE(first.has("HINT verifying"));
  EXPECT_EQ(iso::file(disc(1), "/first.txt"), "session one\n");
  EXPECT_TRUE(iso::file(disc(1), "/big.bin") == big_);
  Reply second = burn({{"second.txt", "session two\n"}}, {"setMedium DVD+RW", "setRockRidge"});
  ASSERT_EQ(second.final, "OK cdrecord success") << daemon_.log();
  std::string files = iso::files(disc(1));
  for (const char* name : {"/first.txt", "/big.bin", "/second.txt"})
    EXPECT_NE(files.find(name), std::string::npos) << name << "\n" << files;
  EXPECT_EQ(iso::file(disc(1), "/second.txt"), "session two\n");
}

TEST_F(RealToolsDvdTest, DvdMinusRSessionByGrowisofs) {
  // Detection tells a DVD-R writer by its model name ("DVD-RW").
  daemon_.simdrive("set 1 media=CD-R,CD-RW,DVD-R,DVD-RW,DVD+R,DVD+RW 'model=DVD-RW  DVR-111D'");
  daemon_.simdrive("insert 1 DVD-R");
  daemon_.start();
  Reply first = burn({{"minus.txt", "on a DVD-R\n"}}, {"setMedium DVD-R", "setRockRidge"});
  ASSERT_EQ(first.final, "OK cdrecord success") << daemon_.log();
  EXPECT_EQ(iso::file(disc(1), "/minus.txt"), "on a DVD-R\n");
  EXPECT_EQ(state(1).find("disc=blank"), std::string::npos) << state(1);
}

TEST_F(RealToolsDvdTest, DvdPlusRSessionByGrowisofs) {
  daemon_.simdrive("insert 1 DVD+R");
  daemon_.start();
  Reply first = burn({{"plus.txt", "on a DVD+R\n"}}, {"setMedium DVD+R", "setRockRidge"});
  ASSERT_EQ(first.final, "OK cdrecord success") << daemon_.log();
  EXPECT_EQ(iso::file(disc(1), "/plus.txt"), "on a DVD+R\n");
  EXPECT_EQ(state(1).find("disc=blank"), std::string::npos) << state(1);
}

}  // namespace
