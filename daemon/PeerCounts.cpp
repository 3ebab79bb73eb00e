/*
 * Grants and returns counted places under one mutex, checking and counting in the same locked step
 * so that concurrent callers cannot both get the last place.
 */
#include "daemon/PeerCounts.h"

PeerCounts::Verdict PeerCounts::take(uint32_t address, int total, int perAddress) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (total_ >= total) return Verdict::TotalFull;
  // This inserts 0 for a new address; AddressFull needs a count of at least 1, so no refusal
  // leaves an empty entry.
  int& mine = addresses_[address];
  if (perAddress > 0 && mine >= perAddress) return Verdict::AddressFull;
  ++mine;
  ++total_;
  return Verdict::Taken;
}

void PeerCounts::give(uint32_t address) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = addresses_.find(address);
  if (found == addresses_.end()) return;
  --total_;
  if (--found->second <= 0) addresses_.erase(found);
}

int PeerCounts::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_;
}

int PeerCounts::count(uint32_t address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = addresses_.find(address);
  return found == addresses_.end() ? 0 : found->second;
}
