/*
 * Polls the key's rank until it is low enough or the client cancels. The key must be queued
 * beforehand, since an absent one ranks at the capacity.
 */
#include "job/WaitForService.h"

#include <chrono>
#include <thread>

#include "core/Log.h"
#include "job/Queue.h"

bool waitForService(Queue& queue, int highestRank, int key, WaitClient& client) {
  theLog.printf(2, "Server::waitForService %d", highestRank);
  int rank = queue.getRank(key);
  // One above the current rank, so that the first pass already sends a hint.
  int previous = rank + 1;
  bool cancelled = false;
  while (rank > highestRank) {
    if (rank < previous) {
      theLog.printf(3, "Server::waitForService until %d now %d", highestRank + 1, rank + 1);
      client.sendHint(String(STR + "rank " + (rank - highestRank)));
    }
    // filterCancel doubles as the pause between polls; a detached job has to sleep instead.
    if (!client.isDetached())
      cancelled = client.filterCancel(1);
    else
      std::this_thread::sleep_for(std::chrono::seconds(1));
    previous = rank;
    rank = queue.getRank(key);
    if (cancelled) break;
  }
  if (cancelled)
    theLog.print(2, "Server::waitForService cancelled");
  else
    theLog.printf(2, "Server::waitForService %d <= %d", rank, highestRank);
  return cancelled;
}
