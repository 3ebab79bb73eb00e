/*
 * Drives the writer over socket pairs and a temporary file and checks what arrives at the far
 * side. The tests that drain a pair first close the writer and the original descriptor, because
 * the peer sees the end only when no duplicate of the sending side is open.
 */
#include "os/PrintWriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/Exception.h"
#include "core/TestLog.h"

namespace {

// Both ends of a connected socket pair. A test that closes an end early sets its field to -1, so
// the destructor does not close a number that may already belong to something else.
struct Pair {
  int writer = -1;
  int peer = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    writer = fds[0];
    peer = fds[1];
  }
  ~Pair() {
    if (writer >= 0) close(writer);
    closePeer();
  }
  void closePeer() {
    if (peer >= 0) close(peer);
    peer = -1;
  }
  // Everything the peer can read until the writer side is closed.
  std::string drain() const {
    std::string all;
    char chunk[65536];
    for (ssize_t n; (n = read(peer, chunk, sizeof chunk)) > 0;) all.append(chunk, n);
    return all;
  }
};

// Takes ownership of the caught exception and deletes it once the text has been copied.
std::string messageOf(Exception* e) {
  std::unique_ptr<Exception> owned(e);
  return owned->getMessage().str();
}

}  // namespace

TEST(PrintWriter, WritesThroughItsOwnCloseOnExecDuplicate) {
  Pair pair;
  {
    PrintWriter out(pair.writer);
    EXPECT_NE(pair.writer, out.descriptor());
    EXPECT_TRUE(fcntl(out.descriptor(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(3, out.write("abc"));
    // Skips 3 bytes and sends 2, so "34" arrives.
    EXPECT_EQ(2, out.write("0123456", 3, 2));
    String kept("<kept>");
    StringBuffer buffer("<buffer>");
    out.print(kept);
    out.print(buffer);
    // "chain " has 6 characters, 42 adds 2 and "!" adds 1, which makes 9.
    EXPECT_EQ(9, out.print(STR + "chain " + 42 + "!"));
    out.print(std::string_view("sv"));
    out.close();
    EXPECT_EQ(-1, out.descriptor());
    EXPECT_EQ(0, out.write("after close"));
  }
  // Closing the writer left the socket itself open and usable.
  ASSERT_EQ(1, write(pair.writer, ".", 1));
  close(pair.writer);
  pair.writer = -1;
  EXPECT_EQ("abc34<kept><buffer>chain 42!sv.", pair.drain());
}

TEST(PrintWriter, DuplicateFailureThrows) {
  try {
    PrintWriter out(-1);
    FAIL() << "no exception";
  } catch (Exception* e) {
    // 9 is EBADF on Linux, the error for duplicating a descriptor that is not open.
    EXPECT_EQ("PrintWriter::PrintWriter: dup 9 Bad file descriptor", messageOf(e));
  }
}

TEST(PrintWriter, TakingOverLeavesTheOtherClosed) {
  Pair pair;
  PrintWriter first(pair.writer);
  int fd = first.descriptor();
  PrintWriter second(std::move(first));
  EXPECT_EQ(-1, first.descriptor());
  EXPECT_EQ(fd, second.descriptor());
  // The descriptor moves twice here, into the heap writer and on into the third, and keeps its
  // number because nothing duplicates it again.
  PrintWriter third(std::make_unique<PrintWriter>(std::move(second)));
  EXPECT_EQ(fd, third.descriptor());
  third.write("ok");
  third.close();
  close(pair.writer);
  pair.writer = -1;
  EXPECT_EQ("ok", pair.drain());
}

TEST(PrintWriter, LargeWriteToASlowReaderArrivesComplete) {
  Pair pair;
  std::string big(3 << 20, '\0');
  // The values i * 7 repeat every 256 bytes, so i / 4096 shifts each block by one: byte 0 is 0 and
  // byte 4096 is 1. A lost or swapped neighbouring block then shows up.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  std::string received;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the buffers fill
    received = pair.drain();
  });
  {
    // The 5 seconds bound each wait for room and not the whole transfer, and the reader's pause of
    // 100 ms stays well below them.
    PrintWriter out(pair.writer, std::chrono::milliseconds(5000));
    EXPECT_EQ(static_cast<long long>(big.size()), out.write(big));
  }
  close(pair.writer);
  pair.writer = -1;
  reader.join();
  // Compared inside EXPECT_TRUE so that a failure prints the size instead of 3 MiB of data.
  EXPECT_TRUE(received == big) << received.size() << " bytes";
}

TEST(PrintWriter, PeerThatNeverReadsMakesTheWriteTimeOut) {
  using Clock = std::chrono::steady_clock;
  Pair pair;
  PrintWriter out(pair.writer, std::chrono::milliseconds(300));
  std::string big(16 << 20, 'x');  // far more than the socket buffers hold
  auto start = Clock::now();
  try {
    out.write(big);
    FAIL() << "no time-out";
  } catch (Exception* e) {
    EXPECT_EQ("timeout", messageOf(e));
  }
  auto waited = Clock::now() - start;
  // Allows 10 ms of slack below the 300 ms time-out; the upper limit catches a writer that ignores
  // its own time-out and uses the default of 60 seconds.
  EXPECT_GE(waited, std::chrono::milliseconds(290));
  EXPECT_LT(waited, std::chrono::milliseconds(5000));
}

TEST(PrintWriter, VanishedPeerEndsTheWriteQuietlyWithATraceLine) {
  TestLog log(1, "PrintWriter::write");
  Pair pair;
  pair.closePeer();
  PrintWriter out(pair.writer);
  // No SIGPIPE (the test would die); the error ends the call.
  EXPECT_EQ(0, out.write("lost reply"));
  EXPECT_TRUE(log.contains("write: errno = 32 <Broken pipe>")) << log.text();
}

TEST(PrintWriter, WritesFilesToo) {
  char name[] = "/tmp/printwriter-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  {
    // The duplicate shares the file offset with fd, and the second line lands behind the first.
    PrintWriter out(fd);
    EXPECT_EQ(10, out.write("line one\n\n"));
    EXPECT_EQ(10, out.print(String("line two\n\n")));
  }
  close(fd);
  int in = open(name, O_RDONLY | O_CLOEXEC);
  char bytes[64];
  ssize_t n = read(in, bytes, sizeof bytes);
  close(in);
  unlink(name);
  // A failed read returns -1, which must not become a string length.
  EXPECT_EQ("line one\n\nline two\n\n", std::string(bytes, n > 0 ? n : 0));
}
