// The pace rule of a browser upload's body.
//
// The upload relay used to allow a pause of a minute before each piece, so
// a byte every 59 s held a connection thread (and a project) for ever.
// Now the body must also keep a minimum rate: at least `minBytesPerSecond`
// on average over every window (60 s: REDodorudTimeouts "uploadWindow";
// the rate is the setting minUploadKBytesPerSecond, 4 KB/s). An upload of
// any size that keeps moving at that rate is never cut, whatever it takes
// in all; a trickle is cut at the end of its first slow window. The pause
// limit stays as it was. A pure rule over the times given, so it is tested
// on its own.
#pragma once

#include <chrono>
#include <string>

class ApiUploadPace {
 public:
  using Clock = std::chrono::steady_clock;

  // `minBytesPerSecond` 0: no minimum rate, only the pause limit.
  ApiUploadPace(long long minBytesPerSecond, std::chrono::milliseconds window,
                std::chrono::milliseconds pause, Clock::time_point start);

  // `bytes` arrived at `now`.
  void received(long long bytes, Clock::time_point now);
  // True once a whole window brought less than the minimum.
  bool tooSlow() const { return tooSlow_; }
  // The latest time the next bytes may arrive; past it the upload is cut.
  Clock::time_point deadline() const;
  // Why the upload is cut at `now` (received nothing up to its deadline,
  // or a slow window): a text for the user.
  std::string reason(Clock::time_point now) const;

 private:
  // Closes the windows that ended by `now`, judging the first.
  void roll(Clock::time_point now);

  const long long quota_;  // bytes a window must bring
  const std::chrono::milliseconds window_, pause_;
  Clock::time_point windowStart_, lastBytes_;
  long long inWindow_ = 0;
  bool tooSlow_ = false;
};
