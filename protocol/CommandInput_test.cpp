#include "protocol/CommandInput.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

using R = CommandInput::LineResult;
using Clock = CommandInput::Clock;

struct Pair {
  int fds[2];
  Pair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }
  ~Pair() {
    close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
  }
  void send(const std::string& s) {
    ASSERT_EQ(static_cast<ssize_t>(s.size()), write(fds[1], s.data(), s.size()));
  }
  void closePeer() {
    close(fds[1]);
    fds[1] = -1;
  }
};

Clock::time_point soon(int ms = 50) { return Clock::now() + std::chrono::milliseconds(ms); }

}  // namespace

TEST(CommandInput, LinesAtAndPastTheLimit) {
  Pair p;
  CommandInput in(p.fds[0]);
  char line[1024];
  // 1023 bytes and the line end fit; 1024 do not, and nothing of that line
  // (not even its tail "quit") comes out as a line.
  p.send(std::string(1023, 'a') + "\n" + std::string(1024, 'b') + "quit\nnoop\n");
  ASSERT_EQ(R::kLine, in.readLine(line, sizeof line, soon()));
  EXPECT_EQ(std::string(1023, 'a'), line);
  EXPECT_EQ(R::kOverlong, in.readLine(line, sizeof line, soon()));
  ASSERT_EQ(R::kLine, in.readLine(line, sizeof line, soon()));
  EXPECT_STREQ("noop", line);
}

TEST(CommandInput, OverlongLineSkippedAcrossManyReads) {
  Pair p;
  CommandInput in(p.fds[0]);
  char line[1024];
  p.send(std::string(5000, 'x'));
  EXPECT_EQ(R::kOverlong, in.readLine(line, sizeof line, soon()));
  // The rest has not ended yet: the read times out and goes on skipping.
  EXPECT_EQ(R::kTimeout, in.readLine(line, sizeof line, soon()));
  p.send(std::string(200000, 'y') + "quit\nnoop\n");
  ASSERT_EQ(R::kLine, in.readLine(line, sizeof line, soon(2000)));
  EXPECT_STREQ("noop", line);
}

TEST(CommandInput, PartialLineKeptOverATimeOut) {
  Pair p;
  CommandInput in(p.fds[0], "QVN");  // preloaded bytes come first
  char line[1024];
  p.send("P x");
  EXPECT_EQ(R::kTimeout, in.readLine(line, sizeof line, soon()));
  p.send("y\nlast");
  ASSERT_EQ(R::kLine, in.readLine(line, sizeof line, soon()));
  EXPECT_STREQ("QVNP xy", line);
  p.closePeer();
  ASSERT_EQ(R::kLine, in.readLine(line, sizeof line, soon()));  // no line feed at the end
  EXPECT_STREQ("last", line);
  EXPECT_EQ(R::kEnd, in.readLine(line, sizeof line, soon()));
}

TEST(CommandInput, RawReadsHaveADeadline) {
  Pair p;
  CommandInput in(p.fds[0], "ab");
  char data[16];
  EXPECT_EQ(2, in.read(data, sizeof data, soon()));
  auto start = Clock::now();
  EXPECT_EQ(-1, in.read(data, sizeof data, soon(100)));
  EXPECT_EQ(ETIMEDOUT, errno);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));
  p.send("cde");
  EXPECT_EQ(3, in.read(data, sizeof data, soon()));
  p.closePeer();
  EXPECT_EQ(0, in.read(data, sizeof data, soon()));
}

TEST(CommandInput, TheWaitHandlerRunsOnlyBeforeAReadThatMayWait) {
  Pair p;
  CommandInput in(p.fds[0], "one\ntw");
  int waits = 0;
  in.onWait([&] { ++waits; });
  char line[64];
  ASSERT_EQ(R::kLine, in.readLine(line, sizeof line, soon()));
  EXPECT_EQ(0, waits);  // a whole line was there
  p.send("o\nxyz");
  ASSERT_EQ(R::kLine, in.readLine(line, sizeof line, soon()));
  EXPECT_STREQ("two", line);
  EXPECT_EQ(1, waits);  // half a line: the rest had to be read
  char data[16];
  EXPECT_EQ(3, in.read(data, sizeof data, soon()));
  EXPECT_EQ(1, waits);  // buffered raw bytes
  EXPECT_EQ(-1, in.read(data, sizeof data, soon()));
  EXPECT_EQ(2, waits);
  EXPECT_EQ(R::kTimeout, in.readLine(line, sizeof line, soon()));
  EXPECT_EQ(3, waits);
}
