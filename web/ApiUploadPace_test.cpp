#include "web/ApiUploadPace.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;
using Clock = ApiUploadPace::Clock;

// The rule over made-up times: 4 KB/s over windows of 60 s, pauses of 60 s.
class ApiUploadPaceTest : public ::testing::Test {
 protected:
  Clock::time_point at(long long ms) { return start_ + milliseconds(ms); }
  ApiUploadPace pace() {
    return ApiUploadPace(4096, milliseconds(60000), milliseconds(60000), start_);
  }
  const Clock::time_point start_ = Clock::now();
};

// A multi-GB upload that keeps moving, however slowly above the floor and
// however long in all, is never cut: each window brings its quota.
TEST_F(ApiUploadPaceTest, AnUploadThatKeepsMovingIsNeverCut) {
  ApiUploadPace p = pace();
  long long total = 0;
  // 5 KB/s, a piece a second, for a day; and a fast burst now and then.
  for (long long s = 1; s <= 24 * 3600; ++s) {
    long long bytes = s % 3600 == 0 ? (1LL << 30) : 5 * 1024;
    p.received(bytes, at(s * 1000));
    total += bytes;
    ASSERT_FALSE(p.tooSlow()) << s;
    ASSERT_GT(p.deadline(), at(s * 1000)) << s;
  }
  EXPECT_GT(total, 20LL << 30);
}

// A trickle (a byte every 59 s restarted the old pause limit for ever) is
// cut at the end of its first window; a pause past the limit is cut too,
// and the reason says which.
TEST_F(ApiUploadPaceTest, TrickleAndPause) {
  ApiUploadPace trickle = pace();
  trickle.received(1, at(59000));
  // The window's quota is not met: its end is the deadline.
  EXPECT_EQ(trickle.deadline(), at(60000));
  EXPECT_EQ(trickle.reason(at(60000)), "the upload came slower than 4 KB/s (over 60 s)");
  // A byte after the window's end closes it as too slow.
  ApiUploadPace late = pace();
  late.received(1, at(59000));
  late.received(1, at(60500));
  EXPECT_TRUE(late.tooSlow());

  // A quick first window, then silence: the pause limit.
  ApiUploadPace paused = pace();
  paused.received(1 << 20, at(1000));
  EXPECT_EQ(paused.deadline(), at(61000));
  EXPECT_EQ(paused.reason(at(61000)), "the upload paused for more than 60 s");

  // No floor: only the pause limit, as before.
  ApiUploadPace none(0, milliseconds(60000), milliseconds(60000), start_);
  for (long long s = 59; s < 5 * 59; s += 59) {
    none.received(1, at(s * 1000));
    EXPECT_FALSE(none.tooSlow());
    EXPECT_EQ(none.deadline(), at(s * 1000 + 60000));
  }
}

}  // namespace
