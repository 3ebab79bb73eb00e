/*
 * Runs waitForService against a real Queue and a scripted client whose poll callback decides what
 * happens while the key waits. Removing an earlier key, either inside a poll or from a second
 * thread, is what lets the waiting key advance. The tests then compare the returned flag, the
 * hints recorded, the number of polls and the rank left in the queue.
 */
#include "job/WaitForService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "job/Queue.h"

namespace {

// A client whose poll is short, so the wait loop turns quickly in tests.
class FakeClient : public WaitClient {
 public:
  std::function<bool(int poll)> onPoll = [](int) { return false; };
  bool detached = false;
  std::vector<std::string> hints;
  int polls = 0;

  void sendHint(const String& text) override { hints.push_back(text.str()); }
  bool isDetached() const override { return detached; }
  bool filterCancel(int seconds) override {
    EXPECT_EQ(seconds, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Stands in for the second that was asked for, so that a test with several polls takes only
    // milliseconds.
    return onPoll(++polls);
  }
};

}  // namespace

TEST(WaitForService, AKeyWithinTheAcceptedRankDoesNotWait) {
  Queue q;
  q.add(1);
  q.add(2);
  FakeClient client;
  // Key 2 has rank 1, which equals the accepted rank 1, so the limit itself already counts as
  // served.
  EXPECT_FALSE(waitForService(q, 1, 2, client));
  EXPECT_TRUE(client.hints.empty());
  EXPECT_EQ(client.polls, 0);
}

TEST(WaitForService, EveryAdvanceIsHintedAndTheWaitEndsAtTheAcceptedRank) {
  Queue q;
  q.add(10);
  q.add(11);
  q.add(12);  // rank 2, accepted rank 0: hears "rank 2", then "rank 1"
  FakeClient client;
  client.onPoll = [&q](int poll) {
    // Removing 10 during poll 3 moves key 12 from rank 2 to 1; removing 11 during poll 6 moves it
    // to 0, which ends the wait.
    if (poll == 3) q.remove(10);
    if (poll == 6) q.remove(11);
    return false;
  };
  EXPECT_FALSE(waitForService(q, 0, 12, client));
  EXPECT_EQ(client.hints, (std::vector<std::string>{"rank 2", "rank 1"}));
  EXPECT_EQ(q.getRank(12), 0);  // still queued: the caller removes it
}

TEST(WaitForService, ACancelledWaitReturnsTrueAndLeavesTheKeyQueued) {
  Queue q;
  q.add(1);
  q.add(2);
  FakeClient client;
  client.onPoll = [](int poll) { return poll == 2; };
  EXPECT_TRUE(waitForService(q, 0, 2, client));
  EXPECT_EQ(client.polls, 2);
  EXPECT_EQ(client.hints, (std::vector<std::string>{"rank 1"}));
  EXPECT_EQ(q.getRank(2), 1);
}

TEST(WaitForService, ADetachedJobSleepsWithoutAskingTheClient) {
  Queue q;
  q.add(1);
  q.add(2);
  FakeClient client;
  client.detached = true;
  // The removal has to come from another thread here, because a detached client is not polled and
  // onPoll never gets a turn.
  std::thread releaser([&q] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    q.remove(1);
  });
  EXPECT_FALSE(waitForService(q, 0, 2, client));
  releaser.join();
  EXPECT_EQ(client.polls, 0);
  EXPECT_EQ(client.hints, (std::vector<std::string>{"rank 1"}));
}
