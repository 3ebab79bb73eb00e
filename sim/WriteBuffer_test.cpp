#include "sim/WriteBuffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;

// A pipe large enough to hold a test's first part at once.
struct Pipe {
  int fds[2];
  Pipe() {
    EXPECT_EQ(0, pipe2(fds, O_CLOEXEC));
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  }
  ~Pipe() {
    closeWriteEnd();
    close(fds[0]);
  }
  void write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
  }
  void closeWriteEnd() {
    if (fds[1] >= 0) close(fds[1]);
    fds[1] = -1;
  }
};

std::string pattern(size_t size, int seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + seed);
  return bytes;
}

// Burns everything: the bytes the laser got, and how the track ended.
WriteBuffer::Step burnAll(WriteBuffer& buffer, std::string& burnt) {
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    size_t count = 0;
    WriteBuffer::Step step = buffer.next(chunk.data(), chunk.size(), count);
    if (step != WriteBuffer::Step::kData) return step;
    burnt.append(chunk.data(), count);
  }
}

constexpr size_t kKiB = 1024;

TEST(WriteBuffer, WithoutASpeedEverythingPassesAsItComes) {
  struct Case {
    long long total;
    size_t fed;
    WriteBuffer::Step end;
  } cases[] = {
      {-1, 300 * kKiB, WriteBuffer::Step::kEnd},
      {300 * kKiB, 300 * kKiB, WriteBuffer::Step::kEnd},
      {300 * kKiB, 100 * kKiB, WriteBuffer::Step::kShortInput},
  };
  for (const Case& c : cases) {
    Pipe pipe;
    std::string fed = pattern(c.fed, 3);
    pipe.write(fed);
    pipe.closeWriteEnd();
    WriteBuffer buffer(pipe.fds[0], c.total, 256 * kKiB, 64 * kKiB, 0, false);
    std::string burnt;
    EXPECT_EQ(c.end, burnAll(buffer, burnt)) << c.total << " " << c.fed;
    EXPECT_EQ(fed, burnt);
  }
}

TEST(WriteBuffer, AFastInputKeepsTheBuffersFullAndTheDriveSetsThePace) {
  constexpr long kRate = 8 << 20;
  constexpr size_t kSize = 4 << 20;
  Pipe pipe;
  std::string fed = pattern(kSize, 5);
  std::thread feeder([&] {
    pipe.write(fed);
    pipe.closeWriteEnd();
  });
  // Burn-free on: a stall of this test's own feeder on a busy machine must
  // not fail the test; it would show as a count.
  WriteBuffer buffer(pipe.fds[0], kSize, 1 << 20, 256 * kKiB, kRate, true);
  auto start = Clock::now();
  std::string burnt;
  EXPECT_EQ(WriteBuffer::Step::kEnd, burnAll(buffer, burnt));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  feeder.join();
  EXPECT_EQ(fed, burnt);
  // The laser never goes faster than the drive: 4 MiB at 8 MiB/s.
  EXPECT_GE(seconds, 0.5 * 0.98);
  if (buffer.burnFreeUsed() == 0) {
    EXPECT_GT(buffer.minFifoPercent(), 0);
  }
}

// The first part fills the buffers, then the input stops while the laser
// needs more: the drive's buffer runs dry.
TEST(WriteBuffer, AStalledInputIsABufferUnderrunWithoutBurnFree) {
  Pipe pipe;
  pipe.write(pattern(512 * kKiB, 7));  // the write end stays open: no end of input
  WriteBuffer buffer(pipe.fds[0], 2 << 20, 256 * kKiB, 128 * kKiB, 8 << 20, false);
  std::string burnt;
  EXPECT_EQ(WriteBuffer::Step::kUnderrun, burnAll(buffer, burnt));
  EXPECT_EQ(512 * kKiB, burnt.size());
  EXPECT_EQ(0, buffer.minDrivePercent());
}

TEST(WriteBuffer, BurnFreeStopsTheLaserUntilDataComesAndGoesOn) {
  Pipe pipe;
  std::string first = pattern(512 * kKiB, 9), second = pattern(512 * kKiB, 11);
  pipe.write(first);
  WriteBuffer buffer(pipe.fds[0], 1 << 20, 256 * kKiB, 128 * kKiB, 8 << 20, true);
  // The rest of the input arrives only once the laser has stopped.
  std::mutex mutex;
  std::condition_variable stopped;
  bool hasStopped = false;
  buffer.onStop = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    hasStopped = true;
    stopped.notify_all();
  };
  std::thread feeder([&] {
    std::unique_lock<std::mutex> lock(mutex);
    stopped.wait(lock, [&] { return hasStopped; });
    lock.unlock();
    pipe.write(second);
  });
  std::string burnt;
  EXPECT_EQ(WriteBuffer::Step::kEnd, burnAll(buffer, burnt));
  feeder.join();
  EXPECT_EQ(first + second, burnt);
  EXPECT_EQ(1, buffer.burnFreeUsed());
}

}  // namespace
}  // namespace sim
