// Places counted in total and per peer address, so that one host can never
// take all of them.
//
// take() grants a place when fewer than `total` are taken in all and, when
// `perAddress` is above 0, fewer than `perAddress` for that address; give()
// returns it. Addresses are IPv4 addresses in network order (0 for a peer
// whose address is unknown, which then counts like any other). An address
// whose count falls to 0 is forgotten, so the table holds only the hosts
// that hold places.
//
// Locks: `mutex_` guards both counts; it is held for a map lookup only.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

class PeerCounts {
 public:
  enum class Verdict { Taken, TotalFull, AddressFull };

  Verdict take(uint32_t address, int total, int perAddress);
  void give(uint32_t address);

  int count() const;
  int count(uint32_t address) const;

 private:
  mutable std::mutex mutex_;
  int total_ = 0;                                // guarded by mutex_
  std::unordered_map<uint32_t, int> addresses_;  // guarded by mutex_
};
