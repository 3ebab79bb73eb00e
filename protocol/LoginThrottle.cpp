/*
 * Keeps one record per address with its recent failures and the end of its block. Both public
 * calls first discard what has expired, under the same lock, so the counts they see lie within the
 * window.
 */
#include "protocol/LoginThrottle.h"

#include <cstdlib>

namespace {

// Unset, empty, negative or partly numeric text ("12x") yields the fallback; 0 is accepted.
long environmentNumber(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  return *end == '\0' && value >= 0 ? value : fallback;
}

}  // namespace

LoginThrottle::LoginThrottle(std::chrono::milliseconds delay, std::chrono::seconds window)
    : delay_(delay), window_(window) {}

LoginThrottle& LoginThrottle::instance() {
  static LoginThrottle throttle(
      std::chrono::milliseconds(environmentNumber("REDodorudLoginDelayMillis", 1000)),
      std::chrono::seconds(environmentNumber("REDodorudLoginBlockSeconds", 60)));
  return throttle;
}

void LoginThrottle::forgetOld(Clock::time_point now) {
  // Every record is dropped once its failures have left the window and its
  // block is over, so the table stays as small as the set of recent guessers.
  for (auto it = records_.begin(); it != records_.end();) {
    Record& record = it->second;
    // Failures are appended in time order, so the expired ones are at the front.
    while (!record.failures.empty() && record.failures.front() + window_ <= now)
      record.failures.pop_front();
    // A blocked address has no failures left; its block time alone keeps the record.
    if (record.failures.empty() && record.blockedUntil <= now)
      it = records_.erase(it);
    else
      ++it;
  }
}

bool LoginThrottle::blocked(const std::string& address, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  forgetOld(now);
  auto it = records_.find(address);
  return it != records_.end() && it->second.blockedUntil > now;
}

void LoginThrottle::failed(const std::string& address, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  forgetOld(now);
  Record& record = records_[address];
  record.failures.push_back(now);
  if (static_cast<int>(record.failures.size()) >= kMaxFailures) {
    record.blockedUntil = now + window_;
    // After the block the address starts again from zero failures.
    record.failures.clear();
  }
}
