#include "os/InputStream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

// A connected socket pair: the stream reads `reader`, the test writes `peer`.
struct Pair {
  int reader = -1;
  int peer = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    reader = fds[0];
    peer = fds[1];
  }
  ~Pair() {
    if (reader >= 0) close(reader);
    closePeer();
  }
  void send(const std::string& bytes) const {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(peer, bytes.data(), bytes.size()));
  }
  void closePeer() {
    if (peer >= 0) close(peer);
    peer = -1;
  }
};

std::string readAll(InputStream& in) {
  std::string out;
  for (int c; (c = in.read()) >= 0;) out.push_back(static_cast<char>(c));
  return out;
}

}  // namespace

TEST(InputStream, HandsOutEveryByteValueAndThenTheEnd) {
  Pair pair;
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(255 - i));
  pair.send(all);
  pair.closePeer();
  InputStream in(pair.reader, 16);  // small buffer: several refills
  EXPECT_EQ(255, in.read());        // 255 is a byte, not the end
  EXPECT_EQ(all.substr(1), readAll(in));
  EXPECT_EQ(-1, in.read());
  EXPECT_EQ(-1, in.read());
}

TEST(InputStream, ReadErrorIsTheEnd) {
  InputStream in(-1, 64);
  EXPECT_EQ(-1, in.read());
  char bytes[4];
  EXPECT_EQ(-1, in.read(bytes, 4));
}

TEST(InputStream, ResetGoesBackOnlyWithinTheLimit) {
  struct Case {
    int limit;
    int readAfterMark;
    int expectedNext;  // the byte read after reset
  } cases[] = {
      {1, 2, 'c'},   // more than the limit: the mark is dropped, position stays
      {10, 2, 'a'},  // within the limit: back to the mark
      {2, 2, 'a'},   // exactly the limit still returns
      {0, 0, 'a'},
  };
  for (const Case& c : cases) {
    Pair pair;
    pair.send("abcdef");
    InputStream in(pair.reader, 4096);
    in.mark(c.limit);
    for (int i = 0; i < c.readAfterMark; ++i) in.read();
    in.reset();
    EXPECT_EQ(c.expectedNext, in.read()) << "limit " << c.limit;
  }
}

TEST(InputStream, ResetWithoutMarkDoesNothing) {
  Pair pair;
  pair.send("xy");
  InputStream in(pair.reader, 8);
  in.read();
  in.reset();
  EXPECT_EQ('y', in.read());
}

TEST(InputStream, MarkSurvivesARefillOfTheBuffer) {
  // The first read fills all 4096 bytes; the mark sits two bytes before the
  // end, so reading on forces a refill that must keep the marked bytes.
  Pair pair;
  std::string data;
  for (int i = 0; i < 4106; ++i) data.push_back(static_cast<char>('A' + i % 26));
  pair.send(data);
  InputStream in(pair.reader, 4096);
  for (int i = 0; i < 4094; ++i) ASSERT_EQ(static_cast<unsigned char>(data[i]), in.read());
  in.mark(10);
  std::string ahead;
  for (int i = 0; i < 6; ++i) ahead.push_back(static_cast<char>(in.read()));
  EXPECT_EQ(data.substr(4094, 6), ahead);
  in.reset();
  pair.closePeer();
  EXPECT_EQ(data.substr(4094), readAll(in));
}

TEST(InputStream, MarkBeyondItsLimitIsDroppedAtTheRefill) {
  Pair pair;
  pair.send(std::string(4096, 'x') + "yz");
  InputStream in(pair.reader, 4096);
  for (int i = 0; i < 4094; ++i) in.read();
  in.mark(1);
  in.read();
  in.read();   // 2 > limit 1
  in.read();   // refill: the mark goes, the buffer starts afresh
  in.reset();  // no mark any more: the position stays
  EXPECT_EQ('z', in.read());
}

TEST(InputStream, MarkGrowsTheBufferAndKeepsItsContents) {
  Pair pair;
  pair.send("0123456789");
  InputStream in(pair.reader, 4);  // holds "0123" after the first read
  EXPECT_EQ('0', in.read());
  in.mark(2000);
  EXPECT_GE(in.capacity(), 3024);
  EXPECT_EQ(3, in.available());
  std::string seen;
  for (int i = 0; i < 9; ++i) seen.push_back(static_cast<char>(in.read()));
  EXPECT_EQ("123456789", seen);
  in.reset();
  EXPECT_EQ('1', in.read());
}

TEST(InputStream, BulkReadTakesTheBufferFirst) {
  Pair pair;
  pair.send("hello world");
  InputStream in(pair.reader, 4096);
  EXPECT_EQ('h', in.read());
  char bytes[64];
  int n = in.read(bytes, 4);
  EXPECT_EQ("ello", std::string(bytes, n));
  n = in.read(bytes, sizeof bytes);
  EXPECT_EQ(" world", std::string(bytes, n));
  pair.send("!");
  n = in.read(bytes, sizeof bytes);
  EXPECT_EQ("!", std::string(bytes, n));
  pair.closePeer();
  EXPECT_EQ(-1, in.read(bytes, sizeof bytes));
}

TEST(InputStream, WaitForInput) {
  using Clock = std::chrono::steady_clock;
  Pair pair;
  InputStream in(pair.reader, 4096);

  auto start = Clock::now();
  EXPECT_FALSE(in.waitForInput(150));  // silence
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(140));

  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pair.send("ab");
  });
  start = Clock::now();
  EXPECT_TRUE(in.waitForInput(5000));  // ends when the bytes arrive
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3000));
  later.join();

  EXPECT_EQ('a', in.read());
  // "b" is buffered now; the descriptor itself has nothing more to read:
  // the wait is answered from the buffer, without a time to wait at all.
  EXPECT_TRUE(in.waitForInput(0));
  EXPECT_EQ('b', in.read());
  EXPECT_FALSE(in.waitForInput(20));

  pair.closePeer();
  EXPECT_TRUE(in.waitForInput(5000));  // the end of input is readable
  EXPECT_EQ(-1, in.read());
}

TEST(InputStream, WaitOnABrokenDescriptorCountsAsInput) {
  int fds[2];
  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
  close(fds[0]);
  close(fds[1]);
  InputStream in(fds[0], 16);  // a descriptor number that is no longer open
  // Answered at once, without a time to wait: the descriptor's state is
  // the answer.
  EXPECT_TRUE(in.waitForInput(0));
}

TEST(InputStream, TakeBufferedHandsOverWhatWasNotReadYet) {
  Pair pair;
  pair.send("QVNP\nsetProtocol 2\nlogin a b\n");
  InputStream in(pair.reader, 4096);
  for (char c : std::string("QVNP")) ASSERT_EQ(c, in.read());
  in.mark(1);
  EXPECT_EQ('\n', in.read());
  in.reset();  // a put-back byte is unread again and belongs to the taker
  EXPECT_EQ(25, in.available());

  std::string taken = "prefix:";
  EXPECT_EQ(25, in.takeBuffered(taken));
  EXPECT_EQ("prefix:\nsetProtocol 2\nlogin a b\n", taken);
  EXPECT_EQ(0, in.available());
  in.reset();  // the mark went with the bytes
  EXPECT_EQ(0, in.available());

  // Later input comes from the descriptor, once: nothing lost, nothing twice.
  pair.send("quit\n");
  pair.closePeer();
  EXPECT_EQ("quit\n", readAll(in));
  std::string none;
  EXPECT_EQ(0, in.takeBuffered(none));
  EXPECT_EQ("", none);
}

TEST(InputStream, BytesInMemoryEndAndSayWhetherAReaderWantedMore) {
  InputStream in(std::string_view("GET / HTTP/1.0\r\n"));
  EXPECT_TRUE(in.waitForInput(60000));  // never waits
  in.mark(4);
  EXPECT_EQ('G', in.read());
  in.reset();
  EXPECT_FALSE(in.exhausted());
  EXPECT_EQ("GET / HTTP/1.0\r\n", readAll(in));
  EXPECT_TRUE(in.exhausted());  // readAll went past the end
  EXPECT_EQ(-1, in.read());
}

TEST(InputStream, PreloadedBytesComeBeforeTheBufferAndTheDescriptor) {
  Pair pair;
  pair.send("CD");
  InputStream in(pair.reader, 4);
  EXPECT_EQ('C', in.read());  // "D" stays buffered
  in.preload("AB");
  pair.send("EFGHIJ");
  pair.closePeer();
  EXPECT_EQ("ABDEFGHIJ", readAll(in));
  EXPECT_FALSE(in.exhausted());
}
