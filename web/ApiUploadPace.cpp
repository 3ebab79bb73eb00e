#include "web/ApiUploadPace.h"

#include <algorithm>

namespace {
std::string seconds(std::chrono::milliseconds wait) {
  long long ms = wait.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}
}  // namespace

ApiUploadPace::ApiUploadPace(long long minBytesPerSecond, std::chrono::milliseconds window,
                             std::chrono::milliseconds pause, Clock::time_point start)
    : quota_(std::max(0LL, minBytesPerSecond) * window.count() / 1000),
      window_(window),
      pause_(pause),
      windowStart_(start),
      lastBytes_(start) {}

void ApiUploadPace::roll(Clock::time_point now) {
  if (now < windowStart_ + window_) return;
  // The window is over: what it brought is judged, and the next begins
  // now (a window without bytes at all cannot pass, whatever its length).
  if (inWindow_ < quota_) tooSlow_ = true;
  windowStart_ = now;
  inWindow_ = 0;
}

void ApiUploadPace::received(long long bytes, Clock::time_point now) {
  roll(now);
  inWindow_ += bytes;
  lastBytes_ = now;
}

ApiUploadPace::Clock::time_point ApiUploadPace::deadline() const {
  Clock::time_point paused = lastBytes_ + pause_;
  if (inWindow_ >= quota_) return paused;
  return std::min(paused, windowStart_ + window_);
}

std::string ApiUploadPace::reason(Clock::time_point now) const {
  // The deadline was the window's end (or a window was judged): too slow.
  (void)now;
  if (tooSlow_ || (inWindow_ < quota_ && windowStart_ + window_ <= lastBytes_ + pause_))
    return "the upload came slower than " + std::to_string(quota_ * 1000 / window_.count() / 1024) +
           " KB/s (over " + seconds(window_) + ")";
  return "the upload paused for more than " + seconds(pause_);
}
