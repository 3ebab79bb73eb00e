#include "daemon/ConnectionThreads.h"

#include "core/Exception.h"
#include "core/Log.h"

// A pool thread: Thread::start gives it the small connection stack and
// deletes it when its loop ends.
class ConnectionThreads::Worker : public Thread {
 public:
  explicit Worker(ConnectionThreads& pool) : pool_(pool) {}
  void run() override { pool_.loop(false); }

 private:
  ConnectionThreads& pool_;
};

ConnectionThreads::ConnectionThreads(Accept accept, std::function<int()> keep)
    : accept_(std::move(accept)), keep_(std::move(keep)) {}

ConnectionThreads::~ConnectionThreads() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  ended_.wait(lock, [this] { return threads_ == 0; });
}

int ConnectionThreads::threads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_;
}

int ConnectionThreads::accepting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepting_;
}

void ConnectionThreads::run() { loop(true); }

bool ConnectionThreads::start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++threads_;
  }
  auto worker = std::make_unique<Worker>(*this);
  if (worker->start()) {
    worker.release();  // the thread deletes it
    return true;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  --threads_;
  ended_.notify_all();
  return false;
}

void ConnectionThreads::loop(bool permanent) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    ++accepting_;
    lock.unlock();
    std::unique_ptr<Thread> work;
    try {
      work = accept_();
    } catch (Exception* e) {
      lock.lock();
      --accepting_;
      if (permanent) throw;
      std::unique_ptr<Exception> owned(e);
      LOG_PRINT(1, STR + "ConnectionThreads: " + e->getMessage());
      break;
    }
    lock.lock();
    --accepting_;
    if (!work) continue;
    // The last free thread took this connection: one more waits for the
    // next before this one is served.
    bool another = accepting_ == 0 && !stopping_;
    lock.unlock();
    if (another) start();
    try {
      work->run();
    } catch (Exception* e) {
      std::unique_ptr<Exception> owned(e);
      LOG_PRINT(1, STR + "Thread: uncaught exception: " + e->getMessage());
    }
    // Deleted before the thread waits again: a connection's socket is
    // closed when its service ends, not when its thread is reused.
    work.reset();
    int keep = keep_();
    lock.lock();
    if (!permanent && threads_ > keep) break;
  }
  if (permanent) return;
  --threads_;
  // Notified under the lock: the destructor cannot return before this
  // thread has let go of the mutex.
  ended_.notify_all();
}
