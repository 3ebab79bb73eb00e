/*
 * Runs JobEvent::parse over a table of sample lines and compares the kind, text and numbers of
 * each result with the expected row. The rows cover every kind, and also near misses such as "rank
 * two", which must fall back to a message instead of a rank of 0.
 */
#include "client/JobEvent.h"

#include <gtest/gtest.h>

TEST(JobEvent, ClassifiesTheServersProgressLines) {
  using K = JobEvent::Kind;
  // One row is an input line and the event it must give. Fields that a kind doesn't fill are
  // expected to keep their default of 0, so a value that leaks into the wrong field fails the
  // test.
  struct Case {
    const char* line;
    K kind;
    const char* text;
    double percent;
    long long a, b;
  } cases[] = {
      {"HINT rank 2", K::kRank, "rank 2", 0, 2, 0},
      {"HINT writer reserved", K::kWriterReserved, "writer reserved", 0, 0, 0},
      {"HINT CD detected", K::kMediumDetected, "CD detected", 0, 0, 0},
      {"HINT making image", K::kStep, "image", 0, 0, 0},
      {"HINT image ready", K::kStepDone, "image ready", 0, 0, 0},
      {"HINT cdrecord started", K::kStep, "write", 0, 0, 0},
      {"HINT growisofs started", K::kStep, "write", 0, 0, 0},
      {"HINT verifying", K::kStep, "verify", 0, 0, 0},
      {"HINT blanking TOC", K::kStep, "blank", 0, 0, 0},
      {"HINT dvd-format started", K::kStep, "format", 0, 0, 0},
      {"HINT percentDone 12.340000", K::kPercent, "percentDone 12.340000", 12.34, 0, 0},
      {"HINT percentDone 40", K::kPercent, "percentDone 40", 40, 0, 0},
      {"HINT Track 01: 10 of 150", K::kTrack, "Track 01: 10 of 150", 0, 10, 150},
      {"HINT fixating", K::kFixating, "fixating", 0, 0, 0},
      {"HINT CD was closed", K::kClosed, "CD was closed", 0, 0, 0},
      {"HINT capacity 719698 719698 677500", K::kCapacity, "capacity 719698 719698 677500", 0,
       719698, 719698},
      {"HINT KByte 2048", K::kDetail, "KByte 2048", 0, 0, 0},
      {"HINT msinfo 0 23404", K::kDetail, "msinfo 0 23404", 0, 0, 0},
      {"HINT invalid key \"abc\" -> eject", K::kMessage, "invalid key \"abc\" -> eject", 0, 0, 0},
      {"HINT rank two", K::kMessage, "rank two", 0, 0, 0},
      {"INFO Please insert a CD-R(W)!", K::kInfo, "Please insert a CD-R(W)!", 0, 0, 0},
      {"CDRECORD Track 01:    3 of   10 MB written", K::kToolLine,
       "CDRECORD Track 01:    3 of   10 MB written", 0, 0, 0},
      {"QVNverify 70", K::kToolLine, "QVNverify 70", 0, 0, 0},
      {"WHATEVER x", K::kOther, "x", 0, 0, 0},
  };
  for (const Case& c : cases) {
    JobEvent e = JobEvent::parse(c.line);
    // The EXPECT macros go on after a failure, so one run reports all the wrong rows, and the
    // appended line tells which row it was.
    EXPECT_EQ(static_cast<int>(c.kind), static_cast<int>(e.kind)) << c.line;
    // e.text is a std::string, so this compares characters and not pointers.
    EXPECT_EQ(c.text, e.text) << c.line;
    EXPECT_DOUBLE_EQ(c.percent, e.percent) << c.line;
    EXPECT_EQ(c.a, e.a) << c.line;
    EXPECT_EQ(c.b, e.b) << c.line;
  }
}
