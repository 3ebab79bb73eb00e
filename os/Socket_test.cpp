#include "os/Socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "os/PrintWriter.h"
#include "os/ServerSocket.h"
#include "os/TestLoopback.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Reads until the end; `error` gets errno when the read ends in an error.
std::string readToEnd(int fd, int& error) {
  std::string all;
  char chunk[65536];
  error = 0;
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      all.append(chunk, n);
      continue;
    }
    if (n < 0) error = errno;
    return all;
  }
}

}  // namespace

TEST(Socket, PeerName) {
  ServerSocket server(0, 1, milliseconds(0));
  int client = loopback::connect(server.localPort());
  ASSERT_GE(client, 0);
  std::unique_ptr<Socket> socket = server.accept();
  EXPECT_EQ("127.0.0.1", socket->peerName().str());
  EXPECT_EQ(socket->descriptor(), socket->input().descriptor());
  close(client);

  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
  Socket local(fds[0], milliseconds(50));
  EXPECT_EQ("unknown", local.peerName().str());  // no IPv4 peer: the old value stays
  close(fds[1]);
}

TEST(Socket, ClientThatClosedItsSideStillGetsTheWholeReply) {
  // The client sends a request with more bytes than the server reads, says
  // it is done, and then reads. Closing with unread input would reset the
  // connection and cut the reply short; the graceful close lets it arrive.
  ServerSocket server(0, 1, milliseconds(0));
  int client = loopback::connect(server.localPort());
  ASSERT_GE(client, 0);
  std::string request = "GET / HTTP/1.0\r\n" + std::string(20000, 'h') + "\r\n\r\n";
  ASSERT_EQ(static_cast<ssize_t>(request.size()), write(client, request.data(), request.size()));
  shutdown(client, SHUT_WR);

  std::string reply(1 << 20, 'r');
  std::thread serverSide([&] {
    std::unique_ptr<Socket> socket = server.accept();
    EXPECT_EQ('G', socket->input().read());  // reads only a little of the request
    PrintWriter out(socket->descriptor(), milliseconds(10000));
    out.write(reply);
  });                                              // ~PrintWriter, then ~Socket: the graceful close
  std::this_thread::sleep_for(milliseconds(200));  // the server closes before we read
  int error;
  std::string received = readToEnd(client, error);
  serverSide.join();
  close(client);
  EXPECT_EQ(0, error);
  EXPECT_EQ(reply.size(), received.size());
}

TEST(Socket, DrainEndsAfterTheSilenceWait) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
  ASSERT_EQ(3, write(fds[1], "abc", 3));  // unread input is drained
  auto start = Clock::now();
  { Socket socket(fds[0], milliseconds(200)); }
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, milliseconds(190));
  EXPECT_LT(waited, milliseconds(3000));
  char byte;
  EXPECT_EQ(0, read(fds[1], &byte, 1));  // the peer saw our end and the close
  close(fds[1]);
}

TEST(Socket, DrainEndsAtOnceWhenThePeerHasClosed) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
  ASSERT_EQ(4, write(fds[1], "bye\n", 4));
  close(fds[1]);
  // A drain that waited for its time instead of the end would hold the
  // test for ten minutes (and fail it by ctest's time-out): no clock here.
  { Socket socket(fds[0], std::chrono::minutes(10)); }
}

TEST(Socket, DrainStopsAfterItsMaximumFromAPeerThatNeverStops) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    std::string chunk(4096, 'f');
    while (!stop && send(fds[1], chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  auto start = Clock::now();
  { Socket socket(fds[0], milliseconds(5000)); }
  EXPECT_LT(Clock::now() - start, milliseconds(5000));
  stop = true;
  shutdown(fds[1], SHUT_RDWR);  // ends a write that blocks
  flood.join();
  close(fds[1]);
}
