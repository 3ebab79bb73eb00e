/*
 * Keeps the keys in arrival order in one vector, so a rank comes from a linear search and a
 * removal shifts the later keys forward.
 */
#include "job/Queue.h"

#include <algorithm>

#include "core/Exception.h"

Queue::Queue(int capacity) : capacity_(capacity > 0 ? capacity : kCapacity) {
  // Reserved once for the full capacity, so add never has to reallocate.
  keys_.reserve(static_cast<size_t>(capacity_));
}

void Queue::add(int key) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (static_cast<int>(keys_.size()) >= capacity_)
    throw new Exception("too many users at the same time");
  keys_.push_back(key);
}

int Queue::getRank(int key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto at = std::find(keys_.begin(), keys_.end(), key);
  // By default an absent key gets 1000, one past the last possible index 999.
  return at == keys_.end() ? capacity_ : static_cast<int>(at - keys_.begin());
}

void Queue::remove(int key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto at = std::find(keys_.begin(), keys_.end(), key);
  if (at != keys_.end()) keys_.erase(at);
}

int Queue::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(keys_.size());
}
