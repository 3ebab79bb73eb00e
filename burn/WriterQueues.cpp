/*
 * Keeps one queue per writer and moves a job's key through them. join enters the key wherever the
 * writer is suitable, acquire waits until it ranks 0 somewhere and drops it from the other queues,
 * and remove finally gives the writer up. The instance in force is a shared pointer that rebuild
 * replaces.
 */
#include "burn/WriterQueues.h"

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "job/WaitForService.h"
#include "job/WriterHealth.h"

namespace {
std::mutex currentMutex;
std::shared_ptr<WriterQueues> currentQueues;  // guarded by currentMutex

int speedSlot(const std::string& medium) { return Writer::slotOf(medium); }
}  // namespace

WriterQueues::WriterQueues(int writers, WriterHealth* health)
    : health_(health ? health : &WriterHealth::instance()) {
  for (int i = 0; i < writers; ++i) queues_.push_back(std::make_unique<Queue>());
}

std::shared_ptr<WriterQueues> WriterQueues::current() {
  std::lock_guard<std::mutex> guard(currentMutex);
  return currentQueues;
}

void WriterQueues::rebuild() {
  std::vector<Writer> writers = Config::get().writers();
  auto queues = std::make_shared<WriterQueues>(static_cast<int>(writers.size()));
  theLog.printf(5, "numOfQueues = %d", static_cast<int>(writers.size()));
  if (!writers.empty()) LOG_PRINT(1, STR + "CD-writer used: \"" + writers[0].description + "\"");
  // Locked only once the new queues are complete. A job still holding the old pointer keeps the
  // old queues alive.
  std::lock_guard<std::mutex> guard(currentMutex);
  currentQueues = std::move(queues);
}

// Asked at every rank query as well as on joining, so a key already queued stops being served when
// its writer fails, and is served again once the writer returns, without a new join.
bool WriterQueues::serves(size_t index, int key) {
  return key < 0 || !health_->outOfService(static_cast<int>(index));
}

int WriterQueues::getRank(int key) {
  std::lock_guard<std::mutex> guard(mutex_);
  // kCapacity also means "not queued", so it is the result when no queue holds the key. Ranks of
  // 1000, 2 and 0 give 0.
  int best = kCapacity;
  for (size_t i = 0; i < queues_.size(); ++i) {
    int rank = serves(i, key) ? queues_[i]->getRank(key) : kCapacity;
    theLog.trace("WriterQueues", "getRank queue = %d rank = %d", static_cast<int>(i), rank);
    if (rank < best) best = rank;
  }
  return best;
}

void WriterQueues::remove(int key) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto& queue : queues_) queue->remove(key);
}

void WriterQueues::join(const std::string& medium, int speed, int key) {
  int needed = speed > 0 ? speed : 1;
  int slot = speedSlot(medium);
  std::vector<Writer> writers = Config::get().writers();
  bool any = false;
  std::string outOfService;  // the writers that could, but are out of service
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Bounded by both sizes, because the writer table is read afresh and may differ in length from
    // the queues built earlier.
    for (size_t i = 0; i < queues_.size() && i < writers.size(); ++i) {
      // A negative slot rules out every writer. As needed is at least 1, a writer with speed 0 for
      // the medium is skipped even when speed 0 was requested.
      if (slot < 0 || writers[i].speeds[slot] < needed) continue;
      if (!serves(i, key)) {
        outOfService += (outOfService.empty() ? "" : "; ") + std::string("writer ") +
                        std::to_string(i + 1) + " is out of service (" +
                        health_->reason(static_cast<int>(i)) + ")";
        continue;
      }
      queues_[i]->add(key);
      any = true;
    }
  }
  if (!any && !outOfService.empty())
    throw new Exception(STR + "No " + speed + "x " + medium + " writer available: " + outOfService);
  if (!any) throw new Exception(STR + "No " + speed + "x " + medium + " writer available!");
}

void WriterQueues::joinDrives(const std::vector<int>& drives, int key) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (int drive : drives)
    if (drive >= 0 && drive < static_cast<int>(queues_.size())) queues_[drive]->add(key);
}

int WriterQueues::acquire(int key, WaitClient& client) {
  if (waitForService(*this, 0, key, client))
    throw new Exception(STR + "waiting for " + (key > 0 ? "writer" : "reader") + " cancelled");
  std::lock_guard<std::mutex> guard(mutex_);
  int chosen = -1;
  // The lowest index wins: a key heading queues 0 and 2 keeps 0 and leaves 2, where the next key
  // moves up to the head.
  for (size_t i = 0; i < queues_.size(); ++i) {
    if (chosen < 0 && serves(i, key) && queues_[i]->getRank(key) == 0)
      chosen = static_cast<int>(i);
    else
      queues_[i]->remove(key);
  }
  return chosen;
}
