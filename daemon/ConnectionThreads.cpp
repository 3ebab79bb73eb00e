#include "daemon/ConnectionThreads.h"

#include <malloc.h>

#include "core/Exception.h"
#include "core/Log.h"
#include "core/Timeouts.h"

// A pool thread: Thread::start gives it the small connection stack and
// deletes it when its loop ends.
class ConnectionThreads::Worker : public Thread {
 public:
  explicit Worker(ConnectionThreads& pool) : pool_(pool) {}
  void run() override { pool_.loop(); }

 private:
  ConnectionThreads& pool_;
};

ConnectionThreads::ConnectionThreads(std::function<int()> keep)
    : ConnectionThreads(std::move(keep), Timeouts::get().parked, kSpare) {}

ConnectionThreads::ConnectionThreads(std::function<int()> keep, std::chrono::milliseconds parkLimit,
                                     int spare)
    : keep_(std::move(keep)), parkLimit_(parkLimit), spare_(spare) {}

ConnectionThreads::~ConnectionThreads() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  work_.notify_all();
  ended_.wait(lock, [this] { return threads_ == 0; });
}

int ConnectionThreads::threads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_;
}

int ConnectionThreads::parked() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return parked_;
}

std::optional<ConnectionThreads::Place> ConnectionThreads::claim(uint32_t address, int total,
                                                                 int perAddress,
                                                                 PeerCounts::Verdict& verdict) {
  verdict = serving_.take(address, total, perAddress);
  if (verdict != PeerCounts::Verdict::Taken) return std::nullopt;
  return Place(&serving_, address);
}

bool ConnectionThreads::hand(std::unique_ptr<Thread> work) {
  return hand(std::move(work), Place(nullptr, 0));
}

bool ConnectionThreads::hand(std::unique_ptr<Thread> work, Place place) {
  Thread* handed = work.get();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.push_back(Job{std::move(work), std::move(place)});
    // Every parked thread not yet woken for earlier work takes one.
    if (parked_ >= static_cast<int>(waiting_.size())) {
      work_.notify_one();
      return true;
    }
    ++threads_;
  }
  auto worker = std::make_unique<Worker>(*this);
  if (worker->start()) {
    worker.release();  // the thread deletes it
    return true;
  }
  Job unrun;
  std::lock_guard<std::mutex> lock(mutex_);
  --threads_;
  ended_.notify_all();
  // Unless a thread that parked meanwhile has taken it, the work stays
  // unrun.
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->work.get() != handed) continue;
    unrun = std::move(*it);
    waiting_.erase(it);
    return false;
  }
  return true;
}

void ConnectionThreads::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  bool reaped = false;
  for (;;) {
    ++parked_;
    bool woken =
        work_.wait_for(lock, parkLimit_, [this] { return stopping_ || !waiting_.empty(); });
    --parked_;
    if (!woken) {
      // Parked for the whole limit: idle. End, unless the pool would keep
      // fewer than its spare threads parked.
      if (parked_ >= spare_) {
        reaped = true;
        ++reaping_;
        break;
      }
      continue;
    }
    if (waiting_.empty()) break;  // stopping
    Job job = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    try {
      job.work->run();
    } catch (Exception* e) {
      std::unique_ptr<Exception> owned(e);
      LOG_PRINT(1, STR + "Thread: uncaught exception: " + e->getMessage());
    }
    // Deleted before the thread parks: a connection's socket is closed when
    // its service ends, not when its thread is reused; its place is free
    // from then on.
    job = Job();
    int keep = keep_();
    lock.lock();
    if (threads_ > keep || stopping_) break;
  }
  --threads_;
  bool lastReaper = reaped && --reaping_ == 0;
  // Notified under the lock: the destructor cannot return before this
  // thread has let go of the mutex.
  ended_.notify_all();
  if (!lastReaper) return;
  lock.unlock();
  // The memory the connections of the burst freed sits in the allocator's
  // arenas (one per thread that allocated, at most a few per processor);
  // the trim threshold keeps it there on purpose while requests come, so
  // hand it back now that the pool has gone quiet. (The pool's destructor
  // cannot have returned: this thread was counted until the lock above was
  // released, and nothing of the pool is touched after it.)
  malloc_trim(0);
}
