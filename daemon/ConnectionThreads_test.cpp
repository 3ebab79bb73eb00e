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

// The pool's own counters change after the work has ended: poll them.
bool settles(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(ConnectionThreads, OneConnectionAfterTheOtherReusesTheSameThread) {
  ConnectionThreads pool([] { return 4; });
  Gate gate;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(pool.hand(std::make_unique<Job>(gate)));
    ASSERT_TRUE(gate.await([&] { return gate.finished == i + 1; }));
    // The next connection comes once the thread has parked again.
    ASSERT_TRUE(settles([&] { return pool.parked() == pool.threads(); }));
  }
  EXPECT_EQ(1, pool.threads());
}

TEST(ConnectionThreads, ConcurrentConnectionsEachHaveAThreadAndOnlyKeepAreKept) {
  constexpr int kKeep = 3, kConnections = 8;
  std::atomic<int> keep{kKeep};
  ConnectionThreads pool([&] { return keep.load(); });
  Gate gate;
  gate.close();
  // None of them waits for another: all eight run at the same time.
  for (int i = 0; i < kConnections; ++i) ASSERT_TRUE(pool.hand(std::make_unique<Job>(gate)));
  ASSERT_TRUE(gate.await([&] { return gate.running == kConnections; }));
  EXPECT_EQ(kConnections, pool.threads());
  EXPECT_EQ(0, pool.parked());
  gate.release();
  ASSERT_TRUE(gate.await([&] { return gate.finished == kConnections; }));
  ASSERT_TRUE(settles([&] { return pool.threads() == kKeep && pool.parked() == kKeep; }));

  // Parked threads take new work before any thread is created.
  gate.close();
  for (int i = 0; i < kKeep; ++i) ASSERT_TRUE(pool.hand(std::make_unique<Job>(gate)));
  ASSERT_TRUE(gate.await([&] { return gate.running == kKeep; }));
  EXPECT_EQ(kKeep, pool.threads());

  // A lowered bound lets the surplus end after their connections.
  keep = 1;
  gate.release();
  ASSERT_TRUE(gate.await([&] { return gate.finished == kConnections + kKeep; }));
  ASSERT_TRUE(settles([&] { return pool.threads() == 1 && pool.parked() == 1; }));
}

// Work that throws is logged and deleted, and its thread goes on serving.
class Thrower : public Thread {
 public:
  explicit Thrower(std::atomic<int>& deleted) : deleted_(deleted) {}
  ~Thrower() override { ++deleted_; }
  void run() override { throw new Exception("thrown by a connection"); }

 private:
  std::atomic<int>& deleted_;
};

TEST(ConnectionThreads, AnExceptionEndsOnlyItsConnection) {
  ConnectionThreads pool([] { return 2; });
  std::atomic<int> deleted{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.hand(std::make_unique<Thrower>(deleted)));
    ASSERT_TRUE(settles([&] { return deleted == i + 1 && pool.parked() == 1; }));
  }
  EXPECT_EQ(1, pool.threads());
}

}  // namespace
