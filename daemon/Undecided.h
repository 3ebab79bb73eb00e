// The accepted connections that have not decided their protocol, or that
// the connection front is still answering, counted in total and per peer
// address.
//
// A connection is undecided from its accept until it has stayed silent for
// the decision time, sent an HTTP request that a connection thread serves,
// or completed its QVNP request line; one that the front answers itself
// keeps its place until the front lets it go (the answer sent or abandoned,
// the graceful close over). These connections count toward no limit of the
// client protocol, so their number is capped on its own (ConnectionLimits):
// the front closes a new connection at once while that many hold places in
// all, or while its address holds its share, so that silent or trickling
// peers, or peers that do not read their answers, cannot take every
// descriptor, and one host cannot take every place. Every step has a
// deadline (Timeouts), so each place frees itself.
//
// An Undecided object is one connection's place: taken by take() (or the
// default constructor, which counts without a cap, for tests), given back
// by decide() or when it is destroyed, once either way. It moves with the
// connection from the front to its thread.
#pragma once

#include <cstdint>
#include <optional>

#include "daemon/PeerCounts.h"

class Undecided {
 public:
  Undecided() : address_(0) { places().take(0, 1 << 30, 0); }
  Undecided(Undecided&& other) noexcept : counted_(other.counted_), address_(other.address_) {
    other.counted_ = false;
  }
  Undecided& operator=(Undecided&&) = delete;
  Undecided(const Undecided&) = delete;
  Undecided& operator=(const Undecided&) = delete;
  ~Undecided() { decide(); }

  // A place for a connection from `address` (network order) while fewer
  // than `total` are taken and fewer than `perAddress` (0: no such cap) for
  // that address; nothing otherwise, with `verdict` telling which cap held.
  static std::optional<Undecided> take(uint32_t address, int total, int perAddress,
                                       PeerCounts::Verdict& verdict) {
    verdict = places().take(address, total, perAddress);
    if (verdict != PeerCounts::Verdict::Taken) return std::nullopt;
    return Undecided(address, true);
  }

  void decide() {
    if (!counted_) return;
    counted_ = false;
    places().give(address_);
  }

  // Places taken, in the whole process and by one address.
  static int count() { return places().count(); }
  static int count(uint32_t address) { return places().count(address); }

 private:
  Undecided(uint32_t address, bool) : address_(address) {}
  // Never destroyed: connection threads may give places back while the
  // process exits.
  static PeerCounts& places() {
    static PeerCounts* counts = new PeerCounts;
    return *counts;
  }

  bool counted_ = true;
  uint32_t address_;
};
