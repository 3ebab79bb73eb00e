#include "protocol/CommandInput.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/Io.h"

CommandInput::CommandInput(int fd, std::string preloaded) : fd_(fd), buffer_(std::move(preloaded)) {
  count_ = buffer_.size();
  if (buffer_.size() < kBufferSize) buffer_.resize(kBufferSize);
}

bool CommandInput::fill() {
  position_ = count_ = 0;
  ssize_t n = os::readSome(fd_, buffer_.data(), buffer_.size());
  if (n <= 0) return false;
  count_ = static_cast<size_t>(n);
  return true;
}

bool CommandInput::readLine(char* line, int size) {
  int length = 0;
  while (length < size - 1) {
    if (position_ >= count_ && !fill()) break;
    size_t want = std::min(count_ - position_, static_cast<size_t>(size - 1 - length));
    const char* start = buffer_.data() + position_;
    const void* newline = memchr(start, '\n', want);
    size_t take = newline ? static_cast<const char*>(newline) - start + 1 : want;
    memcpy(line + length, start, take);
    length += static_cast<int>(take);
    position_ += take;
    if (newline) break;
  }
  line[length] = '\0';
  return length > 0;
}

long CommandInput::read(char* data, long size) {
  if (size <= 0) return 0;
  if (position_ < count_) {
    size_t take = std::min(count_ - position_, static_cast<size_t>(size));
    memcpy(data, buffer_.data() + position_, take);
    position_ += take;
    return static_cast<long>(take);
  }
  // Large reads go straight into the caller's buffer: no extra copy.
  return os::readSome(fd_, data, static_cast<size_t>(size));
}

bool CommandInput::waitForInput(int milliseconds) {
  if (hasBuffered()) return true;
  // Readable, hung up, or the wait failed.
  return os::waitReadable(fd_, std::chrono::milliseconds(milliseconds)) != 0;
}
