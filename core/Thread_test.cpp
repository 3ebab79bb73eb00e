/*
 * Checks that a started Thread runs, deletes itself and survives an escaping exception, using
 * shared atomic counters because detached threads cannot be joined.
 */
#include "core/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/Exception.h"

namespace {

std::atomic<int> ran{0};
std::atomic<int> deleted{0};

class Counting : public Thread {
 public:
  explicit Counting(bool fail) : fail_(fail) {}
  ~Counting() override { ++deleted; }
  void run() override {
    ++ran;
    if (fail_) throw new Exception("escaped");
  }

 private:
  bool fail_;
};

// Gives up after 500 naps of 10 ms, about five seconds; the caller's checks then report the
// shortfall.
void waitFor(const std::atomic<int>& counter, int value) {
  for (int i = 0; i < 500 && counter.load() < value; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(Thread, RunsDetachedAndDeletesItself) {
  ran = deleted = 0;
  ASSERT_TRUE((new Counting(false))->start());
  ASSERT_TRUE((new Counting(true))->start());  // an escaping exception ends only that thread
  // Deletion follows run(), so two deletions imply both runs were counted.
  waitFor(deleted, 2);
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(deleted.load(), 2);
}

}  // namespace
