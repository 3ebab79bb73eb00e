#include "daemon/ConnectionLimits.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

// The caps for the settings' defaults and for small descriptor limits: the
// front's places and the threads' descriptors never reach into the
// reserve, and a per-address cap never exceeds its total.
TEST(ConnectionLimits, TheDescriptorsBoundTheCapsAndKeepAReserve) {
  struct Case {
    int maxOpen, undecidedPerAddress, threads, threadsPerAddress, descriptors;
    int front, frontPerAddress, threadsCap, threadsCapPerAddress, reserve;
  } cases[] = {
      // The packaged unit: 1,024 descriptors, the defaults.
      {10, 64, 128, 32, 1024, 256, 64, 128, 32, 256},
      // A quarter of that: the threads get what the front leaves.
      {10, 64, 128, 32, 256, 64, 64, 42, 32, 64},
      // Very few descriptors: the reserve's floor holds.
      {10, 16, 128, 32, 100, 18, 16, 6, 6, 64},
      // Many descriptors, many clients: the settings hold.
      {500, 0, 300, 0, 20000, 1000, 0, 300, 0, 5000},
  };
  for (const Case& c : cases) {
    ConnectionLimits l = ConnectionLimits::compute(c.maxOpen, c.undecidedPerAddress, c.threads,
                                                   c.threadsPerAddress, true, c.descriptors);
    std::string name = std::to_string(c.descriptors) + " descriptors";
    EXPECT_EQ(c.front, l.front) << name;
    EXPECT_EQ(c.frontPerAddress, l.frontPerAddress) << name;
    EXPECT_EQ(c.threadsCap, l.threads) << name;
    EXPECT_EQ(c.threadsCapPerAddress, l.threadsPerAddress) << name;
    EXPECT_EQ(c.reserve, l.reserve) << name;
    EXPECT_LE(l.front + ConnectionLimits::kThreadDescriptors * l.threads + l.reserve,
              std::max(c.descriptors, l.reserve + 2))
        << name;
  }
}

TEST(ConnectionLimits, LoopbackCountsLikeAnyAddressUnlessTheSettingSaysOtherwise) {
  uint32_t loopback = inet_addr("127.0.0.2"), other = inet_addr("192.168.1.7");
  ConnectionLimits on = ConnectionLimits::compute(10, 64, 128, 32, true, 1024);
  ConnectionLimits off = ConnectionLimits::compute(10, 64, 128, 32, false, 1024);
  EXPECT_EQ(32, on.perAddress(on.threadsPerAddress, loopback));
  EXPECT_EQ(0, off.perAddress(off.threadsPerAddress, loopback));
  EXPECT_EQ(32, off.perAddress(off.threadsPerAddress, other));
}

}  // namespace
