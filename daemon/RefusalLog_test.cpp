/*
 * Drives a RefusalLog with times computed from one starting point, so a ten-second interval passes
 * without waiting, then checks due() and the text that was logged.
 */
#include "daemon/RefusalLog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "core/TestLog.h"

namespace {

// Refusals are written one line per interval: the first at once, the rest
// summed up by flush once the interval is over.
TEST(RefusalLog, CountsAndSummarisesPerInterval) {
  TestLog log;
  using Clock = RefusalLog::Clock;
  RefusalLog refusals(std::chrono::milliseconds(10000));
  Clock::time_point t0 = Clock::now();
  uint32_t flooder = inet_addr("10.0.0.9"), other = inet_addr("10.0.0.1");
  refusals.count(RefusalLog::kFrontAddressFull, flooder, t0);
  // Of 1 to 500, the 100 multiples of 5 count as kThreadsFull, leaving 400; the 10 multiples of 50
  // come from `other`, leaving 490 for the flooder.
  for (int i = 1; i <= 500; ++i)
    refusals.count(i % 5 ? RefusalLog::kFrontAddressFull : RefusalLog::kThreadsFull,
                   i % 50 ? flooder : other, t0 + std::chrono::milliseconds(i));
  EXPECT_EQ(t0 + std::chrono::milliseconds(10000), refusals.due());
  refusals.flush(t0 + std::chrono::milliseconds(9999));  // not yet
  refusals.flush(t0 + std::chrono::milliseconds(10000));
  // With nothing left to sum up, due() gives the clock's maximum instead of another interval end.
  EXPECT_EQ(Clock::time_point::max(), refusals.due());
  std::string text = log.text();
  EXPECT_NE(std::string::npos,
            text.find("ConnectionFront: 1 connection refused: 1 front full for the address "
                      "(most from 10.0.0.9: 1)"))
      << text;
  // The refusal at t0 already had its own line, so the total is 500, not 501.
  EXPECT_NE(std::string::npos,
            text.find("ConnectionFront: 500 connections refused in 10 s: 400 front full for "
                      "the address, 100 no connection thread (most from 10.0.0.9: 490)"))
      << text;
  size_t lines = 0;
  for (size_t at = 0; (at = text.find(" refused", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(2u, lines);
}

}  // namespace
