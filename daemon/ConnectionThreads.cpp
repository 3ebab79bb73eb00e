#include "daemon/ConnectionThreads.h"

#include "core/Exception.h"
#include "core/Log.h"

// A pool thread: Thread::start gives it the small connection stack and
// deletes it when its loop ends.
class ConnectionThreads::Worker : public Thread {
 public:
  explicit Worker(ConnectionThreads& pool) : pool_(pool) {}
  void run() override { pool_.loop(); }

 private:
  ConnectionThreads& pool_;
};

ConnectionThreads::ConnectionThreads(std::function<int()> keep) : keep_(std::move(keep)) {}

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

bool ConnectionThreads::hand(std::unique_ptr<Thread> work) {
  Thread* handed = work.get();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.push_back(std::move(work));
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
  std::unique_ptr<Thread> unrun;
  std::lock_guard<std::mutex> lock(mutex_);
  --threads_;
  ended_.notify_all();
  // Unless a thread that parked meanwhile has taken it, the work stays
  // unrun.
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->get() != handed) continue;
    unrun = std::move(*it);
    waiting_.erase(it);
    return false;
  }
  return true;
}

void ConnectionThreads::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++parked_;
    work_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    --parked_;
    if (waiting_.empty()) break;  // stopping
    std::unique_ptr<Thread> work = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    try {
      work->run();
    } catch (Exception* e) {
      std::unique_ptr<Exception> owned(e);
      LOG_PRINT(1, STR + "Thread: uncaught exception: " + e->getMessage());
    }
    // Deleted before the thread parks: a connection's socket is closed when
    // its service ends, not when its thread is reused.
    work.reset();
    int keep = keep_();
    lock.lock();
    if (threads_ > keep || stopping_) break;
  }
  --threads_;
  // Notified under the lock: the destructor cannot return before this
  // thread has let go of the mutex.
  ended_.notify_all();
}
