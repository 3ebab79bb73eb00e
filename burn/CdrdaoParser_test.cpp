#include "burn/CdrdaoParser.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Lines in the forms cdrdao 1.2.4 prints during "copy --on-the-fly -v 2".
TEST(CdrdaoParser, TableOfLines) {
  struct Case {
    const char* line;
    int kind;
    int buffer;
    long written, total;
    bool sourceIsData;
  } cases[] = {
      {"Cdrdao version 1.2.4 - (C) Andreas Mueller <andreas@daneb.de>", 0, 100, 0, 0, false},
      {"0,1,0: PLEXTOR CD-R   PX-W1210A\tRev: 1.10", 0, 100, 0, 0, false},
      {"Track   Mode    Flags  Start                Length", 0, 100, 0, 0, false},
      {" 1      DATA    4      00:00:00(     0) 00:02:12(   162)", 0, 100, 0, 0, true},
      {" 1      AUDIO   0      00:00:00(     0) 00:10:00(   750)", 0, 100, 0, 0, false},
      // A data track after audio ones says nothing about track 1.
      {" 2      DATA    4      00:10:00(   750) 00:02:12(   162)", 0, 100, 0, 0, false},
      {"Leadout DATA    4      00:02:12(   162)", 0, 100, 0, 0, false},
      {"Starting on-the-fly CD copy at speed 4...", 0, 100, 0, 0, false},
      {"Writing track 01 (mode MODE1/MODE1 )...", 0, 100, 0, 0, false},
      {"Wrote 10 of 40 MB (Buffer  95%).", 1, 95, 10, 40, false},
      {"Wrote 0 of 0 MB (Buffer 100%).", 1, 100, 0, 0, false},
      // The two-buffer form: the fill is not read, the figures are.
      {"Wrote 561 of 561 MB (Buffers 100%  96%).", 1, 100, 561, 561, false},
      {"Wrote 12 of 40 MB.", 1, 100, 12, 40, false},
      {"Wrote 287569 blocks. Buffer fill min 85%/max 100%.", 0, 100, 0, 0, false},
      {"Wrote of MB", 0, 100, 0, 0, false},
      {"On-the-fly CD copying finished successfully.", 0, 100, 0, 0, false},
  };
  // A fresh status and parser for each line keep the cases independent, so rows can be added or
  // moved freely.
  for (const Case& c : cases) {
    MediumStatus status;
    CdrdaoParser parser(&status);
    parser.parse(c.line);
    EXPECT_EQ(parser.lineKind(), c.kind) << c.line;
    EXPECT_EQ(parser.buffer(), c.buffer) << c.line;
    EXPECT_EQ(parser.writtenMB(), c.written) << c.line;
    EXPECT_EQ(parser.totalMB(), c.total) << c.line;
    EXPECT_EQ(status.sourceIsData, c.sourceIsData) << c.line;
  }
}

TEST(CdrdaoParser, EachLineStartsAfresh) {
  CdrdaoParser parser;  // no status record: the data-track row changes nothing
  parser.parse("Wrote 3 of 9 MB (Buffer  42%).");
  // This row matches the first pattern, so no progress is read from it: kind and fill show the
  // values parse sets at its start.
  parser.parse(" 1      DATA    4      00:00:00(     0) 00:02:12(   162)");
  EXPECT_EQ(parser.lineKind(), CdrdaoParser::kOther);
  EXPECT_EQ(parser.buffer(), 100);
  EXPECT_EQ(parser.writtenMB(), 3);  // the last progress stays known
  EXPECT_EQ(parser.totalMB(), 9);
}

TEST(CdrdaoParser, BlocksWrittenAtTheEnd) {
  CdrdaoParser parser;
  // Two numbers match the progress pattern, so the branch that reads the block count is not
  // reached.
  parser.parse("Wrote 287569 of 561 MB");  // progress, not the closing count
  EXPECT_EQ(parser.blocksWritten(), 0);
  parser.parse("Wrote 287569 blocks. Buffer fill min 85%/max 100%.");
  EXPECT_EQ(parser.blocksWritten(), 287569);
  EXPECT_EQ(parser.lineKind(), CdrdaoParser::kOther);
}

TEST(CdrdaoParser, KeepsTheFirstErrorLine) {
  CdrdaoParser parser;
  // The warning lacks the "ERROR: " prefix and is passed over. The second line fills the text, and
  // the two after it find it no longer empty.
  for (const char* line : {"WARNING: Unit not ready, still trying...", "ERROR: Write data failed.",
                           "ERROR: Writing failed.", "ERROR: On-the-fly CD copying failed."})
    parser.parse(line);
  EXPECT_EQ(parser.errorText(), "Write data failed.");
}

// Hostile figures: huge, negative and cut-off numbers neither overflow nor
// leave the 0..100 fill.
TEST(CdrdaoParser, ExtremeFigures) {
  CdrdaoParser parser;
  // scan saturates the first figure at LONG_MAX, and parse then cuts it to INT_MAX, 2147483647.
  // The fill is cut to 100 in the same way.
  parser.parse("Wrote 99999999999999999999999 of 1 MB (Buffer 99999999999999999999%)");
  EXPECT_EQ(parser.lineKind(), CdrdaoParser::kProgress);
  EXPECT_EQ(parser.writtenMB(), 2147483647L);
  EXPECT_EQ(parser.buffer(), 100);
  // The line breaks off after the third number, yet scan has stored all three by then. Each is
  // negative and becomes 0.
  parser.parse("Wrote -5 of -7 MB (Buffer -3");
  EXPECT_EQ(parser.writtenMB(), 0);
  EXPECT_EQ(parser.totalMB(), 0);
  EXPECT_EQ(parser.buffer(), 0);
  // The length 16 keeps the zero byte inside the string. It is neither a blank nor the "o" of the
  // pattern, so scan stops with one value and the line is no progress.
  parser.parse(std::string("Wrote 1\0 of 2 MB", 16));
  EXPECT_EQ(parser.lineKind(), CdrdaoParser::kOther);
}

TEST(CdrdaoParser, ScanLikeTheCLibrary) {
  struct Case {
    const char* line;
    const char* format;
    int stored;
    long first;
  } cases[] = {
      {" 1      DATA    4", "%d DATA %d", 2, 1},
      {"1DATA4", "%d DATA %d", 2, 1},
      {"+7 DATA x", "%d DATA %d", 1, 7},
      {"Leadout DATA 4", "%d DATA %d", 0, 0},
      {"", "%d DATA %d", 0, 0},
      {"Wrote 5 of 6 MB (Buffer  7%)", "Wrote %d of %d MB (Buffer %d", 3, 5},
      {"Wrote  5  of 6", "Wrote %d of %d MB (Buffer %d", 2, 5},
  };
  for (const Case& c : cases) {
    // Zeroed for each case, so a line without a match must leave the expected 0 in the first
    // place.
    long values[3] = {0, 0, 0};
    EXPECT_EQ(CdrdaoParser::scan(c.line, c.format, values, 3), c.stored) << c.line;
    EXPECT_EQ(values[0], c.first) << c.line;
  }
}

}  // namespace

// Lines the real cdrdao 1.2.4 printed copying a data CD between emulated
// drives (sim/mmc) on the fly: the drives by their device files, the track
// table with a wider gap before the length, raw data writing.
TEST(CdrdaoParser, LinesOfTheRealCdrdao) {
  MediumStatus status;
  CdrdaoParser parser(&status);
  for (const char* line : {
           "Cdrdao version 1.2.4 - (C) Andreas Mueller <andreas@daneb.de>",
           "/dev/sr0: PLEXTOR CD-R   PX-W1210A\tRev: 1.10",
           "Using driver: Generic SCSI-3/MMC - Version 2.0 (options 0x0000)",
           "/dev/sr2: TOSHIBA CD-ROM XM-6201B\tRev: 1.10",
           "Starting on-the-fly CD copy at speed 12...",
           "Track   Mode    Flags  Start                Length",
           "------------------------------------------------------------",
           " 1      DATA    4      00:00:00(     0)     01:00:72(  4572)",
           "Leadout DATA    4      01:00:72(  4572)",
           "Copying data track 1 (MODE1_RAW): start 00:00:00, length 01:00:72 to \"-\"...",
           "Writing track 01 (mode MODE1_RAW/MODE1_RAW )...",
       })
    parser.parse(line);
  EXPECT_TRUE(status.sourceIsData);
  parser.parse("Wrote 4 of 10 MB (Buffers  28%  93%).");
  EXPECT_EQ(parser.lineKind(), 1);
  EXPECT_EQ(parser.writtenMB(), 4);
  EXPECT_EQ(parser.totalMB(), 10);
  // The run-out blocks of a track written at once cannot be read; cdrdao
  // says so and goes on.
  parser.parse("Found L-EC error at sector 4570 - ignored.");
  EXPECT_TRUE(parser.errorText().empty()) << parser.errorText();
  parser.parse("Wrote 4572 blocks. Buffer fill min 3%/max 100%.");
  parser.parse("On-the-fly CD copying finished successfully.");
  EXPECT_TRUE(parser.errorText().empty());
}
