// Slows password guessing through the login command.
//
// Every failed login is answered only after a delay, and an address that
// failed `kMaxFailures` times within one window is refused for a block time,
// whatever password it sends. The delay is taken on the connection's own
// thread, outside every lock, so it holds up nobody else.
//
// Defaults: a delay of one second, ten failures in a minute block the address
// for a minute. Tests shorten the times through the environment of the
// daemon: `REDodorudLoginDelayMillis` (the delay) and
// `REDodorudLoginBlockSeconds` (the window and the block); they are read once,
// at the first use.
//
// Thread-safe: one process-wide instance, one mutex.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kMaxFailures = 10;

  LoginThrottle(std::chrono::milliseconds delay, std::chrono::seconds window);

  // The process-wide instance, with the times from the environment.
  static LoginThrottle& instance();

  // True while `address` is blocked.
  bool blocked(const std::string& address, Clock::time_point now = Clock::now());
  // Counts a failed login of `address`; starts its block at the tenth
  // failure within the window.
  void failed(const std::string& address, Clock::time_point now = Clock::now());
  // The pause before a failed login is answered.
  std::chrono::milliseconds delay() const { return delay_; }

 private:
  struct Record {
    std::deque<Clock::time_point> failures;  // within the window, oldest first
    Clock::time_point blockedUntil{};
  };
  void forgetOld(Clock::time_point now);  // mutex_ held

  const std::chrono::milliseconds delay_;
  const std::chrono::seconds window_;  // also the length of a block
  std::mutex mutex_;                   // guards records_
  std::map<std::string, Record> records_;
};
