// The threads that serve connections which need a thread of their own,
// kept for reuse, and the bound on how many serve at once.
//
// The connection front (ConnectionFront) answers what it can without a
// thread; a connection that will talk for long (the client protocol, the
// browser API, a configuration post, a large file) is handed here. It first
// claims a place (claim()): at most `total` connections are served at once,
// and at most `perAddress` from one peer address, so that peers which hold
// their connections open (a trickled body, an unread answer) can take
// neither every thread nor every descriptor, and one host cannot take them
// all. A parked thread takes the work; a new thread is created only when
// none is parked. After its connection a thread parks again, unless more
// than `keep()` threads exist: then it ends. The bound is read after every
// connection, so a changed setting takes effect at once.
//
// A thread that stays parked for `parkLimit` (Timeouts' "parked", a minute)
// ends too, unless no more than `spare` threads are parked: after a burst
// the pool shrinks back to a few threads instead of keeping one for every
// connection of the peak. The last thread of such a wave to end hands the
// freed memory of the allocator's arenas back to the system (malloc_trim),
// so the server returns to its quiet size.
//
// Starting and ending a thread per connection is what made short
// connections expensive: an ending thread hands its stack back to the
// kernel, which interrupts every other core to flush its memory map. So
// threads are reused while work comes, and only idle ones end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/Thread.h"
#include "daemon/PeerCounts.h"

class ConnectionThreads {
 public:
  static constexpr int kSpare = 4;

  // One connection's place among those served at once: given back when the
  // work handed with it has ended (or when it is destroyed unhanded).
  class Place {
   public:
    Place(Place&& other) noexcept : counts_(other.counts_), address_(other.address_) {
      other.counts_ = nullptr;
    }
    Place& operator=(Place&& other) noexcept {
      if (this != &other) {
        if (counts_) counts_->give(address_);
        counts_ = other.counts_;
        address_ = other.address_;
        other.counts_ = nullptr;
      }
      return *this;
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() {
      if (counts_) counts_->give(address_);
    }

   private:
    friend class ConnectionThreads;
    Place(PeerCounts* counts, uint32_t address) : counts_(counts), address_(address) {}
    PeerCounts* counts_;  // null: counted nowhere
    uint32_t address_;
  };

  explicit ConnectionThreads(std::function<int()> keep);
  ConnectionThreads(std::function<int()> keep, std::chrono::milliseconds parkLimit, int spare);
  // Lets every parked thread end and waits until each has ended (tests; the
  // daemon never destroys its pool). Work still running is waited for.
  ~ConnectionThreads();
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // A place for a connection from `address` (network order) while fewer
  // than `total` are served and fewer than `perAddress` (0: no such cap)
  // from that address; nothing otherwise, `verdict` telling which cap held.
  std::optional<Place> claim(uint32_t address, int total, int perAddress,
                             PeerCounts::Verdict& verdict);

  // Runs `work` (and deletes it) on a parked thread, or on a new one when
  // none is parked; `place` is given back when it has run. False when no
  // thread could be created: the work is deleted unrun (for a connection
  // that closes it). Without a place the work counts toward no bound.
  bool hand(std::unique_ptr<Thread> work);
  bool hand(std::unique_ptr<Thread> work, Place place);

  int threads() const;                              // threads alive
  int parked() const;                               // threads waiting for work
  int serving() const { return serving_.count(); }  // places claimed

 private:
  class Worker;
  struct Job {
    std::unique_ptr<Thread> work;
    std::optional<Place> place;
  };
  void loop();  // the life of one pool thread

  const std::function<int()> keep_;
  const std::chrono::milliseconds parkLimit_;
  const int spare_;
  PeerCounts serving_;             // claimed places, own lock
  mutable std::mutex mutex_;       // guards every field below
  std::condition_variable work_;   // work arrived, or the pool stops
  std::condition_variable ended_;  // a pool thread ended
  std::deque<Job> waiting_;        // handed, not yet taken
  int threads_ = 0;
  int parked_ = 0;
  int reaping_ = 0;  // idle threads on their way out
  bool stopping_ = false;
};
