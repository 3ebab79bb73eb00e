// The threads that serve connections which need a thread of their own,
// kept for reuse.
//
// The connection front (ConnectionFront) answers what it can without a
// thread; a connection that will talk for long (the client protocol, the
// browser API, a configuration post, a large file) is handed here. A parked
// thread takes it; a new thread is created only when none is parked. After
// its connection a thread parks again, unless more than `keep()` threads
// exist: then it ends. The bound is read after every connection, so a
// changed setting takes effect at once. One connection has one thread to
// itself for as long as it lasts and never waits for another.
//
// Starting and ending a thread per connection is what made short
// connections expensive: an ending thread hands its stack back to the
// kernel, which interrupts every other core to flush its memory map.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "core/Thread.h"

class ConnectionThreads {
 public:
  explicit ConnectionThreads(std::function<int()> keep);
  // Lets every parked thread end and waits until each has ended (tests; the
  // daemon never destroys its pool). Work still running is waited for.
  ~ConnectionThreads();
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Runs `work` (and deletes it) on a parked thread, or on a new one when
  // none is parked. False when no thread could be created: the work is
  // deleted unrun (for a connection that closes it).
  bool hand(std::unique_ptr<Thread> work);

  int threads() const;  // threads alive
  int parked() const;   // threads waiting for work

 private:
  class Worker;
  void loop();  // the life of one pool thread

  const std::function<int()> keep_;
  mutable std::mutex mutex_;                     // guards every field below
  std::condition_variable work_;                 // work arrived, or the pool stops
  std::condition_variable ended_;                // a pool thread ended
  std::deque<std::unique_ptr<Thread>> waiting_;  // handed, not yet taken
  int threads_ = 0;
  int parked_ = 0;
  bool stopping_ = false;
};
