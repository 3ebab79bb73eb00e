// The queues of the writers: a job joins the queue of every writer that can
// do it and takes the first writer at whose head it arrives. The key stays
// at the head of the chosen queue while the job uses the writer, so later
// jobs for that writer keep waiting until it is released.
//
// One instance per configuration in force, rebuilt when a reload takes
// effect; queued keys do not survive a rebuild. Lock order: the second mutex
// before a queue's own, and the writers' health (WriterHealth) after both.
//
// A writer out of service (WriterHealth) takes no job: no key is queued for
// it any more, and a key queued for it before never ranks 0 there. Its
// queue still serves as a copy's source drive (negative keys): reading the
// master is no write on its medium.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "job/Queue.h"

class WaitClient;
class WriterHealth;

class WriterQueues : public Queue {
 public:
  // `health` says which writers are out of service (nullptr: the
  // process-wide WriterHealth); not owned, it outlives the queues.
  explicit WriterQueues(int writers, WriterHealth* health = nullptr);

  static std::shared_ptr<WriterQueues> current();
  // A new instance with one queue per detected writer (logs "numOfQueues").
  static void rebuild();

  // The smallest rank of `key` over all writer queues (1000 when none).
  int getRank(int key) override;
  // Takes `key` out of every writer queue.
  void remove(int key) override;

  // Puts `key` into the queue of every writer whose speed for exactly this
  // medium type is at least the needed speed (the requested speed, or 1 for
  // 0) and is in service. Exception* "No <speed>x <medium> writer
  // available!" when none can; when writers that could are out of service,
  // the text names them and why.
  void join(const std::string& medium, int speed, int key);
  // Puts `key` into the queues of the given writer indexes only (a copy's
  // source drive, chosen among the readers).
  void joinDrives(const std::vector<int>& drives, int key);
  // Waits (rank hints, cancellation by the client) until the key heads one
  // queue, keeps that queue only and returns its writer index. Exception*
  // "waiting for writer cancelled" ("reader" for a negative key).
  int acquire(int key, WaitClient& client);

  int writerCount() const { return static_cast<int>(queues_.size()); }

 private:
  std::mutex mutex_;  // the second mutex: guards the walk over queues_
  std::vector<std::unique_ptr<Queue>> queues_;
  WriterHealth* health_;  // not owned

  // Whether queue `index` may give `key` its writer now.
  bool serves(size_t index, int key);
};
