/*
 * Checks both texts at fixed times with the zone pinned to UTC, so the expected strings hold
 * whatever zone the machine is set to.
 */
#include "burn/JobTime.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

class JobTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    saved_ = tz ? tz : "";
    had_ = tz != nullptr;
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  // An unset TZ and an empty one differ, so had_ decides which is restored; tzset then makes it
  // take effect.
  void TearDown() override {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(JobTime, Texts) {
  struct Case {
    time_t when;
    const char* volumeId;
    const char* jobTime;
  } cases[] = {
      {1053173109, "2003-05-17 12:05", "20030517 12:05:09"},
      {0, "1970-01-01 00:00", "19700101 00:00:00"},
      {1704067199, "2023-12-31 23:59", "20231231 23:59:59"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(defaultVolumeId(c.when), c.volumeId) << c.when;
    EXPECT_EQ(jobTimeText(c.when), c.jobTime) << c.when;
  }
}

}  // namespace
