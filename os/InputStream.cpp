/*
 * Hands out bytes from one buffer, refilled from a descriptor or filled once from memory. The
 * unread bytes lie between position_ and count_; both read methods call fill when that range is
 * empty. mark and reset work by index into the same buffer, so whatever moves or replaces its
 * bytes must adjust the mark or drop it.
 */
#include "os/InputStream.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "os/Io.h"

namespace {
// Keeps limit + 1024 within an int; real marks are a few bytes.
constexpr int kMaxMarkLimit = 1 << 30;
}  // namespace

InputStream::InputStream(int descriptor, int capacity)
    : fd_(descriptor), capacity_(capacity > 0 ? capacity : 1) {
  buffer_ = std::make_unique<char[]>(capacity_);
}

InputStream::InputStream(std::string_view bytes)
    : fd_(-1), capacity_(static_cast<int>(bytes.size()) + 1) {
  buffer_ = std::make_unique<char[]>(capacity_);
  memcpy(buffer_.get(), bytes.data(), bytes.size());
  count_ = static_cast<int>(bytes.size());
}

void InputStream::preload(std::string_view bytes) {
  if (bytes.empty()) return;
  const int unread = count_ - position_;
  const long long wanted = static_cast<long long>(bytes.size()) + unread;
  // The new buffer never shrinks: "AB" put before an unread "D" needs 3 bytes, and a capacity of 4
  // stays 4.
  auto grown = std::make_unique<char[]>(std::max<long long>(wanted, capacity_));
  memcpy(grown.get(), bytes.data(), bytes.size());
  memcpy(grown.get() + bytes.size(), buffer_.get() + position_, unread);
  capacity_ = static_cast<int>(std::max<long long>(wanted, capacity_));
  buffer_ = std::move(grown);
  count_ = static_cast<int>(wanted);
  position_ = 0;
  // The mark was an index into the old layout and means nothing in the new one.
  markPosition_ = -1;
  // A line feed still waiting to be dropped is now decided by the first preloaded byte, since that
  // is the next one read.
  if (skipLineFeed_) skipLineFeed();
}

void InputStream::skipLineFeed() {
  skipLineFeed_ = false;
  if (position_ < count_) {
    if (buffer_[position_] == '\n') ++position_;
    return;
  }
  skipLineFeed_ = true;  // decided by the next byte that comes
}

bool InputStream::fill() {
  // Only called when the buffer is exhausted (position_ == count_).
  if (fd_ < 0) {
    exhausted_ = true;
    return false;
  }
  // With no mark to honour, the whole buffer is free for new bytes. Otherwise a mark at 4094 of
  // 4096 moves its 2 bytes to the front, position_ goes from 4096 to 2, and reading continues
  // behind them.
  if (markPosition_ < 0 || position_ - markPosition_ > markLimit_) {
    markPosition_ = -1;
    count_ = position_ = 0;
  } else if (markPosition_ > 0) {
    // Keep the bytes from the mark on; they move to the start of the buffer.
    int keep = count_ - markPosition_;
    memmove(buffer_.get(), buffer_.get() + markPosition_, keep);
    count_ = keep;
    position_ -= markPosition_;
    markPosition_ = 0;
  }
  // mark() sized the buffer to limit + 1024, so a kept mark leaves room.
  if (count_ >= capacity_) return false;
  ssize_t n = os::readSome(fd_, buffer_.get() + count_, capacity_ - count_);
  if (n <= 0) return false;
  count_ += static_cast<int>(n);
  if (skipLineFeed_) {
    skipLineFeed_ = false;
    // If the line feed was the only byte that came, there is still nothing to hand out, so another
    // read is needed before returning true.
    if (buffer_[position_] == '\n' && ++position_ >= count_) return fill();
  }
  return true;
}

int InputStream::read() {
  if (position_ >= count_ && !fill()) return -1;
  // Without the cast, byte 255 could come out as -1 and pass for the end of the input.
  return static_cast<unsigned char>(buffer_[position_++]);
}

int InputStream::read(char* bytes, int count) {
  if (count <= 0) return 0;
  if (position_ >= count_ && !fill()) return -1;
  // May return less than asked: it does not refill again to complete the count.
  int n = count_ - position_;
  if (n > count) n = count;
  memcpy(bytes, buffer_.get() + position_, n);
  position_ += n;
  return n;
}

void InputStream::mark(int limit) {
  if (limit < 0) limit = 0;
  if (limit > kMaxMarkLimit) limit = kMaxMarkLimit;
  long long wanted = static_cast<long long>(limit) + 1024;
  if (wanted > capacity_) {
    auto grown = std::make_unique<char[]>(wanted);
    // Copies from index 0, read bytes included, so position_ stays correct without adjustment.
    memcpy(grown.get(), buffer_.get(), count_);
    buffer_ = std::move(grown);
    capacity_ = static_cast<int>(wanted);
  }
  markPosition_ = position_;
  markLimit_ = limit;
}

void InputStream::reset() {
  if (markPosition_ < 0) return;
  if (position_ - markPosition_ > markLimit_) {
    markPosition_ = -1;
    return;
  }
  position_ = markPosition_;
}

bool InputStream::waitForInput(int milliseconds) {
  // Bytes held in memory have nothing to wait for; their end counts as input too.
  if (position_ < count_ || fd_ < 0) return true;
  // Readable, hung up, or the wait failed.
  return os::waitReadable(fd_, std::chrono::milliseconds(milliseconds)) != 0;
}

int InputStream::takeBuffered(std::string& out) {
  int n = count_ - position_;
  if (n > 0) out.append(buffer_.get() + position_, n);
  count_ = position_ = 0;
  markPosition_ = -1;
  return n > 0 ? n : 0;
}
