#include "client/JobMonitor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "client/FakeServer.h"
#include "client/ServerAddress.h"

namespace {

// What a display writes, captured.
struct Capture {
  char* data = nullptr;
  size_t size = 0;
  std::FILE* file = open_memstream(&data, &size);
  ~Capture() {
    std::fclose(file);
    free(data);
  }
  std::string text() {
    std::fflush(file);
    return std::string(data, size);
  }
};

// A client connected to the fake server (greeting only), for a monitor
// that is fed lines by the test.
struct Connected {
  FakeServer server;
  std::unique_ptr<Peer> peer;
  std::unique_ptr<Client> client;
  Connected() {
    std::thread greet([this] {
      peer = server.accept();
      if (peer) peer->handshake();
    });
    client = std::make_unique<Client>(
        ServerAddress::parse("127.0.0.1:" + std::to_string(server.port())));
    client->start(LoginData());  // the commands the handshake answers
    greet.join();
  }
};

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

// The order and the wording of a job's progress as a user reads it: one
// "Medium detected" per medium, the medium's figures named for what they
// are, and fixating before the closed disc, also on a terminal, where the
// open state line used to be drawn again below "The disc was closed".
TEST(JobMonitor, ProgressTextsInTheirOrder) {
  Connected c;
  for (bool terminal : {false, true}) {
    Capture out;
    ProgressDisplay display(out.file, terminal, 120, [] { return 0.0; });
    JobMonitor monitor(*c.client, display, JobMonitor::Job::kBurn, 1, false);
    for (const char* line :
         {"HINT writer reserved", "HINT Medium detected. Reading TOC...", "HINT CD detected",
          "HINT cdrecord started", "HINT capacity 719698 719698 693902", "HINT Track 01: 3 of 3",
          "HINT fixating", "HINT CD was closed"})
      monitor.handle(line);
    display.finish();
    std::string text = out.text();
    EXPECT_EQ(count(text, "Medium detected"), 1u) << terminal << "\n" << text;
    EXPECT_NE(text.find("Medium: 702.8 MiB, 677.6 MiB left after this session"), std::string::npos)
        << text;
    size_t fixating = text.rfind("Fixating"), closed = text.find("The disc was closed");
    ASSERT_NE(closed, std::string::npos) << text;
    EXPECT_LT(fixating, closed) << terminal << "\n" << text;
  }
}
