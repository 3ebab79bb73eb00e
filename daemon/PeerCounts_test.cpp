/*
 * Walks one table through both limits, then frees a place and takes it again.
 */
#include "daemon/PeerCounts.h"

#include <gtest/gtest.h>

namespace {

TEST(PeerCounts, TotalAndPerAddress) {
  PeerCounts counts;
  using V = PeerCounts::Verdict;
  EXPECT_EQ(V::Taken, counts.take(1, 3, 2));
  EXPECT_EQ(V::Taken, counts.take(1, 3, 2));
  EXPECT_EQ(V::AddressFull, counts.take(1, 3, 2));
  EXPECT_EQ(V::Taken, counts.take(2, 3, 0));  // no cap per address
  // Addresses 1 and 2 hold 2 + 1 = 3 places, so the total refuses address 3 although it holds
  // none.
  EXPECT_EQ(V::TotalFull, counts.take(3, 3, 2));
  EXPECT_EQ(3, counts.count());
  counts.give(1);
  counts.give(9);  // holds nothing: ignored
  EXPECT_EQ(1, counts.count(1));
  EXPECT_EQ(2, counts.count());
  EXPECT_EQ(V::Taken, counts.take(3, 3, 2));
}

}  // namespace
