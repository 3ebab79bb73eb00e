/*
 * Takes command lines and raw bytes from one buffer, whose unread part runs from position_ to
 * count_. readLine() calls fill() when that part holds no line end, and read() empties it before
 * turning to the descriptor, so the two can be mixed on one stream. The onWait_ handler runs
 * before either waits.
 */
#include "protocol/CommandInput.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/Io.h"

CommandInput::CommandInput(int fd, std::string preloaded) : fd_(fd), buffer_(std::move(preloaded)) {
  count_ = buffer_.size();
  // Preloaded bytes beyond kBufferSize keep their larger buffer, so none are cut off.
  if (buffer_.size() < kBufferSize) buffer_.resize(kBufferSize);
}

int CommandInput::waitReadable(Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    // Rounded up, so that a wait never ends a moment before its deadline.
    if (os::waitReadable(fd_, left + std::chrono::milliseconds(1)) != 0)
      return 1;  // readable, or an error that the read will report
    if (Clock::now() >= deadline) return 0;
  }
}

int CommandInput::fill(Clock::time_point deadline) {
  if (position_ > 0) {
    memmove(buffer_.data(), buffer_.data() + position_, count_ - position_);
    count_ -= position_;
    position_ = 0;
  }
  if (onWait_) onWait_();
  if (waitReadable(deadline) == 0) return -1;
  // The limit of readLine() must stay below the buffer size: with no room left, a read of 0 bytes
  // would pass for the end of input.
  ssize_t n = os::readSome(fd_, buffer_.data() + count_, buffer_.size() - count_);
  if (n <= 0) return 0;
  count_ += static_cast<size_t>(n);
  return 1;
}

CommandInput::LineResult CommandInput::readLine(char* line, int size, Clock::time_point deadline) {
  const size_t limit = static_cast<size_t>(size - 1);
  line[0] = '\0';
  for (;;) {
    const char* start = buffer_.data() + position_;
    const size_t available = count_ - position_;
    if (discarding_) {
      const void* end = memchr(start, '\n', available);
      if (end) {
        position_ += static_cast<const char*>(end) - start + 1;
        discarding_ = false;
        continue;
      }
      // No line end in sight: all of it belongs to the overlong line.
      position_ = count_ = 0;
    } else {
      // One byte beyond the limit is searched, for the line feed itself. With size 1024, 1023
      // bytes and their line feed make a line, while 1024 bytes without one are overlong.
      const void* end = memchr(start, '\n', std::min(available, limit + 1));
      if (end) {
        size_t length = static_cast<const char*>(end) - start;
        memcpy(line, start, length);
        line[length] = '\0';
        position_ += length + 1;
        return LineResult::kLine;
      }
      if (available > limit) {
        // position_ stays put; the next call drops the bytes up to and including the line feed.
        discarding_ = true;
        return LineResult::kOverlong;
      }
    }
    int got = fill(deadline);
    if (got < 0) return LineResult::kTimeout;
    if (got == 0) {
      // The input ended; a last line without line feed still counts.
      if (discarding_ || count_ == position_) return LineResult::kEnd;
      // At most limit bytes can remain, since more would have been overlong above, so the
      // terminator fits.
      size_t length = count_ - position_;
      memcpy(line, buffer_.data() + position_, length);
      line[length] = '\0';
      position_ = count_;
      return LineResult::kLine;
    }
  }
}

long CommandInput::read(char* data, long size, Clock::time_point deadline) {
  if (size <= 0) return 0;
  // Buffered bytes are returned alone, even when fewer than asked for, so callers must accept
  // short counts.
  if (position_ < count_) {
    size_t take = std::min(count_ - position_, static_cast<size_t>(size));
    memcpy(data, buffer_.data() + position_, take);
    position_ += take;
    return static_cast<long>(take);
  }
  if (onWait_) onWait_();
  if (waitReadable(deadline) == 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  // Large reads go straight into the caller's buffer: no extra copy.
  return os::readSome(fd_, data, static_cast<size_t>(size));
}
