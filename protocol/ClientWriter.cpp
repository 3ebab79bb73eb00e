/*
 * Lets held lines, droppable lines and drop notices share one socket by passing each through
 * current_, whose bytes from currentSent_ on are still unsent. sendCurrent() is the one place that
 * writes to the socket and sets gone_; after that the sending methods return without sending.
 */
#include "protocol/ClientWriter.h"

#include "os/Io.h"

ClientWriter::ClientWriter(int fd, std::chrono::milliseconds timeout)
    : fd_(fd), timeout_(timeout) {}

void ClientWriter::sendDroppable(std::string line) {
  if (gone_ || !flushHeld()) return;
  queuedBytes_ += line.size();
  queue_.push_back(std::move(line));
  // A line that alone exceeds kMaxQueuedBytes is dropped too: the loop then ends with an empty
  // queue and a byte count of 0.
  while (queue_.size() > kMaxQueuedLines || queuedBytes_ > kMaxQueuedBytes) {
    queuedBytes_ -= queue_.front().size();
    queue_.pop_front();
    ++droppedSinceNotice_;
    ++droppedTotal_;
  }
  flush(false);
}

bool ClientWriter::sendReliable(std::string line) {
  if (gone_) return false;
  if (!held_.empty()) {
    // Behind what is held, in the same send.
    held_ += line;
    return flushHeld();
  }
  if (gone_ || !flush(true)) return false;
  current_ = std::move(line);
  currentSent_ = 0;
  return sendCurrent(true);
}

bool ClientWriter::sendReliableLater(const std::string& line) {
  if (gone_) return false;
  held_ += line;
  return held_.size() < kMaxHeldBytes || flushHeld();
}

bool ClientWriter::flushHeld() {
  if (held_.empty()) return !gone_;
  // flush(true) has to succeed first: it finishes current_ and empties the queue, so the
  // assignment below overwrites no unsent bytes.
  if (gone_ || !flush(true)) return false;
  current_ = std::move(held_);
  held_.clear();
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
    // The dropped lines were older than those still queued, so the notice goes ahead of the queue.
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
  // Without `wait` a full socket buffer ends the attempt at once.
  os::Sent sent = os::sendAll(fd_, current_.data() + currentSent_, current_.size() - currentSent_,
                              wait ? timeout_ : std::chrono::milliseconds(0));
  // Partial progress is kept, so the next attempt goes on in the middle of the line.
  currentSent_ += static_cast<size_t>(sent.bytes);
  if (currentSent_ >= current_.size()) return true;
  // A failed send (the peer reset or closed), or a whole time-out in which
  // the client took nothing: it is gone.
  if (sent.error != 0 || wait || !sent.timedOut) gone_ = true;
  return false;
}
