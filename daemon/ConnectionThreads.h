// The threads that accept and serve connections, kept for reuse.
//
// Starting and ending a thread per connection is what a short HTTP request
// costs most: an ending thread hands its stack back to the kernel, which
// interrupts every other core to flush its memory map. And handing each
// accepted connection from one accepting thread to another costs a wake-up
// that one thread pays for all. So every thread that is free waits in
// accept() itself: the kernel hands the next connection to one of them,
// which serves it, and then waits in accept() again. A new thread is
// created only when the last free one has taken a connection, so the next
// connection finds a thread waiting. One connection has one thread to
// itself for as long as it lasts, and never waits for another.
//
// At most `keep()` threads stay alive: a thread that ends its connection
// while more threads exist ends too (the calling thread of `run`, the
// daemon's main thread, stays). The bound is read after every connection,
// so a changed setting takes effect at once.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "core/Thread.h"

class ConnectionThreads {
 public:
  // Waits for the next connection and returns its work (to be run and
  // deleted), or null for a connection that needs no service. May throw
  // Exception* when accepting fails.
  using Accept = std::function<std::unique_ptr<Thread>()>;

  ConnectionThreads(Accept accept, std::function<int()> keep);
  // Tests only: stops the threads once `accept` returns (it must return
  // null from now on), and waits until each has ended.
  ~ConnectionThreads();
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Accepts and serves on the calling thread, with the pool's threads
  // beside it. Returns only when `accept` throws (the exception passes on)
  // or when stopped (tests); the daemon's main thread never returns.
  void run();
  // Starts one pool thread that accepts and serves, for tests that run
  // no thread of their own. False when no thread could be created.
  bool start();

  int threads() const;    // pool threads alive (the thread of `run` is not one)
  int accepting() const;  // threads waiting in accept

 private:
  class Worker;
  // The loop of every accepting thread; `permanent` for the one of run().
  void loop(bool permanent);

  const Accept accept_;
  const std::function<int()> keep_;
  mutable std::mutex mutex_;       // guards every field below
  std::condition_variable ended_;  // a pool thread ended
  int threads_ = 0;
  int accepting_ = 0;
  bool stopping_ = false;
};
