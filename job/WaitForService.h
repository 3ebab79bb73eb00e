// The generic wait for a turn in a queue, shared by the spool store's
// admission of sessions and by the jobs that wait for a writer.
//
// The waiting connection is seen through WaitClient, which the connection
// handler implements: it sends the rank hints and decides whether client
// input ends the wait (a line that begins with "setBurnOffline" detaches the
// job and the wait goes on; any other line, or a client that has gone, ends
// it, and the handler keeps the line to execute it next).
#pragma once

#include "core/String.h"

class Queue;

class WaitClient {
 public:
  // Sends the line HINT <text> to the client (nothing once detached).
  virtual void sendHint(const String& text) = 0;
  // True once the job goes on without its client: the wait then only sleeps.
  virtual bool isDetached() const = 0;
  // Waits up to `seconds` for input from the client and judges it; true when
  // the wait must end. Returns false on a time-out without input.
  virtual bool filterCancel(int seconds) = 0;

 protected:
  ~WaitClient() = default;
};

// Waits until the rank of `key` in `queue` is at most `highestRank`, polling
// once a second. Each advance (the first position included) is told to the
// client as HINT "rank N", N being the rank minus `highestRank`. Returns true
// when the wait was cancelled; the key stays queued either way (the caller
// removes it).
bool waitForService(Queue& queue, int highestRank, int key, WaitClient& client);
