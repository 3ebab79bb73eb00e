/*
 * Tests ServerSocket over real loopback connections, with port 0 so that the kernel picks a free
 * port and the tests do not collide. The cases cover normal accepts, a busy port that becomes
 * free, one that stays busy, and a listener that fails. Timing checks leave some slack below the
 * expected waits.
 */
#include "os/ServerSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/Exception.h"
#include "core/TestLog.h"
#include "os/TestLoopback.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Owns the thrown exception and frees it after its text has been copied.
std::string messageOf(Exception* e) {
  std::unique_ptr<Exception> owned(e);
  return owned->getMessage().str();
}

}  // namespace

TEST(ServerSocket, AcceptsConnectionsAsOwnedSockets) {
  TestLog log(1);
  ServerSocket server(0);
  EXPECT_TRUE(log.contains("L1 SO_REUSEADDR activated")) << log.text();
  int port = server.localPort();
  ASSERT_GT(port, 0);
  // port() keeps the requested number, here 0; only localPort gives the chosen one.
  EXPECT_EQ(0, server.port());
  EXPECT_TRUE(fcntl(server.descriptor(), F_GETFD) & FD_CLOEXEC);

  for (const char* text : {"first", "second"}) {
    // The kernel completes the connection in the listen queue, so one thread can connect first and
    // accept afterwards.
    int client = loopback::connect(port);
    ASSERT_GE(client, 0);
    std::unique_ptr<Socket> socket = server.accept();
    ASSERT_TRUE(socket);
    EXPECT_TRUE(fcntl(socket->descriptor(), F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(static_cast<ssize_t>(strlen(text)), write(client, text, strlen(text)));
    // Gives the read loop its end of input, and lets the Socket's destructor finish its drain
    // without waiting for the peer.
    close(client);
    std::string got;
    for (int c; (c = socket->input().read()) >= 0;) got.push_back(static_cast<char>(c));
    EXPECT_EQ(text, got);
  }
}

TEST(ServerSocket, BindWaitsForABusyPortToBecomeFree) {
  auto holder = std::make_unique<ServerSocket>(0, 1, milliseconds(0));
  int port = holder->localPort();
  std::thread release([&] {
    std::this_thread::sleep_for(milliseconds(250));
    holder.reset();
  });
  auto start = Clock::now();
  std::unique_ptr<ServerSocket> server;
  try {
    // Up to 39 pauses of 50 ms allow almost two seconds, well beyond the 250 ms after which the
    // holder lets go.
    server = std::make_unique<ServerSocket>(port, 40, milliseconds(50));
  } catch (Exception* e) {
    ADD_FAILURE() << messageOf(e);
  }
  // Joined before any ASSERT can leave the test: destroying a thread that is still joinable would
  // end the program.
  release.join();
  EXPECT_GE(Clock::now() - start, milliseconds(200));  // it did have to wait
  ASSERT_TRUE(server);
  EXPECT_EQ(port, server->localPort());
  int client = loopback::connect(port);
  ASSERT_GE(client, 0);
  std::unique_ptr<Socket> socket = server->accept();
  EXPECT_TRUE(socket);
  close(client);  // before the socket's close, which waits for the peer
}

TEST(ServerSocket, BindGivesUpAfterItsAttempts) {
  ServerSocket holder(0, 1, milliseconds(0));
  int port = holder.localPort();
  auto start = Clock::now();
  try {
    ServerSocket second(port, 3, milliseconds(40));
    FAIL() << "bound a busy port";
  } catch (Exception* e) {
    EXPECT_EQ("cannot bind socket to port " + std::to_string(port) + ": Address already in use",
              messageOf(e));
  }
  // Three attempts, two pauses between them.
  EXPECT_GE(Clock::now() - start, milliseconds(75));
  EXPECT_LT(Clock::now() - start, milliseconds(2000));
}

TEST(ServerSocket, FailingAcceptThrowsWithThePort) {
  ServerSocket server(0, 1, milliseconds(0));
  // A listening socket that was shut down makes accept fail with EINVAL.
  ASSERT_EQ(0, shutdown(server.descriptor(), SHUT_RDWR));
  try {
    // EINVAL is not among the errors that classify retries, so accept throws instead of looping.
    server.accept();
    FAIL() << "accept succeeded";
  } catch (Exception* e) {
    // The message carries the requested port, which is 0 here, not the one the kernel chose.
    EXPECT_EQ("accept() failed on port 0", messageOf(e));
  }
}
