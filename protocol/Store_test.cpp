/*
 * Exercises the spool store against real directories, files and threads. The fixture supplies the
 * spool directory, a configured store and helpers to open sessions and catch exception texts.
 * Sessions laid out before configuration are picked up by the scan that builds the store; later
 * changes go through an open session, a spool write or a removal. The checks then compare the
 * store's counters and admission queue with what is left on disk. Tests of pacing also set the
 * process-wide writer status, which they reset before they end.
 */
#include "protocol/Store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "job/WriterStatus.h"
#include "protocol/SpoolTestFixture.h"

TEST(StoreNames, SessionIdSanitizesAndCuts) {
  // An ID is cut twice: the owner to 63 characters, then the whole to 64. An owner of 70 leaves 63
  // plus the "-", which fills the ID, so nothing of the name is left; a one-letter owner leaves 64
  // - 2 = 62 characters for the name.
  struct Case {
    std::string owner, name, id;
  } cases[] = {
      {"a/b", "x-y", "a_b-x_y"},
      {"alice", "", "alice-"},
      {":unknown", "0001", ":unknown-0001"},
      {std::string(70, 'o'), "name", std::string(63, 'o') + "-"},
      {"o", std::string(100, 'n'), "o-" + std::string(62, 'n')},
      {"../..", "../etc", ".._..-.._etc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Store::sessionId(c.owner, c.name), c.id) << c.owner << " " << c.name;
    EXPECT_LE(Store::sessionId(c.owner, c.name).size(), 64u);
    EXPECT_EQ(Store::sessionId(c.owner, c.name).find('/'), std::string::npos);
  }
}

class StoreTest : public SpoolFixture {};

TEST_F(StoreTest, ConstructionReadsTheConfigurationAndCountsOnlySessions) {
  makeClosedSession(spool_ + "/bob-one", 100, 1000);
  makeClosedSession(spool_ + "/bob-two", 23, 2000);
  ::mkdir((spool_ + "/notASession").c_str(), 0700);
  spit(spool_ + "/stray.txt", "x");
  // The store counts the spool while it is built, so everything above has to be on disk by now.
  // The directory without an info file and the plain file add nothing: 100 + 23 = 123 KB in two
  // sessions.
  configure(2, 5, 1);
  EXPECT_EQ(store_->spoolDir(), spool_);  // trailing "/" removed
  EXPECT_EQ(store_->maxOpenSessions(), 2);
  EXPECT_EQ(store_->sessionsTotal(), 2);
  EXPECT_EQ(store_->sizeInKBytes(), 123);
  EXPECT_EQ(store_->maxSizeInKBytes(), 5 * 1024);
  EXPECT_EQ(store_->openSessions(), 0);
  EXPECT_EQ(store_->reservedBlocks(), 0);
  EXPECT_EQ(store_->sessionPath("bob-one"), spool_ + "/bob-one");
}

TEST_F(StoreTest, ARebuildReplacesTheStoreWhileHoldersKeepTheirs) {
  configure();
  std::shared_ptr<Store> old = Store::current();
  Store::Settings missing = old->settings();
  missing.spoolDir = root_ + "/absent";
  EXPECT_EQ(thrownMessage([&] { Store::rebuild(missing); }), "spoolDir does not exist");
  EXPECT_EQ(Store::current(), old);    // a failed rebuild keeps the store in force
  EXPECT_EQ(old->spoolDir(), spool_);  // still usable by its holder
  Store::rebuild(old->settings());
  EXPECT_TRUE(Store::current());
  // Holding `old` keeps the first store allocated, so the new one cannot get the same address and
  // comparing the pointers is meaningful.
  EXPECT_NE(Store::current(), old);
}

TEST_F(StoreTest, AdmissionWaitsWithRankHintsAndACancelledWaitLeavesTheQueue) {
  configure(1);
  // The client numbers 1, 2 and 3 are the keys under which the queue is asked for ranks below.
  FakeConnection a(1), b(2), c(3);
  auto first = open(a, "a");
  EXPECT_EQ(store_->openSessions(), 1);

  std::unique_ptr<Session> second;
  std::atomic<bool> admitted{false};
  std::thread waiter([&] {
    second = open(b, "b");
    admitted = true;
  });
  // c queues behind b and gives up.
  std::string cMessage;
  // getRank answers kCapacity for a client that is not queued, so this loop ends only once b is in
  // the queue. That fixes the order: a holds the place with rank 0, b has rank 1 and c gets rank
  // 2.
  std::thread quitter([&] {
    while (store_->queue().getRank(2) == Queue::kCapacity) std::this_thread::yield();
    // open blocks the quitter's own thread until c is admitted or cancelled, so the cancellation
    // has to come from another thread.
    std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      c.cancel = true;
    }).detach();
    cMessage = thrownMessage([&] { open(c, "c"); });
  });
  quitter.join();
  EXPECT_EQ(cMessage, "Waiting for session cancelled.");
  EXPECT_EQ(c.hints(), std::vector<std::string>{"rank 2"});
  EXPECT_EQ(store_->queue().getRank(3), Queue::kCapacity);

  // Leaves b time to be admitted wrongly: c's departure must not free a place, as a's session is
  // still open.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(admitted.load());  // still waiting
  first.reset();                  // closing the first lets b in
  waiter.join();
  ASSERT_TRUE(second);
  EXPECT_EQ(b.hints(), std::vector<std::string>{"rank 1"});
  EXPECT_EQ(store_->openSessions(), 1);
  // An admitted client stays in the queue at rank 0 for as long as its session is open; only
  // closing the session takes it out, which the size of 0 below confirms.
  EXPECT_EQ(store_->queue().getRank(2), 0);
  second.reset();
  EXPECT_EQ(store_->queue().size(), 0);
}

TEST_F(StoreTest, OpeningRulesAndTheirErrors) {
  configure(3);
  FakeConnection a(1), b(2);
  auto s = open(a, "p");
  EXPECT_EQ(thrownMessage([&] { open(b, "p"); }), "The session ID is already active.");
  // A refused open must take its client out of the queue again, or the entry would go on counting
  // against the places of later clients.
  EXPECT_EQ(store_->queue().getRank(2), Queue::kCapacity);
  EXPECT_EQ(thrownMessage([&] { store_->removeSession(s->id()); }),
            "Cannot remove an active session.");

  // Two things that occupy a session's path without being a session: a regular file, and a
  // directory that has no info file. Neither may be opened, and neither raises the session count,
  // which stays at 1 for "p".
  spit(path("plain"), "x");
  ::mkdir(path("bare").c_str(), 0700);
  EXPECT_EQ(thrownMessage([&] { open(b, "plain"); }), "Cannot get session directory.");
  EXPECT_EQ(thrownMessage([&] { open(b, "bare", false); }), "Cannot get session directory.");
  EXPECT_EQ(store_->queue().getRank(2), Queue::kCapacity);
  EXPECT_EQ(store_->sessionsTotal(), 1);

  // openSession of a missing name creates it; newSession of an existing one
  // empties it first.
  {
    auto fresh = open(b, "q", false);
    EXPECT_EQ(fresh->tracks(), 0);
    StringSource in(std::string(3000, 'x'));
    fresh->putFile(in, String("f"), 3000, 0644, 0);
  }
  EXPECT_EQ(store_->sessionsTotal(), 2);
  // The 3000 bytes round up to 3 KB. The info files of "p" and "q" are left out of the count.
  EXPECT_EQ(store_->sizeInKBytes(), 3);
  {
    // The block above has closed "q" by now; were it still open, this would fail as already
    // active. Deleting the old content takes its 3 KB off the sum, while the session count stays
    // at 2 because "q" is created anew.
    auto again = open(b, "q", true);
    EXPECT_EQ(again->files(), 0);
    EXPECT_FALSE(exists(path("q") + "/track001"));
  }
  EXPECT_EQ(store_->sessionsTotal(), 2);
  EXPECT_EQ(store_->sizeInKBytes(), 0);

  store_->removeSession(Store::sessionId("alice", "q"));
  EXPECT_FALSE(exists(path("q")));
  EXPECT_EQ(store_->sessionsTotal(), 1);
}

TEST_F(StoreTest, ListingAndInfoOfAnOwnersSessions) {
  makeClosedSession(spool_ + "/bob-one", 4, 1000);
  makeClosedSession(spool_ + "/bob-two", 5, 1000);
  // This owner begins with "bob" too, so a listing that compared the bare owner without the "-"
  // would wrongly include it.
  makeClosedSession(spool_ + "/bobby-x", 6, 1000);
  makeClosedSession(spool_ + "/a_b-c", 7, 1000);
  configure();
  auto names = store_->listSessions("bob", 100);
  std::vector<std::string> got;
  for (const String& n : names) got.push_back(n.str());
  // The listing comes in directory order, which the file system decides, so it is sorted before
  // the comparison.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(store_->listSessions("bob", 1).size(), 1u);
  EXPECT_EQ(store_->listSessions("a/b", 100).size(), 1u);  // the same sanitizing

  SessionInfo info = store_->getSessionInfo("bob", "two");
  EXPECT_EQ(info.sizeInKBytes, 5);
  EXPECT_EQ(info.files, 1);
  EXPECT_EQ(info.tracks, 1);
  SessionInfo none = store_->getSessionInfo("bob", "three");
  EXPECT_EQ(none.sizeInKBytes + none.files + none.tracks, 0);
  ::mkdir((spool_ + "/bob-bare").c_str(), 0700);
  // A missing directory yields zeros, but a directory that exists without a readable info file is
  // an error.
  EXPECT_EQ(thrownMessage([&] { store_->getSessionInfo("bob", "bare"); }),
            "internal error: Cannot read sessionInfo.");
}

TEST_F(StoreTest, AWriteCountsWhatTheFileGrewInWholeKilobytes) {
  // The count is what a walk of the spool finds: each file's size rounded
  // up to whole KB, however many pieces it came in.
  configure();
  std::string file = root_ + "/out";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string bytes(2048, 'b');
  struct Case {
    // The file grows to 1, 1024, 1025, 1025, 3073 and 4097 bytes, which is 1, 1, 2, 2, 4 and 5 KB
    // rounded up; each `kb` is the step between two of these. Rounding every call by itself would
    // give 1 for the second write instead of 0.
    long length, kb;
  } cases[] = {{1, 1}, {1023, 0}, {1, 1}, {0, 0}, {2048, 2}, {1024, 1}};
  for (const Case& c : cases) {
    long long before = store_->sizeInKBytes();
    store_->spoolWrite(bytes.data(), c.length, fd);
    EXPECT_EQ(store_->sizeInKBytes() - before, c.kb) << c.length;
  }
  ::close(fd);
  EXPECT_EQ(slurp(file).size(), 1u + 1023 + 1 + 2048 + 1024);
  EXPECT_EQ(store_->sizeInKBytes(), 5);
}

TEST_F(StoreTest, AFullSpoolDeletesTheOldestClosedSessionsAndNeverAnOpenOne) {
  time_t now = time(nullptr);
  // The times lie far apart so that the order of removal is certain. The sizes add up to 900 KB,
  // 124 KB below the limit.
  makeClosedSession(path("old"), 400, now - 3000);
  makeClosedSession(path("middle"), 400, now - 2000);
  makeClosedSession(path("recent"), 100, now - 1000);
  configure(3, 1, 1);  // 1024 KB in the spool
  FakeConnection a(1), b(2);
  auto reopened = open(b, "old", false);  // reopening makes it the most recent
  auto s = open(a, "new");
  EXPECT_EQ(store_->sizeInKBytes(), 900);

  std::string chunk(200 * 1024, 'x');
  StringSource in1(chunk);
  // Removal stops as soon as the total fits: 1100 - 400 = 700 KB is within 1024, so "recent"
  // survives this round. "old" would have been first by its original time, but it is open.
  s->putFile(in1, String("one"), static_cast<long>(chunk.size()), 0644, 0);  // 1100 KB: middle goes
  EXPECT_FALSE(exists(path("middle")));
  EXPECT_TRUE(exists(path("recent")));
  EXPECT_EQ(store_->sizeInKBytes(), 700);
  EXPECT_EQ(store_->sessionsTotal(), 3);

  StringSource in2(chunk + chunk);
  s->putFile(in2, String("two"), 2 * static_cast<long>(chunk.size()), 0644,
             0);  // 1100: recent goes
  EXPECT_FALSE(exists(path("recent")));
  EXPECT_EQ(store_->sizeInKBytes(), 1000);

  // Only open sessions are left: the write fails and they stay intact.
  StringSource in3(chunk + "NEXT\n");
  // The total would be 1000 + 200 = 1200 KB, and both remaining sessions are open.
  EXPECT_EQ(thrownMessage([&] {
              s->putFile(in3, String("three"), static_cast<long>(chunk.size()), 0644, 0);
            }),
            "out of disk space");
  // The failed upload still consumes all its announced bytes, so the connection's next command
  // line is read from its start and not from the middle of file data.
  EXPECT_EQ(in3.rest(), "NEXT\n");
  EXPECT_TRUE(exists(path("old") + "/REDodorud.info"));
  EXPECT_EQ(slurp(path("new") + "/track001/one").size(), chunk.size());
  EXPECT_EQ(slurp(path("new") + "/track001/two").size(), 2 * chunk.size());
  EXPECT_EQ(store_->openSessions(), 2);
}

TEST_F(StoreTest, ANoSpaceWriteEndsOnceNothingClosedIsLeft) {
  // /dev/full fails every write with ENOSPC however much was deleted: each
  // retry deletes one more closed session, then the write gives up.
  time_t now = time(nullptr);
  makeClosedSession(path("c1"), 1, now - 300);
  makeClosedSession(path("c2"), 1, now - 200);
  configure();
  FakeConnection a(1);
  auto s = open(a, "open");
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  std::string bytes(4096, 'f');
  // The counted size is far below the limit here, so it is the failing write itself, not the
  // accounting, that drives the deletions.
  EXPECT_EQ(thrownMessage([&] { store_->spoolWrite(bytes.data(), 4096, full); }),
            "out of disk space");
  ::close(full);
  EXPECT_FALSE(exists(path("c1")));
  EXPECT_FALSE(exists(path("c2")));
  EXPECT_TRUE(exists(path("open") + "/REDodorud.info"));
  EXPECT_EQ(store_->sessionsTotal(), 1);
}

TEST_F(StoreTest, WriteFailuresHaveTheirTexts) {
  configure();
  std::string bytes(4096, 'e');
  EXPECT_EQ(thrownMessage([&] { store_->spoolWrite(bytes.data(), 10, -1); }),
            "bad file descriptor");

  int event = ::eventfd(0, EFD_CLOEXEC);  // writes of other than 8 bytes: EINVAL
  ASSERT_GE(event, 0);
  // EINVAL has no text of its own and ends in the general message.
  EXPECT_EQ(thrownMessage([&] { store_->spoolWrite(bytes.data(), 3, event); }), "unknown error");
  ::close(event);

  // A file size limit gives EFBIG once the limit is reached.
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process when a write passes the limit; ignored, it lets the write
  // return EFBIG instead.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered. The hard limit stays, since an unprivileged process could not
  // raise it again afterwards.
  struct rlimit small = {1000, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  int fd = ::open((root_ + "/limited").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The limit applies to the whole process, so the text is kept and compared only after the old
  // limit is back. Of the 4096 bytes the first 1000 fit, and the attempt to go on is what fails.
  std::string message = thrownMessage([&] { store_->spoolWrite(bytes.data(), 4096, fd); });
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);
  ::close(fd);
  EXPECT_EQ(message, "file to big");
}

TEST_F(StoreTest, ImageFilesOnTheSpoolLowerTheLimitAndAreEmptied) {
  configure();
  Store::Settings settings = store_->settings();
  settings.imageOnTheFly = false;
  settings.maxMBytesInSpoolDir = 100;
  settings.maxMBytesPerSession = 30;
  std::string image = spool_ + "/cdimage0.iso";
  spit(image, std::string(8192, 'i'));
  // The second image lies in a directory that does not exist, so it cannot be created and the
  // whole build fails.
  settings.imageFiles = {image, root_ + "/nodir/cdimage1.iso"};
  EXPECT_EQ(thrownMessage([&] { Store::rebuild(settings); }), "can't create imageFile");
  settings.imageFiles = {image};
  Store::rebuild(settings);
  auto store = Store::current();
  // An image on the spool takes the room of one full session out of the limit: 100 - 30 = 70 MB,
  // or 71680 KB.
  EXPECT_EQ(store->maxSizeInKBytes(), (100 - 30) * 1024);
  EXPECT_TRUE(store->imageOnSpool(0));
  EXPECT_EQ(slurp(image), "");
  struct statfs fs;
  ASSERT_EQ(::statfs(spool_.c_str(), &fs), 0);
  // The size of one full session in blocks, rounded up: with 4096-byte blocks, 30 MB is 7680
  // blocks. The reserve shrinks by what the image already occupies, so one byte more than a block
  // counts as two and leaves 7678.
  long long blocks = (30LL * 1048576 - 1) / fs.f_bsize + 1;
  EXPECT_EQ(store->imageReserve(), blocks);
  spit(image, std::string(fs.f_bsize + 1, 'i'));  // two blocks in use
  EXPECT_EQ(store->imageReserve(), blocks - 2);

  settings.imageOnTheFly = true;
  spit(image, "keep");
  Store::rebuild(settings);
  EXPECT_EQ(Store::current()->maxSizeInKBytes(), 100 * 1024);
  EXPECT_EQ(Store::current()->imageReserve(), 0);
  EXPECT_EQ(slurp(image), "keep");  // untouched on the fly
}

TEST_F(StoreTest, SpoolWritesWaitForABurnWithALowBuffer) {
  configure();
  Store::Settings settings = store_->settings();
  // The number of image files is also the number of writers a spool write looks at. With an empty
  // list the write would not wait for writer 0 at all.
  settings.imageFiles = {spool_ + "/cdimage0.iso"};  // one configured writer
  Store::rebuild(settings);
  auto store = Store::current();
  resetWriterStatus();
  writerStatus[0].state = WriterStatus::kWriting;
  writerStatus[0].fifo = 50;
  int fd = ::open((root_ + "/w").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    store->spoolWrite("abc", 3, fd);
    done = true;
  });
  // The write must still be blocked after this pause; raising the fill level to 100 is what
  // releases it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  writerStatus[0].fifo = 100;
  writer.join();
  EXPECT_TRUE(done.load());
  ::close(fd);
  resetWriterStatus();
}

// Deleting a session is paced while a burn's buffer is low; the pacing must
// not hold the store's mutex, or no client could open a session meanwhile.
TEST_F(StoreTest, ADeletionPacedByABurnHoldsUpNoOtherClient) {
  configure();
  Store::Settings settings = store_->settings();
  settings.imageFiles = {spool_ + "/cdimage0.iso"};  // one configured writer
  Store::rebuild(settings);
  auto store = Store::current();
  std::string old = path("old");
  makeClosedSession(old, 1, 1000);
  for (const char* name : {"a", "b", "c"}) spit(old + "/" + name, "x");
  resetWriterStatus();
  writerStatus[0].state = WriterStatus::kWriting;
  writerStatus[0].fifo = 50;
  // The removal first renames the session out of its place under the mutex, then deletes the tree
  // without it. With the buffer at 50 the second part stalls, so this thread stays busy until the
  // level is raised.
  std::thread remover([&] { store->removeSession(Store::sessionId("alice", "old")); });
  // The session leaves its place at once; give an older build the time to
  // take the mutex before the second client comes.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (exists(old) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::atomic<bool> opened{false};
  std::thread opener([&] {
    FakeConnection c(2);
    auto s = store->createSession(c, "alice", "new", true);
    opened = true;
  });
  // The wait is bounded so that a store which blocks the opener fails the test instead of hanging
  // it.
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!opened && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Taken before the buffer is reported full, because after that the opener would get in even if
  // the deletion had been holding the mutex.
  bool openedWhileBurning = opened.load();
  writerStatus[0].fifo = 100;  // the burn's buffer is full again: the deletion ends
  remover.join();
  opener.join();
  resetWriterStatus();
  EXPECT_TRUE(openedWhileBurning);
  EXPECT_FALSE(exists(old));
  std::vector<std::string> entries;
  for (auto& e : std::filesystem::directory_iterator(spool_))
    entries.push_back(e.path().filename());
  std::sort(entries.begin(), entries.end());
  // Looking at the whole directory also catches a renamed tree left under its temporary name,
  // which a check of the old path would miss.
  EXPECT_EQ(entries, (std::vector<std::string>{"alice-new"}));  // nothing moved is left
  EXPECT_EQ(store->sessionsTotal(), 1);
}

TEST_F(StoreTest, RemoveSessionsDeletesASessionWhenItCloses) {
  configure(3, 4000, 800, "removeSessions=true\n");
  ASSERT_TRUE(store_->settings().removeSessions);
  FakeConnection a(1);
  {
    auto s = open(a, "gone");
    StringSource in("data");
    s->putFile(in, String("f"), 4, 0644, 0);
  }
  // Leaving the block destroyed the session, and that close alone deleted its directory and took
  // it out of both counters; removeSession was not called.
  EXPECT_FALSE(exists(path("gone")));
  EXPECT_EQ(store_->sessionsTotal(), 0);
  EXPECT_EQ(store_->sizeInKBytes(), 0);
}
