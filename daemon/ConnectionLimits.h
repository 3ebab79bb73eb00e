// The bounds on connections in force: how many may wait in the connection
// front (undecided, or being answered there) and how many may have a
// connection thread, in total and per peer address, and how many
// descriptors stay in reserve for the rest of the server.
//
// The settings give the caps; the descriptors the process may open (its
// soft RLIMIT_NOFILE, 1,024 under the packaged unit) bound them further.
// A quarter of the descriptors, and never fewer than kMinReserve, are kept
// for what is no connection: the log, the configuration, and above all the
// running jobs (a burn's pipes to its tools, its child logs, its image and
// uploaded files), which must never fail for want of one. The rest is the
// connections' budget: a place in the front holds one descriptor (its
// socket), a connection thread up to kThreadDescriptors (its socket, its
// writer's duplicate, a file it sends). The front's places come first
// (browsers open many connections at once); the threads get what is left,
// so neither can spend the reserve.
//
// The per-address caps apply to every address, loopback included, unless
// `limitLoopback` is off (then connections from 127.0.0.0/8 count toward
// the totals only).
#pragma once

#include <cstdint>

struct ConnectionLimits {
  static constexpr int kMinReserve = 64;
  static constexpr int kThreadDescriptors = 3;
  // The front's places when maxOpenConnections asks for fewer (browsers and
  // pollers open many connections at once, each undecided for the moment
  // its request takes to arrive; a cap of 20 closed half of them).
  static constexpr int kFrontFloor = 256;

  int front = 0;              // places in the front, in total
  int frontPerAddress = 0;    // ... per address (0: no cap)
  int threads = 0;            // connection threads serving, in total
  int threadsPerAddress = 0;  // ... per address (0: no cap)
  int reserve = 0;            // descriptors kept for everything else
  bool limitLoopback = true;

  // The caps for these settings and descriptor limit. The front gets twice
  // maxOpenConnections, but never fewer than kFrontFloor or a quarter of the
  // descriptors, whichever is smaller; per-address caps of 0 or less mean
  // none, and a per-address cap never exceeds its total.
  static ConnectionLimits compute(int maxOpenConnections, int maxUndecidedPerAddress,
                                  int maxConnectionThreads, int maxConnectionThreadsPerAddress,
                                  bool limitLoopback, int descriptorLimit);

  // The per-address cap for `address` (network order): `cap`, or 0 (none)
  // for a loopback address while limitLoopback is off.
  int perAddress(int cap, uint32_t address) const;
};
