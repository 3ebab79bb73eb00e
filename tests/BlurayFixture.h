// The fixture of the Blu-ray black-box tests: the daemon on simulated
// drives, writer 2 a Blu-ray writer whose model text marks only DVD media
// (detection learns the BD media from the profiles the inquiry lists).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "os/TestLoopback.h"
#include "tests/DaemonHarness.h"
#include "tests/IsoImage.h"

namespace bluray {

namespace fs = std::filesystem;

// Returns what follows the first blank line of the answer, or "" when there is none. The status
// line and headers are dropped, so a caller cannot tell an error page from a good one by code.
inline std::string get(int port, const std::string& uri) {
  std::string answer = loopback::talk(port, "GET " + uri + " HTTP/1.0\r\nHost: burner\r\n\r\n");
  size_t body = answer.find("\r\n\r\n");
  return body == std::string::npos ? "" : answer.substr(body + 4);
}

// Adds a second drive to the simulator and leaves start() to the test, so that a test can still
// insert a disc or change settings first. burn() runs a whole job over a connection of its own;
// device() and state() then show what it left on that drive.
class BlurayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_.set("ejectOnReservation", "off");
    daemon_.set("ejectOnDone", "off");
    // Absolute paths, so that the dummies are found whatever the working directory of the process
    // that runs them.
    daemon_.set("growisofsSimulationPath", fs::absolute(DaemonHarness::binary("growisofs-dummy")));
    daemon_.set("DVDplusRW_formatSimulationPath",
                fs::absolute(DaemonHarness::binary("dvd+rw-format-dummy")));
    // Nothing in the model text marks a Blu-ray writer: detection learns
    // the BD media from the profiles the inquiry lists.
    daemon_.simdrive(
        "add 1 --address 1,0,0 --vendor HL-DT-ST --model WH16NS60_DVD+-RW --media "
        "DVD+R,DVD+RW,BD-R,BD-RE --speeds DVD+R:8,BD-R:6,BD-RE:2");
  }
  // Hands the greeting out through the pointer because it has already been read from the
  // connection here, and its HINT lines name the media on offer.
  std::unique_ptr<ProtocolClient> connect(Reply* greeting = nullptr) {
    auto client = std::make_unique<ProtocolClient>(daemon_.port());
    Reply hello = client->greeting();
    EXPECT_EQ(hello.final, "OK connected") << daemon_.log();
    if (greeting) *greeting = hello;
    EXPECT_EQ(client->command("setProtocol 4").final, "OK ");
    return client;
  }
  Reply job(ProtocolClient& client, const std::string& command) {
    client.sendRaw(command + "\n");
    Reply reply;
    for (;;) {
      std::string line = client.readLine(120000);
      // An empty line ends the job with `final` empty, so a check for success fails while the
      // lines read so far remain.
      if (line.empty()) return reply;
      if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0) {
        reply.final = line;
        return reply;
      }
      reply.lines.push_back(line);
    }
  }
  // Files go first, then the options, then the command that starts the job. The client is closed
  // on return, so two calls in a row are two separate sessions with the daemon, as the tests of
  // appending and growing need.
  Reply burn(const std::vector<std::pair<std::string, std::string>>& files,
             const std::vector<std::string>& options, const std::string& command = "burnSession") {
    auto client = connect();
    EXPECT_EQ(client->command("newSession").final, "OK ");
    for (const auto& [name, data] : files) {
      client->sendRaw("putFile " + name + " " + std::to_string(data.size()) + " 644 1300000000\n" +
                      data);
      EXPECT_EQ(client->readReply().final, "OK file stored") << name;
    }
    for (const std::string& option : options)
      EXPECT_EQ(client->command(option).final, "OK ") << option;
    return job(*client, command);
  }
  // Compares whole lines, so text before or after the wanted words means no match; hasLine()
  // accepts a part of a line.
  static int count(const Reply& reply, const std::string& line) {
    return static_cast<int>(std::count(reply.lines.begin(), reply.lines.end(), line));
  }
  static bool hasLine(const Reply& reply, const std::string& part) {
    for (const std::string& line : reply.lines)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
  // Drive 1 of the simulator, added in SetUp, appears as sr1 here and as writer 2 to clients.
  std::string device() { return daemon_.path("drives/dev/sr1"); }
  std::string state() { return DaemonHarness::readFile(daemon_.path("drives/1/state")); }

  DaemonHarness daemon_;
};

}  // namespace bluray
