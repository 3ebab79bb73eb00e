/*
 * Checks the capacity limits, the refusal texts and the sorting of type names into CD, DVD and BD.
 * Sizes are written out as numbers instead of taken from the header's constants, so a changed
 * limit makes a test fail.
 */
#include "core/MediumCapacity.h"

#include <gtest/gtest.h>

TEST(MediumCapacity, LimitsAtAndPastTheEdgeOfEachType) {
  // A size equal to the limit fits and one byte more does not. The DVD+RW row uses the DVD-R
  // limit, 3392 blocks above its own, and must be refused; the BD-RE row sets overburn, which must
  // not raise a BD limit.
  struct Case {
    const char* medium;
    bool overburn, audio;
    long long bytes;
    bool fits;
  } cases[] = {
      {"CD-R", false, false, 359849LL * 2048, true},
      {"CD-R", false, false, 359849LL * 2048 + 1, false},
      {"CD-RW", true, false, 405000LL * 2048, true},
      {"CD-R", false, true, 359849LL * 2352, true},
      {"CD-R", false, true, 359849LL * 2352 + 1, false},
      {"DVD-R", false, false, 2298496LL * 2048, true},
      {"DVD+RW", false, false, 2298496LL * 2048, false},
      {"DVD+R", false, false, 2295104LL * 2048, true},
      {"DVD+R", false, false, 1LL << 62, false},
      {"BD-R", false, false, 12219392LL * 2048, true},
      {"BD-RE", true, false, 12219392LL * 2048 + 1, false},
      {"BD-R", false, false, 5LL << 30, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.fits, capacity::tooLarge(c.bytes, c.medium, c.overburn, c.audio).empty())
        << c.medium << " " << c.bytes;
}

TEST(MediumCapacity, TheRefusalNamesSizeAndLimit) {
  EXPECT_EQ("the project needs 800 MB, more than fits on a CD (at most 702 MB)",
            capacity::tooLarge(800LL << 20, "CD-R", false, false));
  // 2295104 blocks of 2048 bytes are 4482.6 MB, and the limit is rounded down.
  EXPECT_EQ("the project needs 5000 MB, more than fits on a single-layer DVD (at most 4482 MB)",
            capacity::tooLarge(5000LL << 20, "DVD+R", false, false));
  EXPECT_EQ("the project needs 30000 MB, more than fits on a single-layer BD (at most 23866 MB)",
            capacity::tooLarge(30000LL << 20, "BD-RE", false, false));
}

TEST(MediumCapacity, KindsOfMedia) {
  for (const char* cd : {"CD-R", "CD-RW", ""}) EXPECT_TRUE(capacity::isCD(cd)) << cd;
  for (const char* other : {"DVD-R", "DVD+RW", "BD-R", "BD-RE"})
    EXPECT_FALSE(capacity::isCD(other)) << other;
  EXPECT_TRUE(capacity::isBD("BD-RE"));
  EXPECT_FALSE(capacity::isBD("BD"));  // no medium type of its own
}
