#include "burn/WriterQueues.h"

#include <gtest/gtest.h>

#include <memory>

#include "config/ConfigTestFixture.h"
#include "core/Exception.h"
#include "core/TempDir.h"
#include "job/WaitForService.h"
#include "job/WriterHealth.h"

namespace {

// A waiting connection that never sends anything: the queue wait only polls.
class SilentClient : public WaitClient {
 public:
  void sendHint(const String& text) override { hints.push_back(text.str()); }
  bool isDetached() const override { return false; }
  bool filterCancel(int) override { return cancel; }
  std::vector<std::string> hints;
  bool cancel = false;
};

Writer writer(int cdr, int cdrw) {
  Writer w;
  w.id = "0,0,0";
  w.speeds[Writer::kCDR] = cdr;
  w.speeds[Writer::kCDRW] = cdrw;
  return w;
}

class WriterQueuesTest : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    write(cfg_, "logLevel=1\n");
    Config::create().setWriters({writer(8, 4), writer(0, 0), writer(24, 10)}, false, 24);
    queues_ = std::make_unique<WriterQueues>(3);
  }
  std::unique_ptr<WriterQueues> queues_;
};

TEST_F(WriterQueuesTest, JoinsEveryWriterFastEnough) {
  EXPECT_EQ(queues_->getRank(7), Queue::kCapacity);  // not queued
  queues_->join("CD-R", 0, 7);                       // speed 0 counts as 1
  EXPECT_EQ(queues_->getRank(7), 0);
  queues_->join("CD-RW", 8, 9);  // only the third writer does 8x CD-RW: behind 7
  EXPECT_EQ(queues_->getRank(9), 1);
  queues_->join("CD-R", 4, 11);  // second on the first writer, third on the third
  EXPECT_EQ(queues_->getRank(11), 1);
  queues_->remove(7);  // 7 leaves both queues: 9 and 11 head one each
  EXPECT_EQ(queues_->getRank(9), 0);
  EXPECT_EQ(queues_->getRank(11), 0);
  try {
    queues_->join("CD-RW", 16, 12);
    FAIL();
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    EXPECT_EQ(e->getMessage().view(), "No 16x CD-RW writer available!");
  }
  try {
    queues_->join("DVD+R", 0, 13);
    FAIL();
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    EXPECT_EQ(e->getMessage().view(), "No 0x DVD+R writer available!");
  }
}

TEST_F(WriterQueuesTest, AcquireKeepsTheFirstHeadAndLeavesTheOthers) {
  SilentClient client;
  queues_->join("CD-R", 1, 5);                // heads the first and third queue
  queues_->join("CD-R", 1, 6);                // second in both
  EXPECT_EQ(queues_->acquire(5, client), 0);  // the first queue in order
  // 5 left the third queue: 6 heads it now and takes the third writer.
  EXPECT_EQ(queues_->acquire(6, client), 2);
  EXPECT_EQ(queues_->getRank(5), 0);  // still at the head of its queue while it works
  queues_->remove(5);
  queues_->remove(6);
  EXPECT_EQ(queues_->getRank(5), Queue::kCapacity);
  EXPECT_EQ(queues_->getRank(6), Queue::kCapacity);
}

TEST_F(WriterQueuesTest, ACancelledWaitSaysWhatItWaitedFor) {
  SilentClient client;
  queues_->join("CD-R", 1, 1);
  queues_->join("CD-R", 1, 2);
  client.cancel = true;
  for (int key : {2, -2}) {
    if (key < 0) queues_->join("CD-R", 1, key);
    try {
      queues_->acquire(key, client);
      FAIL();
    } catch (Exception* e) {
      std::unique_ptr<Exception> owned(e);
      EXPECT_EQ(e->getMessage().str(),
                std::string("waiting for ") + (key > 0 ? "writer" : "reader") + " cancelled");
    }
  }
  ASSERT_FALSE(client.hints.empty());
  EXPECT_EQ(client.hints.front(), "rank 1");
}

// Writer 3 (index 2) goes out of service while key 4 waits behind 3 in its
// queue: 4 never gets it, new jobs go to writer 1 only, and a job only
// writer 3 could take is refused with the reason.
TEST_F(WriterQueuesTest, AWriterOutOfServiceTakesNoJob) {
  TempDir dir;
  WriterHealth health([&] { return dir.path(); });
  WriterQueues queues(3, &health);
  SilentClient client;
  queues.join("CD-RW", 8, 3);  // only the third writer
  queues.join("CD-RW", 8, 4);
  EXPECT_EQ(queues.acquire(3, client), 2);
  health.record(2, "S", false, "write error", 1, 1);
  ASSERT_TRUE(health.outOfService(2));
  queues.remove(3);
  EXPECT_EQ(queues.getRank(4), Queue::kCapacity) << "its queue never ranks 0";
  try {
    queues.join("CD-RW", 8, 5);
    FAIL();
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    EXPECT_EQ(e->getMessage().str().rfind("No 8x CD-RW writer available: writer 3 is out of "
                                          "service (1 failures in a row",
                                          0),
              0u)
        << e->getMessage().str();
  }
  queues.join("CD-R", 1, 6);  // the first writer alone
  EXPECT_EQ(queues.acquire(6, client), 0);
  queues.remove(6);

  health.returnToService(2);
  EXPECT_EQ(queues.getRank(4), 0) << "back in service, the waiting job gets it";
  queues.remove(4);
  // Reading a copy's master in a writer out of service is no write on it.
  health.record(2, "S", false, "write error", 2, 1);
  queues.joinDrives({2}, -7);
  EXPECT_EQ(queues.acquire(-7, client), 2);
  queues.remove(-7);
}

}  // namespace
