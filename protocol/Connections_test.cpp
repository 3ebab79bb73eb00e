#include "protocol/Connections.h"

#include <gtest/gtest.h>

#include "core/TestLog.h"

namespace {

// "auto" is a quarter of the total, at least 2, always below a total above
// 1; a configured value is taken as it is.
TEST(Connections, PerAddressCap) {
  const int table[][3] = {
      // configured, total, cap
      {0, 10, 3}, {0, 3, 2},  {0, 2, 1},    {0, 1, 1},  {0, 0, 1},
      {0, 4, 2},  {0, 20, 5}, {0, 250, 63}, {7, 10, 7}, {20, 10, 20},
  };
  for (const auto& row : table)
    EXPECT_EQ(Connections::perAddressCap(row[0], row[1]), row[2]) << row[0] << "/" << row[1];
}

TEST(Connections, CountsPerAddress) {
  Connections::enterFrom("10.0.0.1");
  Connections::enterFrom("10.0.0.1");
  Connections::enterFrom("10.0.0.2");
  Connections::enterFrom("");  // no IP peer: not counted per address
  EXPECT_EQ(Connections::liveCountFrom("10.0.0.1"), 2);
  EXPECT_EQ(Connections::liveCountFrom("10.0.0.2"), 1);
  EXPECT_EQ(Connections::liveCountFrom(""), 0);
  Connections::leaveFrom("10.0.0.1");
  Connections::leaveFrom("10.0.0.2");
  Connections::leaveFrom("");
  EXPECT_EQ(Connections::liveCountFrom("10.0.0.1"), 1);
  EXPECT_EQ(Connections::liveCountFrom("10.0.0.2"), 0);
  Connections::leaveFrom("10.0.0.1");
  EXPECT_EQ(Connections::liveCountFrom("10.0.0.1"), 0);
}

// A client refused in a loop writes one line, not one per refusal; another
// address gets its own line.
TEST(Connections, RefusalLinesAreRateLimited) {
  TestLog log(1);
  for (int i = 0; i < 1000; ++i) Connections::logRefusal("10.0.0.9", 3);
  Connections::logRefusal("10.0.0.8", 3);
  std::string text = log.text();
  size_t lines = 0;
  for (size_t at = text.find("Connections: "); at != std::string::npos;
       at = text.find("Connections: ", at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u) << text;
  EXPECT_NE(text.find("1 connection from 10.0.0.9 refused: 3 (the most for one address)"),
            std::string::npos)
      << text;
}

}  // namespace
