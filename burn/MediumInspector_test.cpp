/*
 * Runs the inspector against scripted cdrecord output and checks three things: the verdict or
 * status fields, the exact command lines issued, and the hints and sleeps the client side
 * recorded. FakeCdrecord supplies the program and its answers, and FakeClient stands in for the
 * connection handler and owns the inspector under test. Each table case builds a new pair of them,
 * so calls, counters and status do not carry over from one case to the next.
 */
#include "burn/MediumInspector.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "burn/FakeCdrecord.h"
#include "core/Exception.h"
#include "core/TestLog.h"

namespace {

using Strings = std::vector<std::string>;

// The connection side: writer 0 ("0,0,0"), source drive 1 ("0,1,0").
class FakeClient : public InspectionClient {
 public:
  // The inspector is built before the members declared after it. That works because its
  // constructor only binds the reference and stores the callbacks; sleeps is not touched until a
  // sleep is asked for. The factory keeps a reference to the fake, which must therefore outlive
  // the client.
  explicit FakeClient(const FakeCdrecord& fake)
      : inspector(
            *this,
            [&fake](int drive, MediumStatus* status) {
              // The drive number becomes the middle part of the device address, so the recorded
              // calls show which drive was meant: 0 gives dev=0,0,0 and 1 gives dev=0,1,0.
              return std::make_unique<Cdrecord>(String(fake.program()),
                                                "0," + std::to_string(drive) + ",0", status);
            },
            [this](int seconds) { sleeps.push_back(seconds); }),
        logBase(fake.dir() + "/log/child.") {}

  void sendHintLine(const std::string& text) override { hints.push_back(text); }
  // The counter doubles as a record of how many child logs were asked for.
  std::string nextChildLogName() override { return logBase + std::to_string(++logs); }
  bool rejectUnprotected() const override { return reject; }
  int writerNumber() const override { return 0; }
  int readerNumber() const override { return 1; }
  MediumStatus& mediumStatus() override { return status; }
  // With tocFails set it throws before the inspector is reached, so no -toc run is recorded and
  // the status keeps what the test put there.
  void readTOC() override {
    if (tocFails) throw new Exception("Hardware error. Try again!");
    inspector.readTOC();
  }

  MediumInspector inspector;
  std::string logBase;
  MediumStatus status;
  Strings hints;
  std::vector<int> sleeps;
  int logs = 0;
  bool reject = true;
  bool tocFails = false;
};

// No sense lines follow the all-zero CDB, so TEST UNIT READY counts as a success; noDisc still
// needs exit result 0 to report a medium.
const char* kPresent =
    "Executing 'test unit ready' command on Bus 0 Target 0, Lun 0 timeout 40s\n"
    "CDB:  00 00 00 00 00 00\n"
    "cmd finished after 0.001s timeout 40s\n"
    "Device type    : Removable CD-ROM\n";
// Code 0x3A with qualifier 0x01 leads to the one-second retry and, on the second look, to the
// eject.
const char* kClosedEmpty =
    "CDB:  00 00 00 00 00 00\n"
    "Sense Key: 0x2 Not Ready, Segment 0\n"
    "Sense Code: 0x3A Qual 0x01 (medium not present - tray closed) Fru 0x0\n"
    "cmd finished after 0.001s timeout 40s\n";
// Qualifier 0x02 misses the closed-tray condition, so the first look already decides.
const char* kOpenTray =
    "CDB:  00 00 00 00 00 00\n"
    "Sense Key: 0x2 Not Ready, Segment 0\n"
    "Sense Code: 0x3A Qual 0x02 (medium not present - tray open) Fru 0x0\n";
// Code 0x04 with qualifier 0x01 selects the two-second wait.
const char* kBecomingReady =
    "CDB:  00 00 00 00 00 00\n"
    "Sense Key: 0x2 Not Ready, Segment 0\n"
    "Sense Code: 0x04 Qual 0x01 (logical unit is in process of becoming ready) Fru 0x0\n";

TEST(MediumInspector, NoDisc) {
  const std::string inq = "dev=0,0,0 -inq -V";
  const std::string eject = "dev=0,0,0 -eject";
  struct Case {
    const char* name;
    Strings runs;  // output of the successive -inq runs; the last one repeats
    int rc;
    bool ejectWhenEmpty;
    bool expected;
    Strings calls;
    std::vector<int> sleeps;
  } cases[] = {
      {"medium present", {kPresent}, 0, true, false, {inq}, {}},
      {"present but the tool failed", {kPresent}, 1, true, true, {inq}, {}},
      {"closed empty tray is opened on the second look",
       {kClosedEmpty},
       2,
       true,
       true,
       {inq, inq, eject},
       {1}},
      {"closed empty tray without ejection", {kClosedEmpty}, 2, false, true, {inq, inq}, {1}},
      {"inserted between the looks", {kClosedEmpty, kPresent}, 0, true, false, {inq, inq}, {1}},
      {"open tray", {kOpenTray}, 2, true, true, {inq}, {}},
      {"becoming ready, then ready",
       {kBecomingReady, kBecomingReady, kPresent},
       0,
       true,
       false,
       {inq, inq, inq},
       {2, 2}},
  };
  for (const Case& c : cases) {
    FakeCdrecord fake;
    fake.answer("inq", c.runs.back(), c.rc);
    // Earlier outputs are tied to their run number, counted from 1. With three outputs, runs 1 and
    // 2 get their own and the third is the standing answer.
    for (size_t i = 0; i + 1 < c.runs.size(); ++i)
      fake.answerRun("inq", static_cast<int>(i) + 1, c.runs[i]);
    FakeClient client(fake);
    EXPECT_EQ(c.expected, client.inspector.noDisc(c.ejectWhenEmpty)) << c.name;
    EXPECT_EQ(c.calls, fake.calls()) << c.name;
    EXPECT_EQ(c.sleeps, client.sleeps) << c.name;
    EXPECT_EQ(0, client.logs) << "no child log: " << c.name;
  }

  // A drive that never becomes ready: 20 looks, then "no medium".
  FakeCdrecord fake;
  fake.answer("inq", kBecomingReady, 2);
  FakeClient client(fake);
  EXPECT_TRUE(client.inspector.noDisc(true));
  EXPECT_EQ(20u, fake.calls().size());
  // The last look is followed by a sleep too, so there are as many sleeps as looks: 20 of 2
  // seconds, recorded without waiting.
  EXPECT_EQ(std::vector<int>(20, 2), client.sleeps);
}

// Feeds one output to both variants. Empty output with exit result 255 still ends as blank,
// because only a numbered track line clears the flag.
TEST(MediumInspector, ReadTOC) {
  const char* leadOutOnly =
      "track:lout lba:         0 (        0) 00:02:00 adr: 1 control: 4 mode: -1\n";
  // msinfoFirst must end as 18000, the start of track 2: it replaces the 0 of track 1, and the
  // lead-out's 30000 does not match the numbered pattern.
  const char* twoSessions =
      "first: 1 last 2\n"
      "track:   1 lba:         0 (        0) 00:02:00 adr: 1 control: 4 mode: 1\n"
      "track:   2 lba:     18000 (    72000) 04:02:00 adr: 1 control: 4 mode: 1\n"
      "track:lout lba:     30000 (   120000) 06:42:00 adr: 1 control: 4 mode: -1\n";
  struct Case {
    const char* output;
    int rc;
    int isBlank;
    long msinfoFirst;  // of the write-protection variant
  } cases[] = {
      {"", 255, 1, -1},
      {leadOutOnly, 0, 1, -1},
      {twoSessions, 0, 0, 18000},
  };
  for (const Case& c : cases) {
    FakeCdrecord fake;
    fake.answer("toc", c.output, c.rc);
    FakeClient client(fake);
    TestLog log(5);
    client.inspector.readTOC();
    EXPECT_EQ(c.isBlank, client.status.isBlank) << c.output;
    EXPECT_EQ(1, client.logs);
    EXPECT_TRUE(log.contains("Server::readTOC() start"));
    EXPECT_TRUE(log.contains("Server::readTOC() isBlank = " + std::to_string(c.isBlank)));

    // Stale values the second run has to replace; 77 would remain in the cases without tracks if
    // the protected read did not first set -1.
    client.status.isBlank = -1;
    client.status.msinfoFirst = 77;
    client.inspector.readTOCProtected();
    EXPECT_EQ(c.isBlank, client.status.isBlank) << c.output;
    EXPECT_EQ(c.msinfoFirst, client.status.msinfoFirst) << c.output;
    EXPECT_TRUE(log.contains("ServerPro::readTOC() isBlank = "));
    EXPECT_EQ((Strings{"dev=0,0,0 -toc", "dev=0,0,0 -toc"}), fake.calls());
  }
}

TEST(MediumInspector, MultiSessionInfo) {
  struct Case {
    const char* output;
    // Not compared when hint is null, so the -1 values there are only fillers.
    long first, next;
    const char* hint;  // null: throws "invalid session offset"
  } cases[] = {
      {"0,11702\n", 0, 11702, "msinfo 0 23404"},
      {"18000,30152\n", 18000, 30152, "msinfo 36000 60304"},
      {"", 0, 0, "msinfo 0 0"},
      {"wodim: Operation not permitted. Warning: Cannot raise RLIMIT_MEMLOCK limits.\n0,11702\n", 0,
       11702, "msinfo 0 23404"},
      {"300,200\n", -1, -1, nullptr},
  };
  for (const Case& c : cases) {
    FakeCdrecord fake;
    fake.answer("msinfo", c.output);
    FakeClient client(fake);
    if (c.hint) {
      client.inspector.readMultiSessionInfo();
      EXPECT_EQ(c.first, client.status.msinfoFirst) << c.output;
      EXPECT_EQ(c.next, client.status.msinfoNext) << c.output;
      EXPECT_EQ(Strings{c.hint}, client.hints);
    } else {
      try {
        client.inspector.readMultiSessionInfo();
        FAIL() << c.output;
      } catch (Exception* e) {
        // Exceptions are thrown by pointer, so the catcher takes ownership and frees this one.
        std::unique_ptr<Exception> owned(e);
        EXPECT_STREQ("invalid session offset", e->what());
      }
      // The order of the two values is tested before the hint is sent, so a bad pair must leave no
      // hint behind.
      EXPECT_TRUE(client.hints.empty());
    }
    EXPECT_EQ(Strings{"dev=0,0,0 -msinfo"}, fake.calls());
    EXPECT_EQ(1, client.logs);
  }
}

TEST(MediumInspector, ATIPAndTrayCommands) {
  FakeCdrecord fake;
  fake.answer("atip", "ATIP info from disk:\n  Is not erasable\nManuf. index: 11\n", 0);
  fake.answer("eject", "Re-load disk and hit <CR>\n", 1);  // a parser stop is no failure here
  fake.answer("load", "", 255);
  FakeClient client(fake);
  // Starts as true, so that the parsed "Is not erasable" has to change it.
  client.status.erasable = true;
  client.inspector.readATIP();
  EXPECT_FALSE(client.status.erasable);
  EXPECT_EQ(11, client.status.manufacturerIndex);
  client.inspector.ejectWriter();
  client.inspector.ejectReader();
  // The exit result 255 of this run must go unnoticed, as trayCommand does not look at it.
  client.inspector.loadWriter();
  EXPECT_EQ((Strings{"dev=0,0,0 -atip", "dev=0,0,0 -eject", "dev=0,1,0 -eject", "dev=0,0,0 -load"}),
            fake.calls());
  EXPECT_EQ(1, client.logs) << "only the ATIP run has a child log";
}

TEST(MediumInspector, IsMediumOK) {
  const char* written =
      "track:   1 lba:         0 (        0) 00:02:00 adr: 1 control: 4 mode: 1\n";
  struct Case {
    const char* name;
    const char* toc;
    bool reject;
    bool tocFails;
    // isBlank before the call. It matters only when tocFails is set, since a completed read
    // overwrites it.
    int heldBlank;
    bool accepted;
  } cases[] = {
      {"blank", "", true, false, -1, true},
      {"written, rejected", written, true, false, -1, false},
      {"written, accepted", written, false, false, -1, true},
      {"toc failed, nothing known", "", true, true, -1, false},
      {"toc failed, blank known", "", true, true, 1, true},
      {"toc failed, unprotected accepted", "", false, true, -1, true},
  };
  for (const Case& c : cases) {
    FakeCdrecord fake;
    fake.answer("toc", c.toc);
    FakeClient client(fake);
    client.reject = c.reject;
    client.tocFails = c.tocFails;
    client.status.isBlank = c.heldBlank;
    EXPECT_EQ(c.accepted, client.inspector.isMediumOK()) << c.name;
    // After a failed read of a medium known to be blank nothing has run at all, so the list must
    // be tested for emptiness before back().
    bool ejected = !fake.calls().empty() && fake.calls().back() == "dev=0,0,0 -eject";
    EXPECT_EQ(!c.accepted, ejected) << c.name;
    EXPECT_EQ(c.accepted ? Strings{} : Strings{"not empty -> eject"}, client.hints) << c.name;
  }
}

}  // namespace
