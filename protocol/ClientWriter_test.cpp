#include "protocol/ClientWriter.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A connected pair with small buffers, so that a peer that does not read
// fills them after a few KiB.
struct Pair {
  int fds[2];
  Pair() {
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    int size = 4096;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~Pair() {
    close(fds[0]);
    // A test that closes the peer itself stores -1 here, so the descriptor is not closed twice.
    if (fds[1] >= 0) close(fds[1]);
  }
  // Everything that is readable now.
  std::string drain() {
    std::string all;
    char chunk[65536];
    for (;;) {
      pollfd p = {fds[1], POLLIN, 0};
      // A pause of 50 ms ends the call, so callers that expect more have to loop.
      if (poll(&p, 1, 50) <= 0) return all;
      ssize_t n = read(fds[1], chunk, sizeof chunk);
      if (n <= 0) return all;
      all.append(chunk, n);
    }
  }
};

std::string progressLine(int i) { return "HINT Track 01: " + std::to_string(i) + " of 100000\n"; }

}  // namespace

TEST(ClientWriter, DroppableLinesNeverWaitAndTheClientLearnsWhatItMissed) {
  Pair p;
  // A send that waited for the silent peer would wait ten minutes a line:
  // the loop ends only because droppable lines never wait.
  ClientWriter out(p.fds[0], std::chrono::minutes(10));
  for (int i = 0; i < 100000; ++i) out.sendDroppable(progressLine(i));
  EXPECT_GT(out.droppedTotal(), 0);
  EXPECT_LE(out.queuedLines(), ClientWriter::kMaxQueuedLines);
  EXPECT_FALSE(out.gone());

  // The peer reads again: the final line arrives after a notice and the
  // newest progress lines, and no line is torn.
  std::string received;
  std::thread reader([&] {
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (received.find("OK cdrecord success\n") == std::string::npos && Clock::now() < deadline) {
      std::string more = p.drain();
      received += more;
    }
  });
  EXPECT_TRUE(out.sendReliable("OK cdrecord success\n"));
  reader.join();
  EXPECT_NE(std::string::npos, received.find(" lines dropped while the client was not reading\n"));
  EXPECT_NE(std::string::npos, received.find(progressLine(99999)));
  ASSERT_GE(received.size(), 20u);
  EXPECT_EQ("OK cdrecord success\n", received.substr(received.size() - 20));
  size_t begin = 0;
  while (begin < received.size()) {
    size_t end = received.find('\n', begin);
    ASSERT_NE(std::string::npos, end);
    std::string line = received.substr(begin, end - begin);
    EXPECT_TRUE(line.rfind("HINT Track 01: ", 0) == 0 || line.rfind("INFO ", 0) == 0 ||
                line.rfind("OK ", 0) == 0)
        << line;
    begin = end + 1;
  }
}

TEST(ClientWriter, ALineThatMustArriveGivesUpAfterTheTimeOut) {
  Pair p;
  ClientWriter out(p.fds[0], milliseconds(300));
  std::string big(2048, 'x');
  big += "\n";
  auto start = Clock::now();
  bool sent = true;
  // The first lines fit into the socket buffers; the loop ends at the send that waits 300 ms in
  // vain. 1000 lines of 2049 bytes, about 2 MB, are far more than the buffers take.
  for (int i = 0; i < 1000 && sent; ++i) sent = out.sendReliable(big);
  EXPECT_FALSE(sent);
  EXPECT_TRUE(out.gone());
  EXPECT_GE(Clock::now() - start, milliseconds(250));  // poll may wake a little early
  EXPECT_FALSE(out.sendReliable("OK\n"));              // gone stays gone
}

TEST(ClientWriter, AClosedPeerIsGone) {
  Pair p;
  ClientWriter out(p.fds[0], milliseconds(5000));
  close(p.fds[1]);
  p.fds[1] = -1;
  EXPECT_FALSE(out.sendReliable("OK\n"));
  EXPECT_TRUE(out.gone());
}

TEST(ClientWriter, HeldLinesLeaveInOrderBeforeAnyOtherLine) {
  Pair p;
  ClientWriter out(p.fds[0], milliseconds(5000));
  EXPECT_TRUE(out.sendReliableLater("OK file stored\n"));
  EXPECT_TRUE(out.sendReliableLater("ERR cannot open file\n"));
  EXPECT_EQ("", p.drain());  // held: nothing on the socket yet
  EXPECT_TRUE(out.flushHeld());
  EXPECT_EQ("OK file stored\nERR cannot open file\n", p.drain());
  EXPECT_EQ(0u, out.heldBytes());

  // Any other line goes behind what is held, of either kind.
  out.sendReliableLater("OK a\n");
  EXPECT_TRUE(out.sendReliable("OK b\n"));
  EXPECT_EQ("OK a\nOK b\n", p.drain());
  out.sendReliableLater("OK c\n");
  out.sendDroppable("HINT d\n");
  EXPECT_EQ("OK c\nHINT d\n", p.drain());
  EXPECT_TRUE(out.flushHeld());  // nothing held: nothing to do
}

TEST(ClientWriter, HeldLinesGoOutOnceTheyFillTheirRoomAndNeverToAGonePeer) {
  Pair p;
  ClientWriter out(p.fds[0], milliseconds(5000));
  std::string received;
  std::thread reader([&] {
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (received.size() < ClientWriter::kMaxHeldBytes && Clock::now() < deadline)
      received += p.drain();
  });
  const std::string line = "OK file stored\n";
  size_t lines = 0;
  // With 15 bytes a line the loop stops after 1092 lines, at 16380 bytes held. One more makes
  // 16395, which passes the limit of 16384 and sends everything.
  while (out.heldBytes() + line.size() < ClientWriter::kMaxHeldBytes) {
    ASSERT_TRUE(out.sendReliableLater(line));
    ++lines;
  }
  EXPECT_TRUE(out.sendReliableLater(line));  // the one that fills the room
  EXPECT_EQ(0u, out.heldBytes());
  reader.join();
  EXPECT_EQ((lines + 1) * line.size(), received.size());

  close(p.fds[1]);
  p.fds[1] = -1;
  // This only stores the line; the closed peer is noticed at the send in flushHeld().
  out.sendReliableLater(line);
  EXPECT_FALSE(out.flushHeld());
  EXPECT_TRUE(out.gone());
  EXPECT_FALSE(out.sendReliableLater(line));
}
