#include "protocol/ActivityLog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/TempDir.h"

namespace {

namespace fs = std::filesystem;

// 21 December 2026, 23:59:00 local time with TZ=UTC0.
constexpr time_t kLate = 1797897540;

class ActivityLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    // Makes the C library take up the new TZ value; localtime_r need not do so by itself.
    tzset();
    dir = temp_.path();
    // The callbacks capture the fixture and not the values, so logDir may be assigned after the
    // log is built.
    log = std::make_unique<ActivityLog>([this] { return logDir; }, [this] { return address; });
    logDir = dir;
  }
  void TearDown() override { log.reset(); }
  std::string read(const std::string& name) {
    std::ifstream in(dir + "/" + name);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // A fake mail program that keeps its arguments and text.
  void fakeMail() {
    // The script writes its arguments to one file and its standard input to another. Whether
    // mail.args exists therefore tells if the program was run at all.
    std::string program = dir + "/mail";
    std::ofstream(program) << "#!/bin/sh\necho \"$@\" > " << dir << "/mail.args\ncat > " << dir
                           << "/mail.body\n";
    chmod(program.c_str(), 0755);
    log->setMailProgram(program);
  }
  // With kLate at 23:59:00, the connection starts at 22:59:00, the session at 23:49:00, the job at
  // 23:58:00 and the burn at 23:58:30. That makes 9 minutes of preparation. The medium holds 1500
  // - 500 = 1000 written blocks, or 2000 KB.
  ActivityLog::Job job() {
    ActivityLog::Job j;
    j.connectionStart = kLate - 3600;
    j.sessionTime = kLate - 600;
    j.jobStart = kLate - 60;
    j.burnStart = kLate - 30;
    j.loginName = "alice";
    j.localUser = "al";
    j.peer = "127.0.0.1";
    j.medium.blocksCurrent = 1500;
    j.medium.blocksRemaining = 500;
    return j;
  }

  TempDir temp_{"redodorud-activity"};
  std::string dir, logDir, address;
  std::unique_ptr<ActivityLog> log;
};

TEST(ActivityLogFormat, Durations) {
  struct Case {
    // The remainder of a negative number is negative in C++, so a day is added back: -86401 leaves
    // -1, which becomes 86399, or 23:59:59. 360000 seconds are four days and four hours, and only
    // the hours are shown.
    long long seconds;
    const char* text;
  } cases[] = {{0, "00:00:00"},      {3723, "01:02:03"},  {25 * 3600, "01:00:00"},
               {-1, "23:59:59"},     {86399, "23:59:59"}, {86400, "00:00:00"},
               {-86401, "23:59:59"}, {360000, "04:00:00"}};
  for (const Case& c : cases) EXPECT_EQ(ActivityLog::durationText(c.seconds), c.text) << c.seconds;
}

TEST(ActivityLogFormat, SizeInKB) {
  struct Case {
    long current, remaining;
    int sectorSize;
    long long kb;
  } cases[] = {{1500, 500, 2048, 2000},    {1000, 0, 2048, 2000}, {500, 500, 2048, 0},
               {400, 500, 2048, 0},        {1001, 0, 2048, 2002}, {1000, 0, 2352, 2000},
               {3000000, 0, 2048, 6000000}};
  for (const Case& c : cases) {
    ActivityLog::Medium m;
    m.blocksCurrent = c.current;
    m.blocksRemaining = c.remaining;
    m.sectorSize = c.sectorSize;
    EXPECT_EQ(ActivityLog::sizeKB(m), c.kb) << c.current << " " << c.remaining;
  }
}

TEST(ActivityLogFormat, ConnectsLine) {
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(ActivityLog::connectsLine(kLate, "bob", kLate + 3723, 4096),
            "20261221 23:59:00 bob                  01:02:03       4096\n");
  // A name of 25 characters is written whole; a connection of 25 hours is 01:00:00.
  EXPECT_EQ(ActivityLog::connectsLine(kLate, "abcdefghijklmnopqrstuvwxy", kLate + 25 * 3600, 0),
            "20261221 23:59:00 abcdefghijklmnopqrstuvwxy 01:00:00          0\n");
  // Ten columns are a minimum: an 11-digit count widens the field and is not cut. The value also
  // exceeds 32 bits.
  EXPECT_EQ(ActivityLog::connectsLine(kLate, "x", kLate, 12345678901LL),
            "20261221 23:59:00 x                    00:00:00 12345678901\n");
}

// The login comes from the client ("user sys 0 a%0A..."): a blank or line
// feed in it must not shift the fields the status page reads back, nor add
// a line of the client's making to the sessions log.
TEST(ActivityLogFormat, LoginStaysOneWord) {
  setenv("TZ", "UTC0", 1);
  tzset();
  // After its line feed the name imitates a complete sessions line, with a size and a result of
  // its own.
  const std::string forged = "x\n20990101 00:00:00 y 00:00:00 00:00:00 99999999999 S OK";
  EXPECT_EQ(ActivityLog::connectsLine(kLate, "a b\tc", kLate, 1),
            "20261221 23:59:00 a_b_c                00:00:00          1\n");
  std::string connects = ActivityLog::connectsLine(kLate, forged, kLate, 1);
  EXPECT_EQ(std::count(connects.begin(), connects.end(), '\n'), 1) << connects;
  ActivityLog::Job j;
  // Equal times make both durations zero, so the end of the line can be compared exactly.
  j.connectionStart = j.sessionTime = j.jobStart = j.burnStart = kLate;
  j.loginName = forged;
  std::string line = ActivityLog::sessionsLine(j, kLate, "S", "Invalid_medium!");
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  EXPECT_EQ(line.rfind("20261221 23:59:00 x_20990101_00:00:00_y_", 0), 0u) << line;
  EXPECT_TRUE(line.ends_with(" 00:00:00 00:00:00 0 S Invalid_medium!\n")) << line;
}

TEST_F(ActivityLogTest, SessionsAndCDinfosLines) {
  std::vector<std::string> sunk;
  log->setSessionSink([&](const std::string& date, const std::string& time, const std::string& user,
                          long long kb, const std::string& result) {
    sunk.push_back(date + "|" + time + "|" + user + "|" + std::to_string(kb) + "|" + result);
  });
  ActivityLog::Job ok = job();
  ok.medium.erasable = true;
  ok.medium.blocksTotal = 359849;
  ok.medium.manufacturerIndex = 25;
  ok.medium.speed = 4;
  log->logSession(ok, "S", "OK");
  ActivityLog::Job failed = job();
  failed.medium.blocksCurrent = 0;
  log->logSession(failed, "I", "Invalid medium!");

  std::string sessions = read("sessions");
  std::istringstream lines(sessions);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  // Start, login padded to 20, preparation 9 minutes, burn time (now minus
  // the burn start: the test's times lie in the past, so only its form is
  // fixed), size in bytes, kind, result.
  EXPECT_EQ(first.substr(0, 48), "20261221 22:59:00 alice                00:09:00 ") << first;
  EXPECT_EQ(first.substr(56), " 2048000 S OK") << first;
  EXPECT_EQ(second.substr(56), " 0 I Invalid_medium!") << second;
  EXPECT_EQ(read("CDinfos"),
            "25     -1   -1        unknown RW 359849   1500    500  4 OK\n"
            "-2     -1   -1        unknown  R      0      0    500  1 Invalid_medium!\n");
  ASSERT_EQ(sunk.size(), 2u);
  // The account (not the client's local user) and the peer; the time
  // without padding.
  EXPECT_EQ(sunk[0].substr(8), "|" + sunk[0].substr(9, 8) + "|alice@127.0.0.1|2000|OK");
  EXPECT_EQ(sunk[0][11], ':') << sunk[0];
  EXPECT_EQ(sunk[1].substr(sunk[1].rfind("|alice")), "|alice@127.0.0.1|0|Invalid medium!");
}

TEST_F(ActivityLogTest, JobsAcrossMidnightAndUnsetTimes) {
  ActivityLog::Job j = job();
  // Prepared from 23:50 to 00:10 the next day: twenty minutes, not minus
  // a day.
  j.sessionTime = kLate - 540;
  // 23:59 plus 660 seconds is 00:10 on the next day.
  j.jobStart = kLate + 660;
  // Two days and 65 seconds after the burn start: the whole days drop out and 00:01:05 remains.
  std::string line = ActivityLog::sessionsLine(j, j.burnStart + 2 * 86400 + 65, "C", "OK");
  EXPECT_EQ(line, "20261221 22:59:00 alice                00:20:00 00:01:05 2048000 C OK\n");
  // A copy job sets no session or job time: they count as the connection's start.
  j.sessionTime = j.jobStart = 0;
  j.burnStart = j.connectionStart + 5;
  line = ActivityLog::sessionsLine(j, j.connectionStart + 10, "C", "OK");
  EXPECT_EQ(line, "20261221 22:59:00 alice                00:00:00 00:00:05 2048000 C OK\n");
}

TEST_F(ActivityLogTest, MailOnFailureOnly) {
  fakeMail();
  address = "admin@example.org";
  log->logSession(job(), "S", "OK");
  EXPECT_FALSE(fs::exists(dir + "/mail.args"));
  // A line beginning with "~!" is a command escape to mail, so the line feed before it must not
  // reach the text.
  log->logSession(job(), "C", "Write data failed.\n~! touch " + dir + "/escaped");
  // The "--" ends the options, so what follows can only be an address.
  EXPECT_EQ(read("mail.args"), "-s CD-Writer-Error -- admin@example.org\n");
  // The result unchanged, blanks kept; one line, so no mail escape can start.
  EXPECT_EQ(read("mail.body"),
            "20261221 22:59:00 alice C Write data failed. ~! touch " + dir + "/escaped\n");
  EXPECT_FALSE(fs::exists(dir + "/escaped"));
  // The sessions line stays one line.
  std::string sessions = read("sessions");
  EXPECT_EQ(std::count(sessions.begin(), sessions.end(), '\n'), 2) << sessions;
  EXPECT_NE(sessions.find(" C Write_data_failed._~!_touch_"), std::string::npos) << sessions;
  // Removed so that its existence again speaks only for the next call.
  fs::remove(dir + "/mail.args");
  address.clear();
  log->logSession(job(), "C", "failed");
  EXPECT_FALSE(fs::exists(dir + "/mail.args"));
}

// A mail program that hangs holds up no other job's records: the lines of
// a job that ends meanwhile are written while the notice still waits.
TEST_F(ActivityLogTest, AHungMailProgramHoldsUpNoOtherRecord) {
  std::string program = dir + "/mail";
  std::ofstream(program) << "#!/bin/sh\ncat >/dev/null\n: > " << dir
                         << "/mail.started\nwhile [ ! -e " << dir
                         << "/mail.release ]; do sleep 0.05; done\n";
  chmod(program.c_str(), 0755);
  log->setMailProgram(program);
  address = "admin@example.org";
  std::thread failed([&] { log->logSession(job(), "S", "Write data failed."); });
  for (int i = 0; i < 2000 && !fs::exists(dir + "/mail.started"); ++i) usleep(5000);
  ASSERT_TRUE(fs::exists(dir + "/mail.started"));
  auto other = std::async(std::launch::async, [&] { log->logSession(job(), "S", "OK"); });
  // Generous, and only to end the test on the old behaviour: the record is
  // expected at once.
  bool written = other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  std::ofstream(dir + "/mail.release") << "";
  failed.join();
  other.wait();
  EXPECT_TRUE(written) << "the other job's record waited for the mail program";
  std::string sessions = read("sessions");
  EXPECT_EQ(std::count(sessions.begin(), sessions.end(), '\n'), 2) << sessions;
}

// An address that mail would take for an option sends nothing; the failure
// is still logged.
TEST_F(ActivityLogTest, AnAddressBeginningWithADashSendsNoMail) {
  fakeMail();
  for (const char* hostile : {"-v", "-f/var/mail/root", "-I", "--", "-rroot@localhost"}) {
    address = hostile;
    log->logSession(job(), "S", "failed");
    EXPECT_FALSE(fs::exists(dir + "/mail.args")) << hostile;
  }
  std::string sessions = read("sessions");
  // One line for each of the five addresses: the refused notice does not stop the record.
  EXPECT_EQ(std::count(sessions.begin(), sessions.end(), '\n'), 5) << sessions;
  // A refusal leaves nothing behind; the same log sends again once the address is usable.
  address = "admin@example.org";
  log->logSession(job(), "S", "failed");
  EXPECT_EQ(read("mail.args"), "-s CD-Writer-Error -- admin@example.org\n");
}

TEST_F(ActivityLogTest, UnwritableDirectorySkipsEverything) {
  fakeMail();
  address = "admin@example.org";
  int sunk = 0;
  log->setSessionSink([&](auto&&...) { ++sunk; });
  // Appending creates a missing file but not a missing directory, so no file can be opened here.
  logDir = dir + "/missing";
  log->logSession(job(), "S", "failed");
  log->logConnection(kLate, "bob", 1);
  // logSession returns as soon as the sessions line cannot be appended, before the notice, the
  // sink and the CDinfos line.
  EXPECT_EQ(sunk, 0);
  EXPECT_FALSE(fs::exists(dir + "/mail.args"));
  EXPECT_FALSE(fs::exists(logDir));
  // Only the sessions file is missing: no CDinfos line either.
  logDir = dir;
  fs::create_directory(dir + "/sessions");  // a directory cannot be appended to
  log->logSession(job(), "S", "OK");
  EXPECT_EQ(sunk, 0);
  EXPECT_FALSE(fs::exists(dir + "/CDinfos"));
}

TEST_F(ActivityLogTest, ConcurrentLinesStayWhole) {
  // Eight threads write 50 entries each, so every file must end with 400 lines.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        log->logConnection(kLate, "user" + std::to_string(t), i);
        log->logSession(job(), "S", "OK");
      }
    });
  // All writers must have ended before the files are read and counted.
  for (auto& thread : threads) thread.join();
  for (const char* name : {"connects", "sessions", "CDinfos"}) {
    std::istringstream lines(read(name));
    std::string line;
    int count = 0;
    size_t length = 0;
    while (std::getline(lines, line)) {
      ++count;
      // The first line sets the length. All jobs are alike and the burn time is always 8
      // characters, so a line of another length was torn or mixed with another.
      if (length == 0) length = line.size();
      if (std::string(name) != "connects") {
        EXPECT_EQ(line.size(), length) << line;
      }
    }
    EXPECT_EQ(count, 400) << name;
  }
}

}  // namespace
