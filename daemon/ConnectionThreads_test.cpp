#include "daemon/ConnectionThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "core/Exception.h"

namespace {

// Work that may be held until the test lets it go.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = true;
  int running = 0;
  int finished = 0;

  void close() {
    std::lock_guard<std::mutex> lock(mutex);
    open = false;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
  // Waits for a state the work threads reach; false after 10 s.
  bool await(const std::function<bool()>& condition) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), condition);
  }
};

class Job : public Thread {
 public:
  explicit Job(Gate& gate) : gate_(gate) {}
  void run() override {
    std::unique_lock<std::mutex> lock(gate_.mutex);
    ++gate_.running;
    gate_.changed.notify_all();
    gate_.changed.wait(lock, [this] { return gate_.open; });
    --gate_.running;
    ++gate_.finished;
    gate_.changed.notify_all();
  }

 private:
  Gate& gate_;
};

// The stand-in for the listening socket: connections the test queues, a
// null for a connection closed at once, the end when closed.
class Listener {
 public:
  void push(std::unique_ptr<Thread> work) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(work));
    changed_.notify_one();
  }
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  std::unique_ptr<Thread> accept() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return nullptr;
    std::unique_ptr<Thread> work = std::move(queue_.front());
    queue_.pop_front();
    return work;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Thread>> queue_;
  bool closed_ = false;
};

struct Rig {
  Listener listener;
  std::atomic<int> keep;
  std::unique_ptr<ConnectionThreads> pool;
  explicit Rig(int keepThreads) : keep(keepThreads) {
    pool = std::make_unique<ConnectionThreads>([this] { return listener.accept(); },
                                               [this] { return keep.load(); });
    EXPECT_TRUE(pool->start());
  }
  ~Rig() {
    listener.close();
    pool.reset();
  }
};

// The pool's own counters change after the work has ended: poll them.
bool settles(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(ConnectionThreads, OneConnectionAfterTheOtherReusesTheSameThreads) {
  Rig rig(4);
  Gate gate;
  for (int i = 0; i < 50; ++i) {
    rig.listener.push(std::make_unique<Job>(gate));
    ASSERT_TRUE(gate.await([&] { return gate.finished == i + 1; }));
    // Each connection comes once every thread waits again.
    ASSERT_TRUE(settles([&] { return rig.pool->accepting() == rig.pool->threads(); }));
  }
  // The thread that took the first connection started one more to wait
  // for the next; from then on the two take turns.
  EXPECT_EQ(2, rig.pool->threads());
}

TEST(ConnectionThreads, ConcurrentConnectionsEachHaveAThreadAndOnlyKeepAreKept) {
  constexpr int kKeep = 3, kConnections = 8;
  Rig rig(kKeep);
  Gate gate;
  gate.close();
  // None of them waits for another: all eight run at the same time, and a
  // ninth thread waits for the next connection.
  for (int i = 0; i < kConnections; ++i) rig.listener.push(std::make_unique<Job>(gate));
  ASSERT_TRUE(gate.await([&] { return gate.running == kConnections; }));
  ASSERT_TRUE(settles([&] { return rig.pool->accepting() == 1; }));
  EXPECT_EQ(kConnections + 1, rig.pool->threads());
  gate.release();
  ASSERT_TRUE(gate.await([&] { return gate.finished == kConnections; }));
  ASSERT_TRUE(
      settles([&] { return rig.pool->threads() == kKeep && rig.pool->accepting() == kKeep; }));

  // A lowered bound lets the surplus end after their next connections.
  rig.keep = 1;
  gate.close();
  for (int i = 0; i < 3; ++i) rig.listener.push(std::make_unique<Job>(gate));
  ASSERT_TRUE(gate.await([&] { return gate.running == 3; }));
  gate.release();
  ASSERT_TRUE(gate.await([&] { return gate.finished == kConnections + 3; }));
  ASSERT_TRUE(settles([&] { return rig.pool->threads() == 1 && rig.pool->accepting() == 1; }));
}

// Work that throws is logged and deleted, and its thread goes on serving;
// a connection closed at once (null) costs no thread.
class Thrower : public Thread {
 public:
  explicit Thrower(std::atomic<int>& deleted) : deleted_(deleted) {}
  ~Thrower() override { ++deleted_; }
  void run() override { throw new Exception("thrown by a connection"); }

 private:
  std::atomic<int>& deleted_;
};

TEST(ConnectionThreads, AnExceptionEndsOnlyItsConnection) {
  Rig rig(2);
  std::atomic<int> deleted{0};
  for (int i = 0; i < 3; ++i) {
    rig.listener.push(nullptr);
    rig.listener.push(std::make_unique<Thrower>(deleted));
    ASSERT_TRUE(settles([&] { return deleted == i + 1; }));
  }
  ASSERT_TRUE(settles([&] { return rig.pool->accepting() == 2; }));
  EXPECT_EQ(2, rig.pool->threads());
}

// The thread of run() serves too, and passes on a failure to accept.
TEST(ConnectionThreads, RunServesOnTheCallingThreadUntilAcceptFails) {
  Gate gate;
  std::atomic<int> calls{0};
  ConnectionThreads pool(
      [&]() -> std::unique_ptr<Thread> {
        // The pool thread started beside it fails too, and ends.
        if (++calls >= 2) throw new Exception("accept() failed on port 1");
        return std::make_unique<Job>(gate);
      },
      [] { return 0; });
  try {
    pool.run();
    FAIL() << "no throw";
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    EXPECT_STREQ("accept() failed on port 1", e->getMessage().c_str());
  }
  EXPECT_EQ(1, gate.finished);
}

}  // namespace
