// When an event stream to a browser is cut.
//
// A job's event stream stays open while the job waits, for hours maybe;
// a stream that is never read held its thread and descriptor for all that
// time. The stream sends a comment line after every quiet spell
// (REDodorudTimeouts "streamKeepAlive", 15 s), and after every write it
// asks the socket how many of the bytes written the browser has not yet
// taken (SIOCOUTQ): the stream is cut once more than `bound` bytes wait,
// or once bytes have waited for `stall` (REDodorudTimeouts "streamStall",
// 60 s) without the browser taking any more of them. A browser that reads
// takes every line at once, however long the job runs, and keeps its
// stream; one that stops reading fills its own buffers first and is cut
// after them. A pure rule over the counts given, so it is tested alone.
#pragma once

#include <chrono>
#include <string>

class ApiStreamWatch {
 public:
  using Clock = std::chrono::steady_clock;

  ApiStreamWatch(long long bound, std::chrono::milliseconds stall);

  // After a write: `written` bytes in all so far, `queued` of them not yet
  // taken by the browser, at `now`. "" while the stream may go on, else
  // why it is cut.
  std::string check(long long written, long long queued, Clock::time_point now);

 private:
  const long long bound_;
  const std::chrono::milliseconds stall_;
  long long taken_ = 0;      // bytes the browser had taken at the last check
  long long queued_ = 0;     // bytes waiting at the last check
  Clock::time_point since_;  // when the waiting bytes last moved
};
