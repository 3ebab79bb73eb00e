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

// Places are bounded in total and per address; a place comes free when the
// work handed with it has ended, not before.
TEST(ConnectionThreads, PlacesAreBoundedInTotalAndPerAddress) {
  ConnectionThreads pool([] { return 8; });
  Gate gate;
  gate.close();
  using V = PeerCounts::Verdict;
  V verdict;
  const uint32_t a = 1, b = 2;
  for (int i = 0; i < 2; ++i) {
    auto place = pool.claim(a, 3, 2, verdict);
    ASSERT_TRUE(place);
    ASSERT_TRUE(pool.hand(std::make_unique<Job>(gate), std::move(*place)));
  }
  EXPECT_FALSE(pool.claim(a, 3, 2, verdict));
  EXPECT_EQ(V::AddressFull, verdict);
  auto third = pool.claim(b, 3, 2, verdict);
  ASSERT_TRUE(third);
  EXPECT_FALSE(pool.claim(b, 3, 2, verdict));
  EXPECT_EQ(V::TotalFull, verdict);  // three in all, whoever asks
  // A place claimed and dropped unhanded is free again at once.
  third.reset();
  EXPECT_EQ(2, pool.serving());
  EXPECT_TRUE(pool.claim(b, 3, 2, verdict));
  // The two running ones hold theirs until they have run.
  ASSERT_TRUE(gate.await([&] { return gate.running == 2; }));
  EXPECT_FALSE(pool.claim(a, 3, 2, verdict));
  gate.release();
  ASSERT_TRUE(gate.await([&] { return gate.finished == 2; }));
  ASSERT_TRUE(settles([&] { return pool.serving() == 0; }));
  EXPECT_TRUE(pool.claim(a, 3, 2, verdict));
}

// Threads parked for the park time end, down to the spare ones; a busy
// thread is never ended, and the pool still serves afterwards.
TEST(ConnectionThreads, IdleThreadsEndDownToTheSpareOnes) {
  constexpr int kSpare = 2, kBurst = 12;
  ConnectionThreads pool([] { return 100; }, std::chrono::milliseconds(200), kSpare);
  Gate gate;
  gate.close();
  for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(pool.hand(std::make_unique<Job>(gate)));
  ASSERT_TRUE(gate.await([&] { return gate.running == kBurst; }));
  // Running work is no idleness, however long it takes.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(kBurst, pool.threads());
  gate.release();
  ASSERT_TRUE(gate.await([&] { return gate.finished == kBurst; }));
  ASSERT_TRUE(settles([&] { return pool.threads() == kSpare; })) << pool.threads();
  // A spare thread looks up at the end of each park time and parks again:
  // counted as parked once it is back (a moment on a loaded machine).
  EXPECT_TRUE(settles([&] { return pool.parked() == kSpare; })) << pool.parked();
  ASSERT_TRUE(pool.hand(std::make_unique<Job>(gate)));
  ASSERT_TRUE(gate.await([&] { return gate.finished == kBurst + 1; }));
  // Handed while a spare thread was between two parks, the work may have
  // got a thread of its own: it ends after its park time, down to the spare.
  EXPECT_TRUE(settles([&] { return pool.threads() == kSpare; })) << pool.threads();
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
