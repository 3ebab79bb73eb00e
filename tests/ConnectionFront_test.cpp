// Black-box tests of the connection front: the event loops that accept every
// connection, decide its protocol and answer GET and HEAD requests from
// memory, handing everything that talks for long to a connection thread.
// They check what a peer sees: requests in pieces, peers that stall or keep
// sending, a large file, an edited file, the hand-over to the client
// protocol. (A peer that stops reading is tested on FrontConnection itself:
// on loopback the kernel takes every answer the front keeps in memory.)
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "os/TestLoopback.h"
#include "tests/DaemonHarness.h"

namespace {

using Clock = std::chrono::steady_clock;

long long millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void sendAll(int fd, const std::string& bytes) {
  ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
            ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
}

// Everything until the server closes (or `timeoutMillis` passes).
std::string readToEnd(int fd, int timeoutMillis = 10000) {
  timeval limit{timeoutMillis / 1000, (timeoutMillis % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  char chunk[65536];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
    answer.append(chunk, static_cast<size_t>(n));
  return answer;
}

std::string body(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

class ConnectionFrontTest : public ::testing::Test {
 protected:
  void start(const std::string& timeouts = "") {
    if (!timeouts.empty()) daemon_.setEnv("REDodorudTimeouts", timeouts);
    // Several loops on any machine, so that connections of one test are
    // spread over them.
    daemon_.setEnv("REDodorudFrontLoops", "3");
    daemon_.start();
    DaemonHarness::writeFile(daemon_.path("http/small.txt"), "small file\n");
  }
  int connect() {
    int fd = DaemonHarness::connectLoopback(daemon_.port());
    EXPECT_GE(fd, 0);
    return fd;
  }
  DaemonHarness daemon_;
};

// A request that comes in pieces, even a byte at a time and with a line end
// split between two pieces, is answered once it is whole, and only then.
TEST_F(ConnectionFrontTest, ARequestInPiecesIsAnsweredWhenWhole) {
  start();
  const std::string request =
      "GET /small.txt HTTP/1.0\r\nHost: here\r\nAccept-Language: de\r\n\r\n";
  for (size_t piece : {1u, 7u, 25u}) {
    int fd = connect();
    for (size_t at = 0; at < request.size(); at += piece) {
      sendAll(fd, request.substr(at, piece));
      if (at + piece < request.size()) {
        // Nothing may come back before the empty line has arrived.
        char byte;
        EXPECT_EQ(-1, ::recv(fd, &byte, 1, MSG_DONTWAIT)) << "answered early at " << at;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    std::string answer = readToEnd(fd);
    ::close(fd);
    EXPECT_EQ(0u, answer.rfind("HTTP/1.0 200 OK\r\n", 0)) << piece << ": " << answer;
    EXPECT_EQ("small file\n", body(answer));
  }
  // Every answer has its access line.
  EXPECT_TRUE(daemon_.waitForLog("\"GET /small.txt HTTP/1.0\" 200 11"));
}

// A request that starts and stalls gets no answer and is closed after the
// request time; a connection that stays silent still becomes a client of
// the protocol after the decision time, and neither holds up a browser.
TEST_F(ConnectionFrontTest, StalledAndSilentPeersDoNotHoldUpOthers) {
  start("httpRequest=800,decision=1500,drainSilence=300");
  auto began = Clock::now();
  int stalled = connect();
  sendAll(stalled, "GET /small.txt HT");
  ProtocolClient silent(daemon_.port(), /*qvnp=*/false);
  // A browser is answered while both still wait.
  EXPECT_EQ("small file\n",
            body(loopback::talk(daemon_.port(), "GET /small.txt HTTP/1.0\r\n\r\n")));
  char byte;
  EXPECT_EQ(-1, ::recv(stalled, &byte, 1, MSG_DONTWAIT)) << "the stalled one ended early";

  // The stalled request ends after its time, without an answer.
  EXPECT_EQ("", readToEnd(stalled));
  EXPECT_GE(millisSince(began), 750);
  ::close(stalled);
  EXPECT_TRUE(daemon_.waitForLog("Exception: timeout"));
  // The silent one is greeted once its decision time is over.
  EXPECT_EQ("OK connected", silent.greeting().final);
  EXPECT_GE(millisSince(began), 1450);
}

// Files beyond what the front keeps in memory are streamed by a connection
// thread, whole; HEAD gives the header alone.
TEST_F(ConnectionFrontTest, ALargeFileIsStreamedWhole) {
  start();
  std::string large;
  for (int i = 0; large.size() < 3 * 1024 * 1024; ++i) large += std::to_string(i) + "\n";
  DaemonHarness::writeFile(daemon_.path("http/large.txt"), large);
  std::string answer = loopback::talk(daemon_.port(), "GET /large.txt HTTP/1.0\r\n\r\n");
  EXPECT_NE(std::string::npos,
            answer.find("Content-Length: " + std::to_string(large.size()) + "\r\n"));
  EXPECT_TRUE(body(answer) == large) << body(answer).size() << " bytes";
  std::string head = loopback::talk(daemon_.port(), "HEAD /large.txt HTTP/1.0\r\n\r\n");
  EXPECT_EQ(0u, head.rfind("HTTP/1.0 200 OK\r\n", 0));
  EXPECT_EQ("", body(head));
}

// A request ended by bare CRs is whole once its last CR has come: answered
// at once, by the front and by a connection thread alike, not after the
// request time (20 s) spent waiting for a LF that never comes.
TEST_F(ConnectionFrontTest, ARequestEndedByBareCarriageReturnsIsAnsweredAtOnce) {
  start();
  struct Case {
    const char* request;
    const char* status;
  } cases[] = {
      {"GET /small.txt HTTP/1.0\rHost: x\r\r", "HTTP/1.0 200 OK\r\n"},
      // The browser API is served on a thread; without its header the answer
      // is a refusal, but an answer.
      {"GET /api/server HTTP/1.0\rHost: x\r\r", "HTTP/1.0 4"},
      {"HEAD /small.txt HTTP/1.0\r\r", "HTTP/1.0 200 OK\r\n"},
  };
  for (const Case& c : cases) {
    int fd = connect();
    sendAll(fd, c.request);
    // Well within the request time: only an answer that does not wait for it
    // comes before this read gives up.
    std::string answer = readToEnd(fd, 10000);
    ::close(fd);
    EXPECT_EQ(0u, answer.rfind(c.status, 0)) << c.request << ": " << answer;
  }
}

// A large file streamed by a connection thread to a peer that takes a
// little now and then ends after the answer's total time: it does not
// restart with each piece the peer takes. (The front's own answers, which
// the kernel's buffers on loopback swallow whole, are tested on
// FrontConnection.)
TEST_F(ConnectionFrontTest, AnAnswerTakenALittleAtATimeEndsAfterItsTotalTime) {
  start("answer=1500,answerPerMiB=1");
  // More than the kernel's largest send buffer (4 MiB here) can hold.
  const size_t size = 12 * 1024 * 1024;
  DaemonHarness::writeFile(daemon_.path("http/large.txt"), std::string(size, 'x'));
  int fd = DaemonHarness::connectLoopback(daemon_.port(), 4096);
  ASSERT_GE(fd, 0);
  sendAll(fd, "GET /large.txt HTTP/1.0\r\n\r\n");
  // 2 KB every 20 ms (100 KB/s: the whole file would take two minutes, and
  // the write time never passes) until the daemon logs that it gave up ...
  std::string got;
  bool ended = false;
  while (!ended && daemon_.log().find("HTTPServer::run() timeout") == std::string::npos) {
    char chunk[2048];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) got.append(chunk, static_cast<size_t>(n));
    ended = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    ASSERT_LT(got.size(), size) << "the whole file came";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // ... then what the kernel still holds, and the end.
  got += readToEnd(fd);
  ::close(fd);
  EXPECT_LT(body(got).size(), size);
}

// An edited file is served afresh, not from what the front cached.
TEST_F(ConnectionFrontTest, AnEditedFileIsServedAfresh) {
  start();
  EXPECT_EQ("small file\n",
            body(loopback::talk(daemon_.port(), "GET /small.txt HTTP/1.0\r\n\r\n")));
  DaemonHarness::writeFile(daemon_.path("http/small.txt"), "edited, and longer\n");
  EXPECT_EQ("edited, and longer\n",
            body(loopback::talk(daemon_.port(), "GET /small.txt HTTP/1.0\r\n\r\n")));
}

// QVNP and its first commands in the very first segment: every byte reaches
// the client protocol on its thread.
TEST_F(ConnectionFrontTest, QvnpWithCommandsInTheFirstSegmentLosesNothing) {
  start();
  int fd = connect();
  sendAll(fd, "QVNP\r\nsetProtocol 3\nsetProtocol x\nquit\n");
  std::string answer = readToEnd(fd);
  ::close(fd);
  // The admission, then one reply per command, in order.
  size_t admitted = answer.find("OK connected\n");
  size_t refused = answer.find("ERR invalid\n");
  ASSERT_NE(std::string::npos, admitted) << answer;
  ASSERT_NE(std::string::npos, refused) << answer;
  EXPECT_NE(std::string::npos, answer.find("OK \n", admitted)) << answer;
  EXPECT_LT(admitted, refused);
  EXPECT_EQ(answer.size() - 4, answer.rfind("OK \n")) << answer;  // quit's reply ends it
}

// After its answer a peer that keeps sending is drained for at most the
// drain's total time, and one that closes is let go at once.
TEST_F(ConnectionFrontTest, TheCloseAfterAnAnswerDrainsWithinItsTimes) {
  start("drainSilence=1000,drainTotal=1500");
  int chatty = connect();
  sendAll(chatty, "GET /small.txt HTTP/1.0\r\n\r\n");
  auto began = Clock::now();
  bool cut = false;
  std::string answer;
  while (!cut && millisSince(began) < 10000) {
    char chunk[4096];
    ssize_t n = ::recv(chatty, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) answer.append(chunk, static_cast<size_t>(n));
    if (::send(chatty, "x", 1, MSG_NOSIGNAL) < 0) cut = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::close(chatty);
  EXPECT_TRUE(cut);
  EXPECT_EQ("small file\n", body(answer));
  EXPECT_LT(millisSince(began), 6000);
}

}  // namespace
