// The log of connections the front turns away at once, counted instead of
// written one line each: a client that reconnects in a loop would otherwise
// fill the log directory (a line per refusal made 159 MB in 50 s).
//
// count() adds one refusal with its reason and the peer's address. The
// first refusal after a quiet interval is written at once; the ones that
// follow are summed up and written by flush() once the interval since the
// last line has passed, in one line at level 1:
//
//   ConnectionFront: 523 connections refused in 10 s: 500 front full for
//   the address, 23 no connection thread (most from 127.0.0.1: 510)
//
// The front's loops call flush() every turn and wake for due() at the
// latest. Locks: `mutex_` guards every field; it is the innermost lock
// apart from the log's.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  enum Reason {
    kFrontFull,           // every place in the front taken
    kFrontAddressFull,    // the address holds its share of the front
    kThreadsFull,         // every connection thread serving
    kThreadsAddressFull,  // the address holds its share of the threads
    kReasons
  };

  explicit RefusalLog(std::chrono::milliseconds interval) : interval_(interval) {}

  void count(Reason reason, uint32_t address, Clock::time_point now);
  // Writes the summary when refusals are waiting and the interval is over.
  void flush(Clock::time_point now);
  // When flush() next has a line to write (time_point::max() for none).
  Clock::time_point due() const;

  // The summary text of these counts, without the class prefix (tests).
  static std::string summary(long long total, std::chrono::milliseconds over,
                             const std::array<long long, kReasons>& reasons,
                             const std::string& topAddress, long long topCount);

 private:
  void writeLocked(Clock::time_point now);

  const std::chrono::milliseconds interval_;
  mutable std::mutex mutex_;
  Clock::time_point lastLine_ = Clock::time_point::min();
  long long total_ = 0;
  std::array<long long, kReasons> reasons_ = {};
  std::unordered_map<uint32_t, long long> addresses_;  // bounded below
};
