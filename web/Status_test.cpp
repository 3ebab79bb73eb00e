/*
 * Checks the HTML tables and the JSON that a Status builds for the status page. Each test calls
 * configure() before it makes a Status, feeds it, renders to a string and compares fragments of
 * it. Session data comes in through addSession() or from log files, while connections, store
 * counters and writer states come from hooks installed in StatusSources. Config, those hooks and
 * WriterHealth are shared by the whole process; the fixture empties the hooks around each test,
 * and configure() builds a new Config. The expected texts still hold their <i18n> marks, since
 * translation is not part of what is tested.
 */
#include "web/Status.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>

#include "config/Writer.h"
#include "job/WriterHealth.h"
#include "web/WebTestFixture.h"

namespace {

class StatusTest : public WebFixture {
 protected:
  // The session numbers of the sessions table's rows, top to bottom.
  static std::vector<int> numbers(const std::string& table) {
    std::vector<int> out;
    // Matches only a cell that directly follows a bare "<tr>" and holds nothing but digits. The
    // header row is passed over because its "<tr" carries a bgcolor, and so are the later cells of
    // a row.
    std::regex first("<tr><td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">(\\d+)</td>");
    for (auto it = std::sregex_iterator(table.begin(), table.end(), first);
         it != std::sregex_iterator(); ++it)
      out.push_back(std::stoi((*it)[1]));
    return out;
  }
  // The user name carries the number, so a test can tell whose row it sees. The default of 2048 KB
  // is 2 MB, and the default result counts as a success.
  static void add(Status& status, int n, const char* result = "OK", long long kb = 2048) {
    status.addSession(String("20240101"), String("12:00:00"), String("user" + std::to_string(n)),
                      kb, String(result));
  }
};

TEST_F(StatusTest, SessionsTableShowsTheLastTenNewestFirst) {
  configure();
  Status status;
  std::string empty = status.sessionsTable().str();
  // The header row is there even with no session, so an empty table is still a valid one.
  EXPECT_EQ(empty,
            "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">\n<th><i18n>No</i18n></th>"
            "<th><i18n>Date</i18n></th><th><i18n>Time</i18n></th><th><i18n>User</i18n></th>"
            "<th><i18n>Size</i18n></th><th><i18n>Result</i18n></th></tr>\n");
  for (int i = 1; i <= 3; ++i) add(status, i);
  EXPECT_EQ(numbers(status.sessionsTable().str()), (std::vector<int>{3, 2, 1}));
  for (int i = 4; i <= 12; ++i) add(status, i);
  // After 12 sessions the rows run from 12 down to 3: the two oldest have dropped out, but the
  // rows that stay keep their numbers.
  EXPECT_EQ(numbers(status.sessionsTable().str()),
            (std::vector<int>{12, 11, 10, 9, 8, 7, 6, 5, 4, 3}));
  // The session number counts what was added, not the ten rows that are kept.
  EXPECT_EQ(status.sessionNumber(), 12);
}

TEST_F(StatusTest, RowCellsSizesAndEscaping) {
  configure();
  Status status;
  // The two sizes sit on either side of the switch of unit: 1024 KB is still shown in KB, while
  // 1025 KB becomes 1 MB, truncated.
  status.addSession(String("20240101"), String("12:00:00"), String("<b>eve</b>@10.0.0.1"), 1024,
                    String("OK"));
  status.addSession(String("20240101"), String("12:00:01"), String("bob@10.0.0.2"), 1025,
                    String("OK"));
  std::string table = status.sessionsTable().str();
  const std::string colour = Status::kCellColour;
  // The whole row is compared, so the order of the cells, their alignment and the row's end are
  // fixed too. The "@" between user and address comes out as &#64;.
  EXPECT_TRUE(has(table, "<tr>" + std::string(Status::kCellStart) + "2</td>" + Status::kCellStart +
                             "<date>20240101</date></td>" + Status::kCellStart + "12:00:01</td>" +
                             "<td align=\"center\" bgcolor=" + colour + ">bob&#64;10.0.0.2</td>" +
                             "<td align=\"right\" bgcolor=" + colour +
                             " nowrap=\"nowrap\">1 MB</td>" + Status::kCellStart +
                             "OK</td></tr>\n"))
      << table;
  EXPECT_TRUE(has(table, ">1024 KB</td>"));
  EXPECT_TRUE(has(table, ">&lt;b&gt;eve&lt;/b&gt;&#64;10.0.0.1</td>"));
}

// User text is filled in before the page's placeholders are replaced: an
// "@" in it must not spell one ("@CONFIGDIR@/" became the configuration
// directory's path on the status page). A date that is no sessions-log
// date is shown as it is.
TEST_F(StatusTest, UserTextCannotSpellAPlaceholder) {
  configure();
  Status status;
  status.addSession(String("2024-1-1"), String("12:00:00"), String("@CONFIGDIR@/x@10.0.0.1"), 1,
                    String("@VERSION@ OK"));
  std::string table = status.sessionsTable().str();
  // Covers the result column as well, as "@VERSION@ OK" was passed there; one raw "@" anywhere in
  // the table fails the test.
  EXPECT_FALSE(has(table, "@")) << table;
  EXPECT_TRUE(has(table, ">&#64;CONFIGDIR&#64;/x&#64;10.0.0.1</td>")) << table;
  // A job without a login is anonymous, at its address.
  status.addSession(String("20240101"), String("12:00:00"), String("unknown@10.0.0.3"), 1,
                    String("OK"));
  // Rendered anew, because the string in table was made before this session was added. Only the
  // user name is replaced; the address stays.
  EXPECT_TRUE(has(status.sessionsTable().str(), "><i18n>anonymous</i18n>&#64;10.0.0.3</td>"));
  EXPECT_TRUE(has(table, ">2024-1-1</td>")) << table;
}

TEST_F(StatusTest, AnonymousWhenUsersAreHidden) {
  configure("showUsers=off\n");
  Status status;
  add(status, 1);
  std::string table = status.sessionsTable().str();
  // With showUsers=off the whole cell is the anonymous mark: no "@" and no address follow it.
  EXPECT_TRUE(has(table, "><i18n>anonymous</i18n></td>"));
  EXPECT_FALSE(has(table, "user1"));
}

TEST_F(StatusTest, FailedSessionsAreListedButNotCounted) {
  configure();
  Status status;
  add(status, 1, "OK", 3 * 1024 * 1024);
  add(status, 2, "Invalid medium!", 5 * 1024 * 1024);
  // "OK" inside a longer result is enough to count as a success, which is why two of the three
  // sessions count below. The failed one in between still takes a number.
  add(status, 3, "burn OK after retry", 1024 * 1024 + 1023);
  EXPECT_EQ(status.sessionNumber(), 3);
  EXPECT_EQ(status.successfulSince(), 2);
  EXPECT_EQ(status.mBytesSince(), 4 * 1024);  // 3072 MB + 1024 MB (1023 KB truncated)
  std::string stats = status.statisticsTable().str();
  const std::string td = Status::kCellStart;
  // Both value columns agree because no log was read: the total is what came before the start (0)
  // plus what came since (2 sessions, 4096 MB, shown as 4.0 GB).
  EXPECT_EQ(stats, "<tr>" + td + "<i18n>Sessions</i18n></td>" + td + "2</td>" + td +
                       "2</td></tr>\n" + "<tr>" + td + "<i18n>Written</i18n></td>" + td +
                       "4<i18n>decimalPoint</i18n>0 <i18n>GB</i18n></td>" + td +
                       "4<i18n>decimalPoint</i18n>0 <i18n>GB</i18n></td></tr>\n");
}

// Below a GB the totals are in MB ("GB written 0" after 52 MB); above, a
// tenth of a GB, truncated.
TEST_F(StatusTest, AmountsOfData) {
  // The tenth is cut off, not rounded: 1945 MB leaves 921 MB above 1 GB, and 921 * 10 / 1024 is
  // 8.99, so 1.8 is shown. The decimal point is a mark of its own, since it depends on the
  // language.
  const std::pair<long long, const char*> cases[] = {
      {0, "0 <i18n>MB</i18n>"},
      {52, "52 <i18n>MB</i18n>"},
      {1023, "1023 <i18n>MB</i18n>"},
      {1024, "1<i18n>decimalPoint</i18n>0 <i18n>GB</i18n>"},
      {1945, "1<i18n>decimalPoint</i18n>8 <i18n>GB</i18n>"},
      {2047, "1<i18n>decimalPoint</i18n>9 <i18n>GB</i18n>"},
      {10LL * 1024 * 1024, "10240<i18n>decimalPoint</i18n>0 <i18n>GB</i18n>"},
  };
  for (const auto& [mb, text] : cases) EXPECT_EQ(Status::amountOfData(mb), text) << mb;
  configure();
  Status status;
  add(status, 1, "OK", 52 * 1024);
  EXPECT_TRUE(has(status.statisticsTable().str(), ">52 <i18n>MB</i18n></td>"));
}

TEST_F(StatusTest, SessionsLogBecomesTheTotalsBeforeStart) {
  configure();
  // The size in this file is in bytes, unlike the KB that addSession() takes. Three lines are
  // usable; the one without a size, the one with "12x" and the empty one are skipped and take no
  // number.
  write("log/sessions",
        "20240101 10:00:00 alice                00:01:00 00:05:00 2048000 S OK\n"
        "20240101 11:00:00 bob                  00:01:00 00:05:00 1073741824 I OK\n"
        "20240102 09:00:00 carol                00:00:10 00:00:30 4096 C Invalid_medium!\n"
        "broken line without a size\n"
        "20240103 09:00:00 dave 00:00:10 00:00:30 12x S OK\n"
        "\n");
  Status status;
  status.readSessionsLog(dir_ + "/log/sessions");
  EXPECT_EQ(status.sessionNumber(), 3);
  EXPECT_EQ(status.successfulBefore(), 2);
  EXPECT_EQ(status.mBytesBefore(), 1 + 1024);  // 2000 KB -> 1 MB, 1 GB -> 1024 MB
  EXPECT_EQ(status.successfulSince(), 0);
  add(status, 4, "OK", 1024 * 1024);
  EXPECT_EQ(status.successfulSince(), 1);
  std::string stats = status.statisticsTable().str();
  // Since the start there is 1 success, and in total 3: two from the log and the one just added.
  EXPECT_TRUE(has(stats, "1</td>" + std::string(Status::kCellStart) + "3</td></tr>\n<tr>"))
      << stats;
  std::string table = status.sessionsTable().str();
  // Rows from the log and rows added later share one table and one numbering, with the failed
  // session listed too.
  EXPECT_EQ(numbers(table), (std::vector<int>{4, 3, 2, 1}));
  EXPECT_TRUE(has(table, ">1 MB</td>"));  // 2000 KB
  EXPECT_TRUE(has(table, ">4 KB</td>" + std::string(Status::kCellStart) + "Invalid_medium!</td>"));

  // A log that does not exist is no error: the Status simply starts from zero.
  Status none;
  none.readSessionsLog(dir_ + "/log/missing");
  EXPECT_EQ(none.sessionNumber(), 0);
}

// The totals outlive the sessions file: once it is rotated away, the next
// start still counts what was written before, and numbers the rows on.
TEST_F(StatusTest, TheTotalsFileOutlivesARotatedSessionsLog) {
  configure();
  const std::string line =
      "20240101 10:00:00 alice                00:01:00 00:05:00 2097152 S OK\n";
  write("log/sessions", line + line);
  {
    // The scope ends this Status before the log is moved, as a daemon would stop before the next
    // one starts. It leaves 3 successes and 4 numbered sessions behind: two from the log, one good
    // and one failed.
    Status first;
    first.readLogDirectory(dir_ + "/log");
    EXPECT_EQ(first.successfulBefore(), 2);
    add(first, 3, "OK", 3 * 1024);
    add(first, 4, "failed", 0);
  }
  // logrotate moved the file away; one line was written after it.
  std::rename((dir_ + "/log/sessions").c_str(), (dir_ + "/log/sessions.1").c_str());
  write("log/sessions", line);
  Status second;
  second.readLogDirectory(dir_ + "/log");
  EXPECT_EQ(second.successfulBefore(), 3)
      << "the totals file counts, the line is not counted twice";
  // 7 MB: two log lines of 2097152 bytes (2 MB each) and the 3 MB added. Counting the line now in
  // the log again would give 9.
  EXPECT_EQ(second.mBytesBefore(), 2 + 2 + 3);
  EXPECT_EQ(second.sessionNumber(), 4);
  // The only row left takes the last number, 4, so rows are numbered back from the total and not
  // up from 1.
  EXPECT_EQ(numbers(second.sessionsTable().str()), (std::vector<int>{4}));

  // Without a totals file (an installation before it), the sessions file
  // is the record, as it always was.
  std::remove((dir_ + "/log/totals").c_str());
  Status third;
  third.readLogDirectory(dir_ + "/log");
  // With the totals gone only the single line in the sessions file is left to count.
  EXPECT_EQ(third.successfulBefore(), 1);
}

TEST_F(StatusTest, ConnectionsAndStoreFromTheSources) {
  configure("maxOpenConnections=7\nmaxOpenSessions=2\nmaxMBytesPerSession=650\n");
  Status status;
  const std::string td = Status::kCellStart;
  // No store yet: question marks.
  EXPECT_EQ(status.connectionsTable().str(), "<tr>\n" + td + "<i18n>Connections</i18n></td>" + td +
                                                 "0</td>" + td + "7</td></tr><tr>\n" + td +
                                                 "<i18n>Projects</i18n></td>" + td + "?</td>" + td +
                                                 "2</td></tr>\n");
  EXPECT_EQ(status.storeTable().str(),
            "<tr>" + td + "? <i18n>projects</i18n></td>" + td +
                "650 <i18n>MB</i18n> <i18n>per project</i18n></td></tr><tr>" + td +
                "? <i18n>MB</i18n></td>" + td + "? <i18n>MB</i18n></td></tr>\n");

  StatusSources sources;
  sources.connectionCount = [] { return 3; };
  sources.store = [] {
    // In the order of the fields: 1 open session, 5 in the spool directory, then size and maximum
    // in KB. The 5 KB above 300 MB show that the size is truncated.
    return std::optional<StatusSources::StoreCounters>({1, 5, 300 * 1024 + 5, 4000 * 1024});
  };
  StatusSources::install(sources);
  std::string connections = status.connectionsTable().str();
  EXPECT_TRUE(has(connections, td + "3</td>" + td + "7</td>"));
  EXPECT_TRUE(has(connections, td + "1</td>" + td + "2</td>"));
  std::string store = status.storeTable().str();
  EXPECT_TRUE(has(store, td + "5 <i18n>projects</i18n></td>"));
  sources.store = [] {
    return std::optional<StatusSources::StoreCounters>({1, 1, 300 * 1024 + 5, 4000 * 1024});
  };
  // Changing the local sources has no effect on the installed hooks, so they are installed again.
  // The count of 1 then asks for the singular "project".
  StatusSources::install(sources);
  EXPECT_TRUE(has(status.storeTable().str(), td + "1 <i18n>project</i18n></td>"));
  EXPECT_TRUE(has(store, td + "300 <i18n>MB</i18n></td>" + td + "4000 <i18n>MB</i18n></td>"));
}

TEST_F(StatusTest, WritersTableByState) {
  configure();
  std::vector<Writer> writers(4);
  for (int i = 0; i < 4; ++i) {
    writers[i].name = "device.W-" + std::to_string(i);
    writers[i].description = "ACME Burner " + std::to_string(i);
    writers[i].types = "CD-R, CD-RW";
  }
  Config::get().setWriters(writers, false, 8);
  // 3725 seconds are 3600 + 2 * 60 + 5, hence 01:02:05.
  long long deadline = static_cast<long long>(time(nullptr)) + 3725;  // 1:02:05 from now
  StatusSources sources;
  // Index 0 matches no case and returns the defaults, which is a free writer. State 1 shows as
  // reserved and state 4 as writing.
  sources.writer = [deadline](int index) {
    StatusSources::WriterState s;
    if (index == 1) s = {1, 0, deadline, "alice", "10.0.0.9"};
    if (index == 2) s = {4, 42, 0, "", ""};
    if (index == 3) s = {1, 0, 1, "bob", "10.0.0.8"};  // deadline passed
    return s;
  };
  StatusSources::install(sources);
  Status status;
  std::string table = status.writersTable().str();
  const std::string td = Status::kCellStart;
  // Hook indexes start at 0 but the table numbers writers from 1. The last cell has nothing to
  // show for a free writer and is filled with a blank.
  EXPECT_TRUE(has(table, "<tr>" + td + "1</td>" + td + "ACME Burner 0</td>" + td +
                             "CD-R, CD-RW</td>" + td + "<i18n>free</i18n></td>" + td +
                             "&nbsp;</td></tr>"))
      << table;
  const std::string reserved = "<i18n>reserved</i18n> <i18n>by</i18n> alice&#64;10.0.0.9</td>" + td;
  // The remaining time is worked out on rendering, so a second may have gone by since the deadline
  // was set; both values are accepted.
  EXPECT_TRUE(has(table, reserved + "01:02:05</td>") || has(table, reserved + "01:02:04</td>"))
      << table;
  EXPECT_TRUE(has(table, "<i18n>writing</i18n> (cdrecord)</td>" + td + "&nbsp;42%</td>"));
  // A deadline in the past shows as zero time left, not as a negative one.
  EXPECT_TRUE(has(table, "bob&#64;10.0.0.8</td>" + td + "00:00:00</td>"));

  configure("showUsers=off\n");
  // configure() has built a new Config, so the writers must be set again. The installed hooks are
  // not touched by it and still report alice, whose name must now stay hidden.
  Config::get().setWriters(writers, false, 8);
  std::string hidden = status.writersTable().str();
  EXPECT_TRUE(has(hidden, "<i18n>reserved</i18n></td>"));
  EXPECT_FALSE(has(hidden, "alice"));
}

// A writer out of service shows as such with its reason (escaped) and its
// counts, on the page and in the JSON; a writer in service shows its counts.
TEST_F(StatusTest, AWriterOutOfServiceShowsWhyAndItsCounts) {
  configure();
  std::filesystem::create_directories(dir_ + "/log");
  std::vector<Writer> writers(2);
  writers[0].description = "A";
  writers[1].description = "B";
  Config::get().setWriters(writers, false, 8);
  // A single failure is enough here to put writer 0 out of service. The "<b>" in its message shows
  // whether the reason is escaped on the page.
  WriterHealth::instance().record(0, "S", false, "write error <b>", 10, 1);
  WriterHealth::instance().record(1, "S", true, "OK", 11, 1);
  Status status;
  std::string table = status.writersTable().str();
  EXPECT_TRUE(has(table,
                  "<b><i18n>out of service</i18n></b></font>: 1 failures in a row, the last a "
                  "medium error: write error &lt;b&gt;"))
      << table;
  EXPECT_TRUE(has(table,
                  "<i18n>discs written</i18n> 0, <i18n>failures</i18n> 1, <i18n>in a "
                  "row</i18n> 1"));
  EXPECT_TRUE(has(table, "<i18n>discs written</i18n> 1, <i18n>failures</i18n> 0"));
  std::string json = status.statusJson();
  EXPECT_TRUE(has(json,
                  "\"state\":\"out of service\",\"inService\":false,\"outOfServiceReason\":\"1 "
                  "failures in a row"))
      << json;
  EXPECT_TRUE(has(json, "\"failures\":{\"medium error\":1,\"drive error\":0"));
  // No writer hook is installed in this test, so writer 1 reads as free. Its reason is a JSON
  // null, not an empty string.
  EXPECT_TRUE(has(json,
                  "\"state\":\"free\",\"inService\":true,\"outOfServiceReason\":null,"
                  "\"discsWritten\":1"));
}

}  // namespace
