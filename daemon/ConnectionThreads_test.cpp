#include "daemon/ConnectionThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "core/Exception.h"

namespace {

// Work that records its thread and may be held until the test lets it go.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = true;
  int running = 0;
  int finished = 0;
  std::set<std::thread::id> threadIds;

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
    gate_.threadIds.insert(std::this_thread::get_id());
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

bool hand(ConnectionThreads& pool, Gate& gate, int keep) {
  std::unique_ptr<Thread> job = std::make_unique<Job>(gate);
  return pool.hand(job, keep);
}

// The pool's own counters change after the work has ended: poll them.
bool settles(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(ConnectionThreads, OneConnectionAfterTheOtherReusesOneThread) {
  ConnectionThreads pool;
  Gate gate;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(hand(pool, gate, 4));
    ASSERT_TRUE(gate.await([&] { return gate.finished == i + 1; }));
    ASSERT_TRUE(settles([&] { return pool.parked() == 1; }));
  }
  std::lock_guard<std::mutex> lock(gate.mutex);
  EXPECT_EQ(1u, gate.threadIds.size());
  EXPECT_EQ(1, pool.threads());
}

TEST(ConnectionThreads, ConcurrentConnectionsEachHaveAThreadAndOnlyKeepAreKept) {
  ConnectionThreads pool;
  Gate gate;
  gate.open = false;
  constexpr int kKeep = 3, kConnections = 8;
  // None of them waits for another: all eight run at the same time,
  // although only three threads are kept.
  for (int i = 0; i < kConnections; ++i) ASSERT_TRUE(hand(pool, gate, kKeep));
  ASSERT_TRUE(gate.await([&] { return gate.running == kConnections; }));
  EXPECT_EQ(static_cast<size_t>(kConnections), gate.threadIds.size());
  EXPECT_EQ(kConnections, pool.threads());
  gate.release();
  ASSERT_TRUE(gate.await([&] { return gate.finished == kConnections; }));
  ASSERT_TRUE(settles([&] { return pool.threads() == kKeep && pool.parked() == kKeep; }));

  // The next burst is served by the parked threads first, new ones beyond
  // (thread ids are reused by the system, so the pool's count tells).
  gate.close();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(hand(pool, gate, kKeep));
  ASSERT_TRUE(gate.await([&] { return gate.running == 5; }));
  EXPECT_EQ(5, pool.threads());
  EXPECT_EQ(0, pool.parked());
  gate.release();
  ASSERT_TRUE(gate.await([&] { return gate.finished == kConnections + 5; }));
}

TEST(ConnectionThreads, ALowerBoundLetsSurplusThreadsEnd) {
  ConnectionThreads pool;
  Gate gate;
  gate.open = false;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(hand(pool, gate, 10));
  ASSERT_TRUE(gate.await([&] { return gate.running == 4; }));
  // The setting was lowered meanwhile: the next hand-over carries it.
  ASSERT_TRUE(hand(pool, gate, 1));
  gate.release();
  ASSERT_TRUE(gate.await([&] { return gate.finished == 5; }));
  ASSERT_TRUE(settles([&] { return pool.threads() == 1 && pool.parked() == 1; }));
}

// Work that throws is logged, deleted, and its thread goes on serving.
class Thrower : public Thread {
 public:
  explicit Thrower(std::atomic<int>& deleted) : deleted_(deleted) {}
  ~Thrower() override { ++deleted_; }
  void run() override { throw new Exception("thrown by a connection"); }

 private:
  std::atomic<int>& deleted_;
};

TEST(ConnectionThreads, AnExceptionEndsOnlyItsConnection) {
  ConnectionThreads pool;
  std::atomic<int> deleted{0};
  for (int i = 0; i < 3; ++i) {
    std::unique_ptr<Thread> work = std::make_unique<Thrower>(deleted);
    ASSERT_TRUE(pool.hand(work, 2));
    ASSERT_TRUE(settles([&] { return deleted == i + 1 && pool.parked() == 1; }));
  }
  EXPECT_EQ(1, pool.threads());
}

}  // namespace
