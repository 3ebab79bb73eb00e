/*
 * Checks parse() and answerLimit() on literal specs and stays away from get(), so the environment
 * of the test run cannot change the results.
 */
#include "core/Timeouts.h"

#include <gtest/gtest.h>

using std::chrono::milliseconds;

TEST(Timeouts, DefaultsAndOverrides) {
  Timeouts d = Timeouts::parse("");
  EXPECT_EQ(milliseconds(10000), d.decision);
  EXPECT_EQ(milliseconds(15 * 60 * 1000), d.idle);
  EXPECT_EQ(milliseconds(60000), d.write);
  EXPECT_EQ(milliseconds(20000), d.drainTotal);
  EXPECT_EQ(milliseconds(1000), d.bindPause);

  // Good and bad entries are mixed, with a good one last, to show that a rejected entry does not
  // stop those after it.
  Timeouts t = Timeouts::parse(
      "idle=1500,write=2000,nonsense=3,upload=x,drainTotal=-5,decision=,bindPause=100");
  EXPECT_EQ(milliseconds(100), t.bindPause);
  EXPECT_EQ(milliseconds(1500), t.idle);
  EXPECT_EQ(milliseconds(2000), t.write);
  EXPECT_EQ(milliseconds(60000), t.upload);      // malformed: default kept
  EXPECT_EQ(milliseconds(20000), t.drainTotal);  // not positive: default kept
  EXPECT_EQ(milliseconds(10000), t.decision);    // empty: default kept
}

// An answer's total time grows with its size, a MiB at a time.
TEST(Timeouts, AnswerLimit) {
  Timeouts t = Timeouts::parse("answer=1000,answerPerMiB=500,parked=200,refusalLog=300");
  EXPECT_EQ(milliseconds(1000), t.answerLimit(0));
  // A started MiB counts in full: 1 byte costs 1000 + 500, and one byte over a MiB costs 1000 + 2
  // * 500.
  EXPECT_EQ(milliseconds(1500), t.answerLimit(1));
  EXPECT_EQ(milliseconds(1500), t.answerLimit(1 << 20));
  EXPECT_EQ(milliseconds(2000), t.answerLimit((1 << 20) + 1));
  EXPECT_EQ(milliseconds(200), t.parked);
  EXPECT_EQ(milliseconds(300), t.refusalLog);
  Timeouts d = Timeouts::parse("");
  EXPECT_EQ(milliseconds(60000 + 64000), d.answerLimit(256 * 1024));
  EXPECT_EQ(milliseconds(60000), d.parked);
}
