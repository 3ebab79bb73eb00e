// The output side of a client-protocol connection: every line the handler
// sends goes through here.
//
// A tool that runs for a job (cdrecord, mkisofs, the verify tool ...) feeds
// the drive only while the connection thread keeps reading its output, so a
// line to the client must never hold that thread up: such lines are
// "droppable". They wait in a bounded queue and go out as far as the socket
// takes them without waiting; while the client does not read and the queue
// is full, the oldest queued line is dropped. When the client reads again it
// first gets INFO "N lines dropped while the client was not reading".
//
// Every other line (final replies, the reservation messages, listings, the
// greeting) must arrive: it goes out after whatever is queued, and waits for
// the client to take it, up to the write time-out for each stretch in which
// the client takes nothing. After that, or once a send fails, the client
// counts as gone: nothing more is sent, and the handler stops talking to it.
//
// A must-arrive line may also be held back (sendReliableLater): the answers
// to a run of pipelined commands then leave in one send instead of one
// each. Held lines go out before any other line, at flushHeld(), or once
// kMaxHeldBytes have gathered; the connection flushes them before it waits
// for the client.
//
// A line that was partly sent is always completed before anything else, so
// the client never sees a torn line. Used by the connection's thread only.
#pragma once

#include <chrono>
#include <deque>
#include <string>

class ClientWriter {
 public:
  static constexpr size_t kMaxQueuedLines = 1000;
  static constexpr size_t kMaxQueuedBytes = 256 * 1024;
  static constexpr size_t kMaxHeldBytes = 16 * 1024;

  // `fd` is not owned. `timeout`: how long a line that must arrive waits
  // for a client that takes nothing.
  ClientWriter(int fd, std::chrono::milliseconds timeout);
  ClientWriter(const ClientWriter&) = delete;
  ClientWriter& operator=(const ClientWriter&) = delete;

  // A line (with its newline) that may be dropped; never waits.
  void sendDroppable(std::string line);
  // A line that must arrive; waits (see above). False when the client is
  // gone (also when it was gone before).
  bool sendReliable(std::string line);
  // A line that must arrive, held back until the next line of any kind or
  // flushHeld() (sent at once when kMaxHeldBytes are held). False when the
  // client is gone.
  bool sendReliableLater(const std::string& line);
  // Sends the held lines, waiting as sendReliable does. False when the
  // client is gone.
  bool flushHeld();
  // Sends what the socket takes now of the queue; never waits (held lines
  // wait for flushHeld or the next line).
  void poll() { flush(false); }

  bool gone() const { return gone_; }
  // Lines dropped in all (the notices tell the client).
  long long droppedTotal() const { return droppedTotal_; }
  size_t queuedLines() const { return queue_.size(); }
  size_t heldBytes() const { return held_.size(); }

 private:
  // Sends the partial line, the drop notice and the queue, in that order.
  // With `wait` it waits for the socket as above and returns false when the
  // client is gone; without it, it stops when the socket is full.
  bool flush(bool wait);
  // Sends from `current_`; true when all of it went out. False with gone_
  // set on a failure or time-out, false without it when the socket is full
  // and `wait` is off.
  bool sendCurrent(bool wait);

  int fd_;
  std::chrono::milliseconds timeout_;
  std::deque<std::string> queue_;
  size_t queuedBytes_ = 0;
  std::string held_;     // must-arrive lines held back, in order
  std::string current_;  // the line being sent
  size_t currentSent_ = 0;
  long long droppedSinceNotice_ = 0;
  long long droppedTotal_ = 0;
  bool gone_ = false;
};
