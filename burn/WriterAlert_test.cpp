/*
 * Exercises the quiet period with a sender that collects into a vector and with times passed in as
 * plain numbers, so no mail leaves and no real hour has to pass.
 */
#include "burn/WriterAlert.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(WriterAlert, OnePerCauseAndHour) {
  std::vector<std::string> sent;
  WriterAlert alert([&](const std::string& subject, const std::string& text) {
    sent.push_back(subject + ": " + text);
  });
  EXPECT_TRUE(alert.raise("writer 1 out of service", "S", "one", 1000));
  // A refused call must not move the recorded time, otherwise the alert at 4600 below would be
  // refused too.
  EXPECT_FALSE(alert.raise("writer 1 out of service", "S", "again", 1000 + 3599));
  EXPECT_TRUE(alert.raise("writer 2 out of service", "S", "other cause", 1001));
  EXPECT_TRUE(alert.raise("writer 1 out of service", "S", "an hour later", 1000 + 3600));
  // A clock set back does not silence a cause for longer than an hour.
  EXPECT_TRUE(alert.raise("writer 2 out of service", "S", "clock back", 10));
  EXPECT_EQ(sent, (std::vector<std::string>{"S: one", "S: other cause", "S: an hour later",
                                            "S: clock back"}));
}

}  // namespace
