#include "web/ApiStreamWatch.h"

ApiStreamWatch::ApiStreamWatch(long long bound, std::chrono::milliseconds stall)
    : bound_(bound), stall_(stall) {}

std::string ApiStreamWatch::check(long long written, long long queued, Clock::time_point now) {
  long long taken = written - queued;
  // Bytes that begin to wait, or waiting bytes the browser takes some of:
  // the stall counts from here.
  if (queued == 0 || queued_ == 0 || taken > taken_) since_ = now;
  taken_ = taken;
  queued_ = queued;
  if (queued > bound_)
    return std::to_string(queued) + " bytes of events wait unread (at most " +
           std::to_string(bound_) + ")";
  if (queued > 0 && now - since_ >= stall_)
    return "the browser took nothing for " +
           std::to_string(
               std::chrono::duration_cast<std::chrono::milliseconds>(now - since_).count()) +
           " ms";
  return "";
}
