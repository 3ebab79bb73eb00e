// The simulated tools need no rights of their own.
#pragma once

namespace sim {

// The server's installation checks want the tools it runs as root to be
// set-user-id root, the simulated ones too (the package installs them so).
// A simulated tool writes where $REDodorudSimulation says: with root's rights
// that would let its caller write anywhere. So every simulated tool calls
// this first: it gives up the effective and saved ids it got from its mode
// and goes on with its caller's real ids, or ends at once when it cannot.
void dropSetUserId();

}  // namespace sim
