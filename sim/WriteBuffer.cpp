/*
 * Moves track bytes from a file descriptor through two ring buffers to the caller, paced by a
 * steady clock. Input is read only inside next(), which tops up the FIFO, feeds the drive buffer,
 * samples the fill levels, then hands out bytes, waits or ends the track. The pace comes from
 * comparing burnt_ with dueBytes(); time added to stopped_ pushes that allowance back. readInput()
 * and feedDrive() share chunk_ as scratch space.
 */
#include "sim/WriteBuffer.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {

namespace {
// The laser burns in steps of this size; the loop wakes once per step.
constexpr size_t kStep = 64 * 1024;
// A wake-up later than this is the simulator's own stall, not the input's.
constexpr auto kLateness = std::chrono::milliseconds(20);
}  // namespace

// The caller keeps `count` within space(); nothing here checks it. With 10 bytes, head 7 and size
// 2, a push of 3 puts one byte at index 9 and two at 0.
void WriteBuffer::Ring::push(const char* data, size_t count) {
  size_t tail = (head + size) % bytes.size();
  size_t first = std::min(count, bytes.size() - tail);
  std::memcpy(bytes.data() + tail, data, first);
  std::memcpy(bytes.data(), data + first, count - first);
  size += count;
}

// Takes at most what is stored; a null `out` drops the bytes.
size_t WriteBuffer::Ring::pop(char* out, size_t count) {
  count = std::min(count, size);
  size_t first = std::min(count, bytes.size() - head);
  if (out) {
    std::memcpy(out, bytes.data() + head, first);
    std::memcpy(out + first, bytes.data(), count - first);
  }
  head = (head + count) % bytes.size();
  size -= count;
  return count;
}

WriteBuffer::WriteBuffer(int fd, long long total, size_t fifoBytes, size_t driveBytes,
                         long bytesPerSecond, bool burnFree)
    : fd_(fd), total_(total), rate_(bytesPerSecond), burnFree_(burnFree) {
  // At least one step each, which also keeps the ring's modulo and the percentages from dividing
  // by zero.
  fifo_.bytes.resize(std::max<size_t>(fifoBytes, kStep));
  drive_.bytes.resize(std::max<size_t>(driveBytes, kStep));
  chunk_.resize(kStep);
}

int WriteBuffer::fifoPercent() const {
  return static_cast<int>(fifo_.size * 100 / fifo_.bytes.size());
}

int WriteBuffer::drivePercent() const {
  return static_cast<int>(drive_.size * 100 / drive_.bytes.size());
}

// Only the first poll waits; later rounds take just what is already there.
void WriteBuffer::readInput(int waitMillis) {
  for (bool first = true; !inputDone() && fifo_.space() > 0; first = false) {
    pollfd p{fd_, POLLIN, 0};
    int ready = poll(&p, 1, first ? waitMillis : 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    size_t want = std::min(fifo_.space(), chunk_.size());
    // Stops at the track's end, so bytes that follow it stay in the descriptor.
    if (total_ >= 0) want = static_cast<size_t>(std::min<long long>(want, total_ - read_));
    ssize_t n = read(fd_, chunk_.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed_ = true;
    if (n == 0) ended_ = true;
    if (n <= 0) return;
    fifo_.push(chunk_.data(), static_cast<size_t>(n));
    read_ += n;
  }
}

void WriteBuffer::feedDrive() {
  while (fifo_.size > 0 && drive_.space() > 0) {
    size_t n = fifo_.pop(chunk_.data(), std::min(drive_.space(), chunk_.size()));
    drive_.push(chunk_.data(), n);
  }
}

// Counts changes to full or empty, not the rounds spent there.
void WriteBuffer::noteFills() {
  if (!started_) return;
  bool full = fifo_.space() == 0, empty = fifo_.size == 0;
  if (full && !wasFull_) ++fifoFull_;
  if (empty && !wasEmpty_ && !inputDone()) ++fifoEmpty_;
  wasFull_ = full;
  wasEmpty_ = empty;
  // Once the input is done the buffers drain by design: that is no low.
  if (inputDone()) return;
  minFifo_ = std::min(minFifo_, fifoPercent());
  minDrive_ = std::min(minDrive_, drivePercent());
}

long long WriteBuffer::dueBytes(Clock::time_point now) const {
  double seconds = std::chrono::duration<double>(now - start_ - stopped_).count();
  return static_cast<long long>(seconds * static_cast<double>(rate_));
}

void WriteBuffer::refill() {
  auto since = Clock::now();
  while (!inputDone() && drive_.space() > 0) {
    readInput(-1);
    feedDrive();
  }
  // The wait is taken off the laser's clock, so no burst is due afterwards.
  stopped_ += Clock::now() - since;
}

WriteBuffer::Step WriteBuffer::next(char* out, size_t max, size_t& count) {
  count = 0;
  max = std::min(max, kStep);
  if (!started_) {
    // cdrecord starts the laser once its FIFO is full (or the input done).
    while (!inputDone() && fifo_.space() > 0) readInput(-1);
    feedDrive();
    readInput(0);
    started_ = true;
    // The clock starts after the first fill, so that waiting for it does not count as burning
    // time.
    start_ = Clock::now();
  }
  for (;;) {
    readInput(0);
    feedDrive();
    noteFills();
    // After feedDrive() an empty drive buffer means an empty FIFO too. 100 KiB delivered of 300
    // KiB announced end here as kShortInput.
    if (drive_.size == 0 && inputDone()) {
      if (failed_) return Step::kReadError;
      return total_ >= 0 && burnt_ < total_ ? Step::kShortInput : Step::kEnd;
    }
    if (rate_ <= 0) {
      if (drive_.size == 0) {
        readInput(-1);
        continue;
      }
      count = drive_.pop(out, max);
      burnt_ += static_cast<long long>(count);
      return Step::kData;
    }
    auto now = Clock::now();
    long long due = dueBytes(now) - burnt_;
    // Either a full step is due, or the input is done and less than `max` is left to burn.
    if (due >= static_cast<long long>(std::min(max, kStep)) ||
        (due > 0 && drive_.size > 0 && drive_.size < max && inputDone())) {
      if (drive_.size == 0) {
        // The laser needs data and none is there: the input fell behind.
        if (!burnFree_) return Step::kUnderrun;
        ++burnFreeUsed_;
        if (onStop) onStop();
        refill();
        continue;
      }
      count = drive_.pop(out, static_cast<size_t>(std::min<long long>(due, max)));
      burnt_ += static_cast<long long>(count);
      return Step::kData;
    }
    // Nothing due yet: read input while waiting for the next step.
    auto wake = start_ + stopped_ +
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                    static_cast<double>(burnt_ + static_cast<long long>(max)) / rate_));
    // Rounded up: 64 KiB at 8 MiB/s take 7.8 ms, so this waits 8.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1;
    // With a full FIFO readInput() would return at once and the loop would spin, hence the sleep.
    if (inputDone() || fifo_.space() == 0) {
      if (wait > 0) usleep(static_cast<useconds_t>(wait * 1000));
    } else {
      readInput(static_cast<int>(std::max<long long>(wait, 0)));
    }
    auto late = Clock::now() - std::max(wake, now);
    // Waking 50 ms late takes 30 ms off the laser's clock.
    if (late > kLateness) stopped_ += late - kLateness;
  }
}

}  // namespace sim
