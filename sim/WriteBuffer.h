// The buffers between the image stream and the laser, as cdrecord and the
// drive have them. cdrecord's FIFO (fs=, 4 MiB unless given) is filled from
// the input as fast as the input delivers; the drive's own buffer (2 MiB
// here) takes from the FIFO; the laser burns from the drive buffer at the
// drive's speed, whether data is there or not. When the laser is due to
// burn and both buffers are empty while the input goes on, the drive has
// run dry: a buffer underrun. A drive with burn-free (driveropts=burnfree,
// or the older name burnproof) stops the laser, waits for the buffer to
// fill, and goes on; this is counted. Without it the write fails.
//
// Time the simulator itself loses (its process not scheduled on a busy
// machine) is not charged to the input: the drive's clock stops for it, so
// only an input that does not deliver causes an underrun.
//
// With no drive speed (0, the default of the tests) nothing is paced: data
// is burnt as soon as it arrives and no underrun can happen.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace sim {

class WriteBuffer {
 public:
  static constexpr size_t kDefaultFifoBytes = 4 << 20;
  static constexpr size_t kDriveBufferBytes = 2 << 20;

  // `total`: bytes of the track, -1 when unknown (read to the end).
  WriteBuffer(int fd, long long total, size_t fifoBytes, size_t driveBytes, long bytesPerSecond,
              bool burnFree);

  enum class Step { kData, kEnd, kShortInput, kReadError, kUnderrun };
  // Waits until the laser is due to burn more and hands out what it burns
  // now (at most `max` bytes, in `count`), or says why the track ends.
  Step next(char* out, size_t max, size_t& count);

  int fifoPercent() const;
  int drivePercent() const;
  int minFifoPercent() const { return minFifo_; }
  int minDrivePercent() const { return minDrive_; }
  int timesFifoEmpty() const { return fifoEmpty_; }
  int timesFifoFull() const { return fifoFull_; }
  int burnFreeUsed() const { return burnFreeUsed_; }
  long long burnt() const { return burnt_; }

  // Called each time burn-free stops the laser, before the wait for data.
  std::function<void()> onStop;

 private:
  using Clock = std::chrono::steady_clock;

  struct Ring {
    std::vector<char> bytes;
    size_t head = 0, size = 0;
    size_t space() const { return bytes.size() - size; }
    void push(const char* data, size_t count);
    size_t pop(char* out, size_t count);
  };

  // Reads what the input has into the FIFO; with `waitMillis` > 0 (or < 0:
  // no limit) waits that long for input first.
  void readInput(int waitMillis);
  void feedDrive();  // FIFO to drive buffer
  bool inputDone() const { return ended_ || failed_ || (total_ >= 0 && read_ >= total_); }
  void noteFills();
  // The bytes the laser should have burnt by now since the start.
  long long dueBytes(Clock::time_point now) const;
  // Waits (laser stopped) until the drive buffer is full or the input done.
  void refill();

  int fd_;
  long long total_;
  long rate_;
  bool burnFree_;
  Ring fifo_, drive_;
  long long read_ = 0, burnt_ = 0;
  bool ended_ = false, failed_ = false, started_ = false;
  Clock::time_point start_;
  Clock::duration stopped_{0};  // laser stopped: burn-free waits, the simulator's own stalls
  int minFifo_ = 100, minDrive_ = 100;
  int fifoEmpty_ = 0, fifoFull_ = 0, burnFreeUsed_ = 0;
  bool wasFull_ = false, wasEmpty_ = false;
  std::vector<char> chunk_;
};

}  // namespace sim
