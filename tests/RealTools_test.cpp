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

}  // namespace
