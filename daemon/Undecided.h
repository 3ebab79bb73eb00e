// The count of accepted connections that have not decided their protocol.
//
// A connection is undecided from its accept until it has stayed silent for
// the decision time, sent an HTTP request, or completed its QVNP request
// line. Undecided connections count toward no limit of the client protocol,
// so their number is capped on its own (cap()): the connection front closes
// a new connection at once while that many are undecided, so that silent or
// trickling peers cannot take every descriptor. Every step of the decision
// has a deadline (Timeouts), so each place frees itself.
//
// An Undecided object is one connection's place in the count: taken when it
// is made, given back by decide() or when it is destroyed, once either way.
// It moves with the connection from the front to its thread.
#pragma once

#include <atomic>

class Undecided {
 public:
  Undecided() { ++count_; }
  Undecided(Undecided&& other) noexcept : counted_(other.counted_) { other.counted_ = false; }
  Undecided& operator=(Undecided&&) = delete;
  Undecided(const Undecided&) = delete;
  Undecided& operator=(const Undecided&) = delete;
  ~Undecided() { decide(); }

  void decide() {
    if (!counted_) return;
    counted_ = false;
    --count_;
  }

  // Connections that have not decided yet, in the whole process.
  static int count() { return count_.load(); }

  // The most undecided connections: twice maxOpenConnections, but never
  // fewer than kFloor or a quarter of the process's descriptors, whichever
  // is smaller. Browsers and status pollers open many connections at once,
  // each undecided for the moment its request takes to arrive (32 at once
  // is usual for a page poller); a cap of 20 closed half of them. A
  // quarter keeps three quarters of the descriptors for the work.
  static constexpr int kFloor = 256;
  static int cap(int maxOpenConnections, int descriptorLimit) {
    int floor = descriptorLimit / 4 < kFloor ? descriptorLimit / 4 : kFloor;
    long long twice = 2LL * maxOpenConnections;
    return static_cast<int>(twice > floor ? (twice > (1 << 30) ? 1 << 30 : twice) : floor);
  }

 private:
  bool counted_ = true;
  static inline std::atomic<int> count_{0};
};
