#include "web/ApiStreamWatch.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;
using Clock = ApiStreamWatch::Clock;

// Each row: the time of the check, bytes written in all, bytes the browser
// has not taken; and whether the stream is cut there.
struct Step {
  long long ms, written, queued;
  bool cut;
};

void run(const char* what, std::initializer_list<Step> steps) {
  ApiStreamWatch watch(64 * 1024, milliseconds(60000));
  const Clock::time_point start = Clock::now();
  for (const Step& s : steps) {
    std::string why = watch.check(s.written, s.queued, start + milliseconds(s.ms));
    EXPECT_EQ(!why.empty(), s.cut) << what << " at " << s.ms << " ms: " << why;
  }
}

TEST(ApiStreamWatch, ReadersKeepTheirStreamNonReadersAreCut) {
  // A reader takes every line: nothing waits, for a whole day.
  run("reader", {{0, 100, 0, false}, {15000, 200, 0, false}, {86400000, 300, 0, false}});
  // A slow reader over a slow link: bytes wait, but some are taken each time.
  run("slow reader", {{0, 1000, 900, false},
                      {50000, 2000, 1500, false},
                      {100000, 3000, 2000, false},
                      {150000, 4000, 2500, false}});
  // Bytes that wait long after a quiet hour count from when they began to wait.
  run("after a quiet hour",
      {{0, 100, 0, false}, {3600000, 200, 100, false}, {3630000, 214, 114, false}});
  // A browser that stopped reading: its buffers are full, nothing more is
  // taken, and after the stall limit the stream is cut.
  run("stopped", {{0, 5000, 0, false},
                  {15000, 5014, 14, false},
                  {30000, 5028, 28, false},
                  {74999, 5070, 70, false},
                  {75000, 5084, 84, true}});
  // Too much waiting unread is cut at once.
  run("flooded", {{0, 70000, 10, false}, {1, 140000, 65537, true}});
}

}  // namespace
