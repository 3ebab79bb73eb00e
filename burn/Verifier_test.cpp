/*
 * Checks the two static helpers of the verification, the percentage and the argument list, which
 * need neither a drive nor a running tool.
 */
#include "burn/Verifier.h"

#include <gtest/gtest.h>

namespace {

TEST(VerifierTest, PercentOfWhatTheWriteCounted) {
  struct Case {
    long megabytes;
    long current, remaining;
    int sectorSize;
    int percent;
  } cases[] = {
      {70, 100000, 10400, 2048, 40},    // 179200 KB written: 70 * 102400 / 179200
      {37, 0, 0, 2048, 37},             // nothing known: measured against 100 MB
      {37, 5000, 6000, 2048, 37},       // remaining above current: unknown
      {175, 100000, 10400, 2048, 100},  // 175 MB of 175: done
      {176, 100000, 10400, 2048, 100},  // the tool's rounded-up last count
      {1, 1000, 500, 2048, 100},        // 1000 KB written, 1 MB read
      {1, 4000, 0, 2352, 12},           // audio-sized sectors: 4 * 4000 / 2 KB
      {0, 100000, 10400, 2048, 0},
  };
  // Each row starts from a fresh record, so nothing carries over. For the row with 500 sectors
  // written, 102400 / 1000 is 102 and gets capped to 100; the 2352-byte row gives 102400 / 8000 =
  // 12.8, cut to 12.
  for (const Case& c : cases) {
    MediumStatus status;
    status.blocksCurrent = c.current;
    status.blocksRemaining = c.remaining;
    status.sectorSize = c.sectorSize;
    EXPECT_EQ(Verifier::percent(c.megabytes, status), c.percent) << c.megabytes << " " << c.current;
  }
}

// Zero and a negative limit must both drop the argument entirely, leaving source and device in
// that order.
TEST(VerifierTest, ArgumentsCarryTheSpeedLimitOnlyWhenPositive) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Verifier::verifyArguments(16, "/s/track001", "/dev/sr0"),
            (V{"maxSpeed=16", "/s/track001", "/dev/sr0"}));
  EXPECT_EQ(Verifier::verifyArguments(0, "/s/track001", "/dev/sr0"),
            (V{"/s/track001", "/dev/sr0"}));
  EXPECT_EQ(Verifier::verifyArguments(-1, "/dev/sr1", "/dev/sr0"), (V{"/dev/sr1", "/dev/sr0"}));
}

}  // namespace
