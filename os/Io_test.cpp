/*
 * Runs the descriptor calls and the owning wrappers against real files, pipes and socket pairs, so
 * the kernel's own results are what is checked. Files live in a temporary directory that the
 * fixture creates for the test at hand. Failures are provoked by plain means: reading a directory,
 * closing one end of a socket pair, or leaving the other end unread until its buffers are full.
 * The signal test needs its handler installed before a second thread starts to interrupt the main
 * one.
 */
#include "os/Io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "core/Exception.h"
#include "core/TempDir.h"
#include "os/Directory.h"
#include "os/File.h"
#include "os/FileDescriptor.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The test framework builds a new fixture for each test, so several tests can use the same file
// name "f" without seeing each other's data.
class IoTest : public ::testing::Test {
 protected:
  TempDir temp_{"redodorud-io"};
  // Initialised from temp_, so it must stay declared after it: members are initialised in the
  // order of their declaration.
  std::string dir_ = temp_.path();
};

// A signal whose handler does nothing and that does not restart system
// calls: a blocked read or poll returns EINTR when it arrives.
void nothing(int) {}
// Installs the handler for its own lifetime and puts the previous action back at the end. Without
// a handler, SIGUSR2 would end the whole process.
struct InterruptingSignal {
  InterruptingSignal() {
    struct sigaction action = {};
    action.sa_handler = nothing;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART
    sigaction(SIGUSR2, &action, &previous);
  }
  ~InterruptingSignal() { sigaction(SIGUSR2, &previous, nullptr); }
  struct sigaction previous = {};
};

TEST_F(IoTest, ReadFileSizesOnce) {
  std::string path = dir_ + "/f";
  std::string content(10000, 'a');
  // Makes the content 10003 bytes long, a size that growth by doubling would be unlikely to hit.
  // The equal capacity below therefore shows that the buffer was sized from the file.
  content += "end";
  std::ofstream(path) << content;
  StringBuffer b = os::readFile(path);
  EXPECT_EQ(b.view(), content);
  EXPECT_EQ(b.capacity(), static_cast<int>(content.size()));
  try {
    os::readFile(dir_ + "/missing");
    FAIL();
  } catch (Exception* e) {
    // Exceptions are thrown as pointers, so the catcher has to delete them.
    std::unique_ptr<Exception> owned(e);
    EXPECT_EQ(e->getMessage().str(), "Cannot open " + dir_ + "/missing");
  }
}

TEST_F(IoTest, SkipBytesStopsAtEnd) {
  std::string path = dir_ + "/f";
  std::ofstream(path) << std::string(40000, 'b') << "tail";
  FileDescriptor fd(::open(path.c_str(), O_RDONLY));
  // 40000 bytes are two chunks of 16384 and a last one of 7232. If that last read were not limited
  // to the rest, it would swallow "tail" too.
  EXPECT_EQ(os::skipBytes(fd.get(), 40000), 40000);
  // The fifth byte stays zero and ends the string for the comparison.
  char tail[5] = {};
  EXPECT_EQ(os::readFull(fd.get(), tail, 4), 4u);
  EXPECT_STREQ(tail, "tail");
  EXPECT_EQ(os::skipBytes(fd.get(), 100), 0);
}

TEST_F(IoTest, ReadAllReportsAReadError) {
  std::string path = dir_ + "/f";
  std::ofstream(path) << std::string(20000, 'c');
  FileDescriptor file(::open(path.c_str(), O_RDONLY));
  std::string text;
  EXPECT_TRUE(os::readAll(file.get(), text));
  EXPECT_EQ(text.size(), 20000u);
  // A directory can be opened for reading, but read(2) on it fails, which gives a read error
  // without any special device.
  FileDescriptor directory(::open(dir_.c_str(), O_RDONLY));
  text.clear();
  EXPECT_FALSE(os::readAll(directory.get(), text));  // EISDIR
  EXPECT_TRUE(text.empty());
}

TEST_F(IoTest, PositionalReadsAndWritesLeaveTheOffset) {
  FileDescriptor fd(::open((dir_ + "/disc").c_str(), O_RDWR | O_CREAT, 0600));
  // The later part is written first, which leaves a gap from 5 to 4096 that reads as zeros and
  // makes the file 4102 bytes long.
  ASSERT_TRUE(os::writeAllAt(fd.get(), "second", 6, 4096));
  ASSERT_TRUE(os::writeAllAt(fd.get(), "first", 5, 0));
  // Moving by 0 from the current place only reports the offset. It is still 0 although 11 bytes
  // were written.
  EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 0);
  char got[7] = {};
  ASSERT_TRUE(os::readAllAt(fd.get(), got, 6, 4096));
  EXPECT_STREQ(got, "second");
  // From 4098 only 4 bytes are left before the end at 4102, so a request for 6 cannot be filled.
  EXPECT_FALSE(os::readAllAt(fd.get(), got, 6, 4098));  // runs past the end
  EXPECT_EQ(std::string(os::readFile(dir_ + "/disc").view()).substr(0, 5), "first");
}

TEST_F(IoTest, WaitsTellReadyFromTimeOut) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FileDescriptor in(fds[0]), out(fds[1]);
  // The plain int selects the overload that takes seconds, while 0ms selects the other one. A zero
  // time-out only asks for the state at this moment.
  EXPECT_EQ(os::waitReadable(in.get(), 0), 0);
  EXPECT_EQ(os::waitWritable(out.get(), 0ms), 1);
  ASSERT_TRUE(os::writeAll(out.get(), "x", 1));
  EXPECT_EQ(os::waitReadable(in.get(), 1), 1);
}

// The point of the layer: an interruption neither ends a read early nor
// cuts a wait short.
TEST_F(IoTest, InterruptionsAreRestarted) {
  // Must exist before the writer thread starts, since that thread sends the signal.
  InterruptingSignal signal;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FileDescriptor in(fds[0]), out(fds[1]);
  pthread_t reader = pthread_self();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 5 && !done; ++i) {
      std::this_thread::sleep_for(20ms);
      // Aimed at the reading thread, because a signal sent to the process could be handled by
      // another thread and interrupt nothing. Up to five arrive about 20 ms apart before any data
      // is written, so the read has to survive them with nothing yet received.
      pthread_kill(reader, SIGUSR2);
    }
    ASSERT_TRUE(os::writeAll(out.get(), "abcd", 4));
  });
  char got[5] = {};
  EXPECT_EQ(os::readFull(in.get(), got, 4), 4u);
  EXPECT_STREQ(got, "abcd");
  done = true;
  writer.join();

  // A wait that is interrupted goes on with the time that is left.
  std::thread interrupter([&] {
    std::this_thread::sleep_for(30ms);
    pthread_kill(reader, SIGUSR2);
  });
  auto start = std::chrono::steady_clock::now();
  // The four bytes are consumed and the write end is still open, so nothing can make the pipe
  // ready. The signal comes after about 30 ms; a wait that gave up there would fail the check for
  // 190 ms below, which leaves 10 ms of slack.
  EXPECT_EQ(os::waitReadable(in.get(), 200ms), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
  interrupter.join();
}

TEST_F(IoTest, SendAllTimesOutOnAPeerThatStopsReading) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // The far end stays open but is never read: closing it would turn the expected time-out into an
  // error.
  FileDescriptor near(fds[0]), far(fds[1]);
  std::string block(4 << 20, 'x');  // more than both socket buffers hold
  os::Sent sent = os::sendAll(near.get(), block.data(), block.size(), 100ms);
  EXPECT_TRUE(sent.timedOut);
  // Part of the block fits into the buffers before the wait begins, so the count must lie strictly
  // between 0 and 4194304. A time-out is told by its flag alone and leaves the error at 0.
  EXPECT_GT(sent.bytes, 0);
  EXPECT_LT(sent.bytes, static_cast<long long>(block.size()));
  EXPECT_EQ(sent.error, 0);
}

TEST_F(IoTest, SendAllReportsAVanishedPeerWithoutASignal) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  FileDescriptor near(fds[0]);
  ::close(fds[1]);
  os::Sent sent = os::sendAll(near.get(), "hello", 5, 1000ms);  // SIGPIPE would end the test
  EXPECT_EQ(sent.error, EPIPE);
  EXPECT_EQ(sent.bytes, 0);
  EXPECT_FALSE(sent.timedOut);
}

TEST_F(IoTest, SendAllWritesToFilesAndRemembersTheyAreNoSockets) {
  std::string path = dir_ + "/out";
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT, 0600));
  bool notSocket = false;
  // The first call finds out that the file is no socket and sets the flag, and the second starts
  // with it set. The third passes no flag and must still work. All three continue at the file's
  // offset, which gives "one two!".
  EXPECT_EQ(os::sendAll(file.get(), "one ", 4, 1000ms, &notSocket).bytes, 4);
  EXPECT_TRUE(notSocket);
  EXPECT_EQ(os::sendAll(file.get(), "two", 3, 1000ms, &notSocket).bytes, 3);
  EXPECT_EQ(os::sendAll(file.get(), "!", 1, 1000ms).bytes, 1);
  file.reset();
  EXPECT_EQ(std::string(os::readFile(path).view()), "one two!");
}

// Reading the descriptor flags fails for a closed number. The answer holds only until another open
// reuses that number, so the tests ask right after the close.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

TEST_F(IoTest, FileDescriptorOwnsOneDescriptor) {
  int raw = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(raw, 0);
  {
    FileDescriptor first(raw);
    FileDescriptor second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), raw);
    FileDescriptor third;
    third = std::move(second);
    // Two moves have passed the number on, and neither may close it. Only the end of the scope
    // does, through the last owner.
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));

  FileDescriptor kept(::open("/dev/null", O_RDONLY));
  // Gives up ownership without closing, so the number must go to a new owner or it leaks.
  int released = kept.release();
  EXPECT_FALSE(kept);
  EXPECT_TRUE(isOpen(released));
  FileDescriptor again(released);
  EXPECT_TRUE(again.close());
  EXPECT_FALSE(isOpen(released));
  EXPECT_TRUE(again.close());  // owns nothing any more
}

TEST_F(IoTest, FileClosesAndReportsTheClose) {
  File missing(dir_ + "/no/such", "re");
  EXPECT_FALSE(missing);
  EXPECT_TRUE(missing.close());
  File out(dir_ + "/text", "we");
  ASSERT_TRUE(out);
  fputs("line\n", out.get());
  File moved(std::move(out));
  EXPECT_FALSE(out.isOpen());
  // The text may still sit in the stream's buffer until this close, so the file is read back only
  // afterwards.
  EXPECT_TRUE(moved.close());
  EXPECT_EQ(std::string(os::readFile(dir_ + "/text").view()), "line\n");
}

TEST_F(IoTest, DirectoryListsNamesAndMakesParents) {
  // Only the part before the last slash is created; "file" itself is not.
  Directory::makeParents(dir_ + "/a/b/c/file");
  EXPECT_TRUE(fs::is_directory(dir_ + "/a/b/c"));
  EXPECT_FALSE(fs::exists(dir_ + "/a/b/c/file"));
  struct stat info;
  ASSERT_EQ(stat((dir_ + "/a/b").c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permissions, which must admit the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  std::ofstream(dir_ + "/a/one") << "1";
  Directory listing(dir_ + "/a");
  ASSERT_TRUE(listing.isOpen());
  std::vector<std::string> names;
  for (std::string name; listing.nextName(name);) names.push_back(name);
  // Directory entries come in no fixed order. The comparison also shows that "." and ".." are left
  // out.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "one"}));

  EXPECT_FALSE(Directory(dir_ + "/missing").isOpen());
  // A descriptor that is no directory is closed at once.
  int plain = ::open((dir_ + "/a/one").c_str(), O_RDONLY);
  // Ownership passes even when the call fails, so the caller must not close the number again.
  EXPECT_FALSE(Directory::fromDescriptor(plain).isOpen());
  EXPECT_FALSE(isOpen(plain));
  int directory = ::open((dir_ + "/a").c_str(), O_RDONLY | O_DIRECTORY);
  {
    Directory owned = Directory::fromDescriptor(directory);
    EXPECT_TRUE(owned.isOpen());
  }
  EXPECT_FALSE(isOpen(directory));
}

}  // namespace
