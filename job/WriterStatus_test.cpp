/*
 * Checks the start values of the global writer table and the two functions by which disk work
 * gives way to a burn. The tests set table entries directly, in place of a job. Because the table
 * outlives each test, every test resets it first, and those that change it reset it again at the
 * end.
 */
#include "job/WriterStatus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

TEST(WriterStatus, EntriesStartFree) {
  resetWriterStatus();
  for (const WriterStatus& e : writerStatus) {
    EXPECT_EQ(e.fifo.load(), 100);
    EXPECT_EQ(e.state.load(), WriterStatus::kFree);
    EXPECT_EQ(e.percent.load(), 0);
    EXPECT_EQ(e.deadline.load(), 0);
    EXPECT_EQ(e.owner.load(), nullptr);
  }
}

TEST(WriterStatus, OnlyAWritingWriterWithALowBufferNeedsTheDisk) {
  resetWriterStatus();
  struct Case {
    int state, fifo;
    bool needs;
  } cases[] = {{WriterStatus::kWriting, 99, true},
               {WriterStatus::kWriting, 100, false},
               {WriterStatus::kFixating, 10, false},
               {WriterStatus::kCreatingImage, 0, false},
               {WriterStatus::kFree, 0, false}};
  // Only the first row has both the writing state and a fill below 100; each other row breaks at
  // least one condition.
  for (const Case& c : cases) {
    writerStatus[1].state = c.state;
    writerStatus[1].fifo = c.fifo;
    EXPECT_EQ(writerNeedsDisk(2), c.needs) << c.state << " " << c.fifo;
    EXPECT_FALSE(writerNeedsDisk(1)) << "writer 1 is not configured with a count of 1";
  }
  resetWriterStatus();
}

TEST(WriterStatus, WaitWhileWritingEndsWhenTheBufferIsFull) {
  resetWriterStatus();
  writerStatus[0].state = WriterStatus::kWriting;
  writerStatus[0].fifo = 40;
  // Taken before the thread starts, so its 300 ms sleep lies wholly inside the measured time,
  // however the threads are scheduled.
  auto start = std::chrono::steady_clock::now();
  std::thread burner([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    writerStatus[0].fifo = 100;
  });
  waitWhileWriting(1);
  auto waited = std::chrono::steady_clock::now() - start;
  burner.join();
  // It waited for the buffer (it returns once it is full; a wait that did
  // not end would fail the test by ctest's time-out).
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  resetWriterStatus();
}
