/*
 * Checks the queue's ranks, duplicate keys, capacity limit and locking through its public methods,
 * with a fresh queue in each test.
 */
#include "job/Queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "core/Exception.h"

TEST(Queue, RanksFollowArrivalAndCloseUpOnRemove) {
  Queue q;
  q.add(7);
  q.add(3);
  q.add(9);
  EXPECT_EQ(q.getRank(7), 0);
  EXPECT_EQ(q.getRank(3), 1);
  EXPECT_EQ(q.getRank(9), 2);
  q.remove(7);
  EXPECT_EQ(q.getRank(3), 0);
  EXPECT_EQ(q.getRank(9), 1);
  EXPECT_EQ(q.getRank(7), Queue::kCapacity);  // absent
  q.remove(42);                               // absent: nothing happens
  EXPECT_EQ(q.size(), 2);
}

TEST(Queue, DuplicateKeysRemoveOneAtATime) {
  Queue q;
  q.add(5);
  q.add(6);
  q.add(5);
  // Of 5, 6, 5 only the first 5 goes, which leaves 6 at index 0 and the later 5 at index 1.
  q.remove(5);
  EXPECT_EQ(q.getRank(6), 0);
  EXPECT_EQ(q.getRank(5), 1);
}

TEST(Queue, FullQueueRefusesWithTheUserText) {
  Queue q;
  for (int i = 0; i < Queue::kCapacity; ++i) q.add(i + 1);
  try {
    q.add(5000);
    FAIL() << "no throw";
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    EXPECT_STREQ(owned->what(), "too many users at the same time");
  }
  // Key 1000 went in last, at index 999; the refused add has not moved it.
  EXPECT_EQ(q.getRank(Queue::kCapacity), Queue::kCapacity - 1);
  q.remove(1);
  q.add(5000);  // room again
  EXPECT_EQ(q.getRank(5000), Queue::kCapacity - 1);
}

TEST(Queue, ConcurrentAddAndRemoveKeepTheArrayConsistent) {
  Queue q;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&q, t] {
      // The keys of different threads never overlap (thread 2 uses 2000 to 2499), so each remove
      // takes out its own key. At most eight keys are queued at once, far below the capacity.
      for (int i = 0; i < 500; ++i) {
        int key = t * 1000 + i;
        q.add(key);
        q.remove(key);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(q.size(), 0);
}
