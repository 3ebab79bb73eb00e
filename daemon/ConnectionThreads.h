// The threads that serve accepted connections, kept for reuse.
//
// Starting and ending a thread per connection is what a short HTTP request
// costs most: an ending thread hands its stack back to the kernel, which
// interrupts every other core to flush its memory map. So a thread that has
// served its connection parks here, and the next connection is handed to a
// parked thread; a new thread is created only when none is parked. One
// connection still has one thread to itself for as long as it lasts, so a
// connection never waits for another one.
//
// At most `keep` threads stay alive (parked or serving): a thread that ends
// its connection while more threads exist ends too. The bound is given with
// every hand-over, so a changed setting takes effect at the next connection.
//
// The daemon keeps its pool to the end of the process; a pool that is
// destroyed (in tests) waits for every thread to finish its work and end.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "core/Thread.h"

class ConnectionThreads {
 public:
  ConnectionThreads() = default;
  ~ConnectionThreads();
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Runs work->run() on a parked thread, or on a new one when none is
  // parked; the work object is deleted once it has run. Returns false (and
  // leaves `work` with the caller) when no thread could be created.
  bool hand(std::unique_ptr<Thread>& work, int keep);

  int threads() const;  // alive, parked or serving
  int parked() const;

 private:
  class Worker;
  // The loop of one thread: runs `first`, then whatever it is handed while
  // parked, until the pool has more threads than it keeps or is destroyed.
  void serve(std::unique_ptr<Thread> first);
  static void runOne(std::unique_ptr<Thread> work);

  mutable std::mutex mutex_;                    // guards every field below
  std::condition_variable work_;                // a hand-over queued, or the pool stopping
  std::condition_variable ended_;               // a thread ended
  std::deque<std::unique_ptr<Thread>> queued_;  // never longer than parked_
  int threads_ = 0;
  int parked_ = 0;
  int keep_ = 0;
  bool stopping_ = false;
};
