/*
 * Sums up refusals by reason and by address and turns them into one log line per interval. count()
 * adds to the sums and writes at once if no line was written within the interval; otherwise the
 * sums wait for flush(), which a caller can time with due(). Both write through writeLocked(),
 * which expects the mutex to be held and starts the sums again from zero.
 */
#include "daemon/RefusalLog.h"

#include <arpa/inet.h>

#include "core/Log.h"

namespace {

// Distinct addresses remembered in one interval: enough to name the one
// that was refused most under any flood, bounded against a spread one.
constexpr size_t kMaxAddresses = 1024;

// Indexed by Reason, so the order must follow the enum.
const char* const kReasonText[] = {"front full", "front full for the address",
                                   "no connection thread", "no connection thread for the address"};

std::string dotted(uint32_t address) {
  char text[INET_ADDRSTRLEN] = "unknown";
  in_addr in{address};
  inet_ntop(AF_INET, &in, text, sizeof text);
  return text;
}

}  // namespace

std::string RefusalLog::summary(long long total, std::chrono::milliseconds over,
                                const std::array<long long, kReasons>& reasons,
                                const std::string& topAddress, long long topCount) {
  std::string line =
      std::to_string(total) + (total == 1 ? " connection" : " connections") + " refused";
  // Rounds up to whole seconds: 9001 ms gives 10 s, and 1 ms gives 1 s, not 0.
  if (over.count() > 0) line += " in " + std::to_string((over.count() + 999) / 1000) + " s";
  const char* separator = ": ";
  for (int r = 0; r < kReasons; ++r) {
    if (reasons[r] == 0) continue;
    line += separator + std::to_string(reasons[r]) + " " + kReasonText[r];
    separator = ", ";
  }
  if (!topAddress.empty())
    line += " (most from " + topAddress + ": " + std::to_string(topCount) + ")";
  return line;
}

void RefusalLog::count(Reason reason, uint32_t address, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++total_;
  ++reasons_[reason];
  // A full table still counts the addresses it knows; a new one then shows only in the total and
  // the reasons.
  if (addresses_.size() < kMaxAddresses || addresses_.count(address)) ++addresses_[address];
  // The min() test comes first because subtracting min() from a time can overflow.
  if (lastLine_ == Clock::time_point::min() || now - lastLine_ >= interval_) writeLocked(now);
}

void RefusalLog::flush(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Waiting refusals imply an earlier line, as count() writes the first at once, so lastLine_ is
  // not min() here.
  if (total_ > 0 && now - lastLine_ >= interval_) writeLocked(now);
}

RefusalLog::Clock::time_point RefusalLog::due() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_ > 0 ? lastLine_ + interval_ : Clock::time_point::max();
}

void RefusalLog::writeLocked(Clock::time_point now) {
  uint32_t top = 0;
  long long topCount = 0;
  for (const auto& [address, n] : addresses_)
    if (n > topCount) top = address, topCount = n;
  auto over = lastLine_ == Clock::time_point::min()
                  ? std::chrono::milliseconds(0)
                  : std::chrono::duration_cast<std::chrono::milliseconds>(now - lastLine_);
  // The first line after a quiet time is the single refusal just counted.
  if (total_ == 1) over = std::chrono::milliseconds(0);
  std::string line = summary(total_, over, reasons_, topCount > 0 ? dotted(top) : "", topCount);
  LOG_PRINT(1, STR + "ConnectionFront: " + line.c_str());
  lastLine_ = now;
  total_ = 0;
  reasons_ = {};
  addresses_.clear();
}
