// One address cannot take every place: ten idle protocol connections from
// one host used to hold every connection place for the idle limit (15
// minutes), three anonymous browser projects every session place. Both are
// capped per address, and loopback counts like any other address, so these
// floods run on 127.0.0.1 with the caps' automatic values ("auto", a
// quarter of the total, at least 2, always below it).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/DaemonHarness.h"

namespace {

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// One API request; the whole answer (HTTP/1.0: up to the end of the connection).
std::string post(int port, const std::string& path) {
  int fd = DaemonHarness::connectLoopback(port);
  std::string text = "POST " + path +
                     " HTTP/1.0\r\nHost: 127.0.0.1\r\nX-REDodorud: 1\r\n"
                     "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string all;
  char chunk[4096];
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) break;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    all.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return all;
}

std::string idOf(const std::string& answer) {
  size_t at = answer.find("\"id\":\"");
  return at == std::string::npos ? "" : answer.substr(at + 6, 32);
}

TEST(AddressLimits, ProtocolConnectionsPerAddress) {
  DaemonHarness daemon;
  daemon.set("maxOpenConnections", "8");  // "auto": 2 per address
  daemon.start();
  std::vector<std::unique_ptr<ProtocolClient>> idle;
  for (int i = 0; i < 2; ++i) {
    idle.push_back(std::make_unique<ProtocolClient>(daemon.port()));
    ASSERT_TRUE(idle.back()->greeting().ok());
  }
  // Every further connection from this address is refused at once and
  // closed; a client refused in a loop writes one line to the log.
  for (int i = 0; i < 6; ++i) {
    ProtocolClient refused(daemon.port());
    EXPECT_EQ(refused.greeting().final,
              "ERR 2 connections from 127.0.0.1 (the most for one address) are already open");
    EXPECT_TRUE(refused.closedByServer());
  }
  std::string log = daemon.log();
  size_t lines = 0;
  for (size_t at = log.find("from 127.0.0.1 refused"); at != std::string::npos;
       at = log.find("from 127.0.0.1 refused", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << log;
  // The browser API still serves this address: its projects are capped on
  // their own.
  EXPECT_EQ(idOf(post(daemon.port(), "/api/sessions")).size(), 32u);
  // A place given back is a place for the next client of the address.
  idle.back()->command("quit");
  idle.pop_back();
  std::string admitted;
  for (int attempt = 0; attempt < 200 && admitted.rfind("OK", 0) != 0; ++attempt)
    admitted = ProtocolClient(daemon.port()).greeting().final;
  EXPECT_EQ(admitted, "OK connected");
}

TEST(AddressLimits, BrowserProjectsPerAddress) {
  DaemonHarness daemon;  // maxOpenSessions 3: "auto" is 2 projects per address
  daemon.start();
  std::string first = idOf(post(daemon.port(), "/api/sessions"));
  std::string second = idOf(post(daemon.port(), "/api/sessions"));
  ASSERT_EQ(first.size(), 32u);
  ASSERT_EQ(second.size(), 32u);
  std::string third = post(daemon.port(), "/api/sessions");
  EXPECT_TRUE(has(third, "HTTP/1.0 429 ")) << third;
  EXPECT_TRUE(has(third, "this address (127.0.0.1) has 2 projects already")) << third;
  // The third session place is left for another host: a protocol client
  // gets it at once, without waiting in the queue.
  ProtocolClient client(daemon.port());
  ASSERT_TRUE(client.greeting().ok());
  ASSERT_EQ(client.command("setProtocol 4").final, "OK ");
  Reply session = client.command("newSession");
  EXPECT_EQ(session.final, "OK ");
  EXPECT_TRUE(session.lines.empty()) << session.lines.front();
  // A project closed is a project for the address again.
  EXPECT_TRUE(has(post(daemon.port(), "/api/sessions/" + first + "/close"), "\"closed\":true"));
  // Its handler ends on a thread of its own: the place comes back once it
  // has (a moment, longer on a loaded machine).
  std::string again;
  for (int attempt = 0; attempt < 600 && idOf(again).empty(); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    again = post(daemon.port(), "/api/sessions");
  }
  EXPECT_EQ(idOf(again).size(), 32u) << again;
}

}  // namespace
