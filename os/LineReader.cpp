#include "os/LineReader.h"

#include <errno.h>
#include <unistd.h>

#include "core/Exception.h"
#include "core/Util.h"
#include "os/Io.h"

namespace {
bool isTerminator(char c) { return c == '\n' || c == '\r' || c == '\b'; }
}  // namespace

bool LineReader::cut(std::string& line) {
  while (position_ < fill_) {
    char c = buffer_[position_];
    if (!isTerminator(c)) {
      pending_.push_back(c);
      ++position_;
      fresh_ = true;
      if (static_cast<int>(pending_.size()) >= kBufferSize) {
        line.swap(pending_);
        pending_.clear();
        fresh_ = false;
        return true;
      }
      continue;
    }
    line = pending_;
    fresh_ = false;
    if (c == '\b') {
      // A run of backspaces is one terminator; each one takes a character
      // off the pending text, which then starts the next line.
      size_t erase = 0;
      while (position_ < fill_ && buffer_[position_] == '\b') {
        ++erase;
        ++position_;
      }
      pending_.resize(pending_.size() > erase ? pending_.size() - erase : 0);
    } else {
      ++position_;
      pending_.clear();
    }
    if (position_ < fill_ && buffer_[position_] == '\n') ++position_;
    return true;
  }
  return false;
}

bool LineReader::readLine(std::string& line, int timeoutSeconds) {
  for (;;) {
    if (cut(line)) return true;
    position_ = fill_ = 0;
    if (endOfInput_) {
      if (!fresh_) return false;
      line.swap(pending_);
      pending_.clear();
      fresh_ = false;
      return true;
    }
    if (timeoutSeconds > 0) {
      int ready = os::waitReadable(fd_, timeoutSeconds);
      if (ready == 0) throw new Exception("timeout");
      // An error of the wait shows up again in the read below.
    }
    ssize_t n = os::readSome(fd_, buffer_, sizeof buffer_);
    // A read error cannot be recovered from: it ends the input like EOF.
    if (n <= 0)
      endOfInput_ = true;
    else
      fill_ = static_cast<int>(n);
  }
}

bool LineReader::hasLine() const {
  for (int i = position_; i < fill_; ++i)
    if (isTerminator(buffer_[i])) return true;
  if (static_cast<int>(pending_.size()) + (fill_ - position_) >= kBufferSize) return true;
  return endOfInput_ && (fresh_ || fill_ > position_);
}
