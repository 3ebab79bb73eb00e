#include "protocol/ClientWriter.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

ClientWriter::ClientWriter(int fd, std::chrono::milliseconds timeout)
    : fd_(fd), timeout_(timeout) {}

void ClientWriter::sendDroppable(std::string line) {
  if (gone_) return;
  queuedBytes_ += line.size();
  queue_.push_back(std::move(line));
  while (queue_.size() > kMaxQueuedLines || queuedBytes_ > kMaxQueuedBytes) {
    queuedBytes_ -= queue_.front().size();
    queue_.pop_front();
    ++droppedSinceNotice_;
    ++droppedTotal_;
  }
  flush(false);
}

bool ClientWriter::sendReliable(std::string line) {
  if (gone_ || !flush(true)) return false;
  current_ = std::move(line);
  currentSent_ = 0;
  return sendCurrent(true);
}

bool ClientWriter::flush(bool wait) {
  for (;;) {
    if (gone_) return false;
    if (currentSent_ < current_.size()) {
      if (!sendCurrent(wait)) return false;
      continue;
    }
    if (droppedSinceNotice_ > 0) {
      current_ = "INFO " + std::to_string(droppedSinceNotice_) +
                 " lines dropped while the client was not reading\n";
      droppedSinceNotice_ = 0;
    } else if (!queue_.empty()) {
      current_ = std::move(queue_.front());
      queue_.pop_front();
      queuedBytes_ -= current_.size();
    } else {
      current_.clear();
      currentSent_ = 0;
      return true;
    }
    currentSent_ = 0;
  }
}

bool ClientWriter::sendCurrent(bool wait) {
  while (currentSent_ < current_.size()) {
    ssize_t n = ::send(fd_, current_.data() + currentSent_, current_.size() - currentSent_,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      currentSent_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait) return false;
      struct pollfd p = {fd_, POLLOUT, 0};
      int ready;
      do {
        ready = ::poll(&p, 1, static_cast<int>(timeout_.count()));
      } while (ready < 0 && errno == EINTR);
      if (ready > 0) continue;
      // The client took nothing for the whole time-out.
      gone_ = true;
      return false;
    }
    gone_ = true;  // the peer reset or closed the connection
    return false;
  }
  return true;
}
