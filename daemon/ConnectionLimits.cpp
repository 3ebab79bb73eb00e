/*
 * Splits the descriptor limit into a reserve, places in the front and connection threads, in that
 * order, each later share bounded by what the earlier ones left. perAddress() then applies the
 * loopback exemption to a cap from the result.
 */
#include "daemon/ConnectionLimits.h"

#include <arpa/inet.h>

#include <algorithm>

ConnectionLimits ConnectionLimits::compute(int maxOpenConnections, int maxUndecidedPerAddress,
                                           int maxConnectionThreads,
                                           int maxConnectionThreadsPerAddress, bool limitLoopback,
                                           int descriptorLimit) {
  ConnectionLimits limits;
  long long descriptors = std::max(descriptorLimit, 0);
  limits.reserve = static_cast<int>(std::max<long long>(kMinReserve, descriptors / 4));
  // With 1024 descriptors the reserve is 256 and the budget 768; 20 open connections then give a
  // front of 256, and threads at most 512 / 3 = 170.
  long long budget = std::max<long long>(descriptors - limits.reserve, 2);

  long long floor = std::min<long long>(kFrontFloor, descriptors / 4);
  long long front = std::max<long long>(2LL * std::max(maxOpenConnections, 0), floor);
  // At most half of the budget, so that threads keep room.
  front = std::clamp<long long>(front, 1, std::max<long long>(budget / 2, 1));
  long long threads = std::max(maxConnectionThreads, 1);
  threads = std::clamp<long long>(threads, 1,
                                  std::max<long long>((budget - front) / kThreadDescriptors, 1));
  limits.front = static_cast<int>(front);
  limits.threads = static_cast<int>(threads);
  auto perAddress = [](int cap, long long total) {
    // The total is at least 1, so a positive cap never shrinks to 0, which would mean no cap.
    return cap <= 0 ? 0 : static_cast<int>(std::min<long long>(cap, total));
  };
  limits.frontPerAddress = perAddress(maxUndecidedPerAddress, front);
  limits.threadsPerAddress = perAddress(maxConnectionThreadsPerAddress, threads);
  limits.limitLoopback = limitLoopback;
  return limits;
}

int ConnectionLimits::perAddress(int cap, uint32_t address) const {
  if (!limitLoopback && (ntohl(address) >> 24) == 127) return 0;
  return cap;
}
