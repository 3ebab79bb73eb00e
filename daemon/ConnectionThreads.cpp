#include "daemon/ConnectionThreads.h"

#include "core/Exception.h"
#include "core/Log.h"

// A pool thread: Thread::start gives it the small connection stack and
// deletes it when its loop ends.
class ConnectionThreads::Worker : public Thread {
 public:
  Worker(ConnectionThreads& pool, std::unique_ptr<Thread> first)
      : pool_(pool), first_(std::move(first)) {}
  void run() override { pool_.serve(std::move(first_)); }
  // The work, back to the caller when the thread could not be started.
  std::unique_ptr<Thread> takeBack() { return std::move(first_); }

 private:
  ConnectionThreads& pool_;
  std::unique_ptr<Thread> first_;
};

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

bool ConnectionThreads::hand(std::unique_ptr<Thread>& work, int keep) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    keep_ = keep;
    // Each queued hand-over has a parked thread of its own waiting for it.
    if (parked_ > static_cast<int>(queued_.size())) {
      queued_.push_back(std::move(work));
      // Woken after the unlock, the thread does not run into the lock
      // this thread still holds.
      lock.unlock();
      work_.notify_one();
      return true;
    }
    ++threads_;
  }
  auto worker = std::make_unique<Worker>(*this, std::move(work));
  if (worker->start()) {
    worker.release();  // the thread deletes it
    return true;
  }
  work = worker->takeBack();
  std::lock_guard<std::mutex> lock(mutex_);
  --threads_;
  ended_.notify_all();
  return false;
}

void ConnectionThreads::runOne(std::unique_ptr<Thread> work) {
  try {
    work->run();
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    LOG_PRINT(1, STR + "Thread: uncaught exception: " + e->getMessage());
  }
  // `work` is deleted here, before the thread parks: a connection's socket
  // is closed when its service ends, not when its thread is reused.
}

void ConnectionThreads::serve(std::unique_ptr<Thread> first) {
  runOne(std::move(first));
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stopping_ || threads_ > keep_) break;
    ++parked_;
    work_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
    --parked_;
    if (queued_.empty()) break;  // stopping, and nothing was handed to this thread
    std::unique_ptr<Thread> next = std::move(queued_.front());
    queued_.pop_front();
    lock.unlock();
    runOne(std::move(next));
    lock.lock();
  }
  --threads_;
  // Notified under the lock: the destructor cannot return before this
  // thread has let go of the mutex.
  ended_.notify_all();
}
