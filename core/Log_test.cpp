/*
 * Tests the process-wide log through the one global `theLog`, with a `TestLog` in most tests
 * setting the level and the debug text and giving back what was written. Entries go in through the
 * level, trace and emergency calls, and the resulting physical lines are then counted or matched.
 * Because the log is shared state, a test that needs another level opens a new scope with its own
 * `TestLog`.
 */
#include "core/Log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/TestLog.h"

namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(Log, LevelDecidesWhatIsWritten) {
  {
    TestLog log(1);
    theLog.print(3, "level three");
    theLog.print(1, "level one");
    EXPECT_FALSE(log.contains("level three"));
    EXPECT_TRUE(log.contains("level one"));
  }
  {
    TestLog log(3);
    theLog.print(3, "level three");
    theLog.printf3("printf %d", 3);
    theLog.printf4("printf %d", 4);
    EXPECT_TRUE(log.contains("level three"));
    EXPECT_TRUE(log.contains("printf 3"));
    EXPECT_FALSE(log.contains("printf 4"));
  }
}

// The regular expression must match the whole line, so a stray byte before the time or after the
// text fails too.
TEST(Log, PrefixFormat) {
  TestLog log(2);
  theLog.print(2, "hello");
  auto all = lines(log.text());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(std::regex_match(all[0], std::regex(R"(\d{6} T\d{5} L2 hello)"))) << all[0];
}

// The first "same" is written at once and the next two are only counted. "different" then flushes
// the count, so four calls give three lines, and the count line has no time or level prefix.
TEST(Log, RepetitionsCollapse) {
  TestLog log(3);
  theLog.print(1, "same");
  theLog.print(3, "same");  // another level still counts as a repetition
  theLog.print(1, "same");
  theLog.print(1, "different");
  auto all = lines(log.text());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all[0].ends_with(" L1 same"));
  EXPECT_EQ(all[1], "repeated 2 times");
  EXPECT_TRUE(all[2].ends_with(" L1 different"));
}

// The trailing newline is converted as well, so the text ends in "<br>" and the entry still takes
// one physical line.
TEST(Log, NewlinesBecomeBreaks) {
  TestLog log(1);
  theLog.print(1, "two\nlines\n");
  auto all = lines(log.text());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].ends_with(" L1 two<br>lines<br>"));
}

// Level 5 is dropped and level 1 is written, yet both chains must be released: the number of live
// buffers has to return to where it started.
TEST(Log, TemporaryTextIsReleasedEvenWhenDropped) {
  TestLog log(1);
  int alive = StringBuffer::alive();
  theLog.print(5, STR + "dropped " + 5);
  theLog.print(1, STR + "kept " + 1);
  EXPECT_EQ(StringBuffer::alive(), alive);
  EXPECT_TRUE(log.contains("kept 1"));
  EXPECT_FALSE(log.contains("dropped"));
}

// Unlike a direct `print`, LOG_PRINT must not even evaluate its text argument when the level is
// off. The counter `built` shows this and carries on through the later scopes, so the expected
// values are running totals.
TEST(Log, AnEntryBelowTheLevelBuildsNoText) {
  int built = 0;
  auto text = [&](int level) {
    ++built;
    return STR + "entry at " + level;
  };
  {
    TestLog log(3);
    int alive = StringBuffer::alive();
    LOG_PRINT(4, text(4));
    LOG_PRINT(9, text(9));
    EXPECT_EQ(0, built);
    LOG_PRINT(3, text(3));
    EXPECT_EQ(1, built);
    EXPECT_EQ(StringBuffer::alive(), alive);
    EXPECT_TRUE(log.contains("L3 entry at 3"));
    EXPECT_FALSE(log.contains("entry at 4"));
  }
  {
    // A level raised at run time (a reload) is seen by the next entry.
    TestLog log(9);
    LOG_PRINT(9, text(9));
    EXPECT_EQ(2, built);
    EXPECT_TRUE(log.contains("L9 entry at 9"));
  }
  // Usable as one statement, after an if without braces.
  TestLog log(1);
  // Compiles only because the macro expands to a single statement; a bare `if` inside it would
  // capture the `else`.
  if (built == 2)
    LOG_PRINT(1, text(1));
  else
    FAIL();
  EXPECT_TRUE(log.contains("entry at 1"));
}

// At level 1 the debug text alone selects the places: "threads" and "Process" occur in it, "Store"
// does not. `traceText` still labels its line L9, although the level is 1.
TEST(Log, TraceByPlaceOrLevel) {
  {
    TestLog log(1, "threads,Process");
    theLog.trace("threads", "terminated %d", 7);
    theLog.trace("Store", "not wanted");
    theLog.traceText("Process", "text line");
    auto all = lines(log.text());
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(std::regex_match(all[0], std::regex(R"(\d{6} T\d{5} L\* terminated 7)"))) << all[0];
    EXPECT_TRUE(all[1].ends_with(" L9 Process text line")) << all[1];
  }
  {
    TestLog log(9);
    theLog.trace("anything", "every trace");
    EXPECT_TRUE(log.contains("L* every trace"));
  }
}

// The two lines are the first "entry" and "between". Had the trace line replaced the remembered
// text, the second "entry" would be written as a third line.
TEST(Log, TraceLinesDoNotTouchRepetition) {
  TestLog log(9);
  theLog.print(1, "entry");
  theLog.trace("x", "between");
  theLog.print(1, "entry");
  auto all = lines(log.text());
  ASSERT_EQ(all.size(), 2u);  // the second "entry" is a repetition, trace lines aside
}

// Renaming a file does not affect a descriptor already open on it, so entries keep going to the
// renamed file until `reopen` opens the name "log" afresh.
TEST(Log, ReopenAfterRotation) {
  // `mkdtemp` replaces the X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/redodorud-logdir-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string logFile = std::string(dir) + "/log";
  theLog.configure(1, "");
  theLog.setDirectory(dir);
  theLog.open(false);
  theLog.print(1, "before rotation");
  ASSERT_EQ(rename(logFile.c_str(), (logFile + ".1").c_str()), 0);
  theLog.print(1, "still old file");
  theLog.reopen();
  theLog.print(1, "after rotation");
  theLog.close();
  std::ifstream fresh(logFile), old(logFile + ".1");
  std::stringstream f, o;
  f << fresh.rdbuf();
  o << old.rdbuf();
  EXPECT_NE(o.str().find("still old file"), std::string::npos);
  EXPECT_NE(f.str().find("after rotation"), std::string::npos);
  EXPECT_EQ(f.str().find("before rotation"), std::string::npos);
  // Both files go first, since `rmdir` removes only an empty directory.
  unlink(logFile.c_str());
  unlink((logFile + ".1").c_str());
  rmdir(dir);
}

TEST(Log, UnopenableFileMakesLogSilent) {
  theLog.setDirectory("/nonexistent/dir");
  theLog.open(false);
  theLog.print(1, "goes nowhere");  // must not crash
  theLog.reopen();
  theLog.close();
}

// Four writers with 500 entries each must give exactly 2000 whole lines. Each text holds its
// writer and line number, so no two are equal and the repetition rule cannot swallow any, whatever
// the thread order.
TEST(Log, ConcurrentWritersNeverInterleave) {
  TestLog log(1);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < 500; ++i) theLog.printf(1, "writer %d line %d", t, i);
    });
  for (auto& w : writers) w.join();
  auto all = lines(log.text());
  EXPECT_EQ(all.size(), 2000u);
  for (const auto& line : all)
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{6} T\d{5} L1 writer \d line \d+)")))
        << line;
}

TEST(Log, EmergencyWritesWithoutTheLock) {
  TestLog log(1);
  theLog.emergency(1, "sigSegvHandler: preparing for termination");
  EXPECT_TRUE(log.contains(" L1 sigSegvHandler: preparing for termination"));
}

}  // namespace
