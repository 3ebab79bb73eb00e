/*
 * Feeds CdrecordParser single lines of cdrecord output and checks what comes back: the verdict on
 * each line, the facts written into the caller's MediumStatus, and the state the parser keeps
 * itself, such as command records, megabytes written and the error text. The parser remembers
 * earlier lines, so the order within a list matters: a warning or a capacity figure seen early can
 * decide the verdict on a later line. Lists go through feed(), which stops at the first verdict
 * other than kContinue; tables run either one parser through all rows, where each row builds on
 * the last, or a fresh parser per row.
 */
#include "burn/CdrecordParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Verdict = CdrecordParser::Verdict;

// Feeds the lines; returns the verdict of the first line that stops the run
// (or the last verdict).
Verdict feed(CdrecordParser& parser, const std::vector<std::string>& lines) {
  // An empty list returns this default verdict, since no line is ever parsed.
  Verdict v;
  for (const std::string& line : lines) {
    v = parser.parse(line);
    // Lines after the stopping one are not parsed, so the parser state a test checks afterwards is
    // the state at the stop.
    if (v.kind != Verdict::kContinue) break;
  }
  return v;
}

// Lines as wodim 1.1.11 prints them (its printf formats filled in).
const char* kCapacityLine = "Blocks total: 359849 Blocks current: 359849 Blocks remaining: 348599";

TEST(CdrecordParser, MediumFacts) {
  // The parser keeps the pointer and writes through it on later parse() calls, so the record is
  // declared first and outlives the parser.
  MediumStatus status;
  CdrecordParser parser(&status);
  EXPECT_EQ(Verdict::kContinue, parser.parse(kCapacityLine).kind);
  EXPECT_EQ(CdrecordParser::kCapacity, parser.lineKind());
  EXPECT_EQ(359849, status.blocksTotal);
  EXPECT_EQ(359849, status.blocksCurrent);
  EXPECT_EQ(348599, status.blocksRemaining);
  parser.parse("Current Secsize: 2352");
  EXPECT_EQ(CdrecordParser::kOther, parser.lineKind()) << "every line resets the kind";
  EXPECT_EQ(2352, status.sectorSize);
  // Set to true first, so that the "not erasable" line below is seen to clear the flag and not
  // merely to leave a default alone.
  parser.parse("  Is erasable");
  EXPECT_TRUE(status.erasable);
  parser.parse("  Is not erasable");
  EXPECT_FALSE(status.erasable);
  parser.parse("  Manuf. index: 25");  // not at the line start: no match
  // -2 means that no line has told anything about the index. It differs from -1, which the DVD
  // test expects once the driver line has shown that there is no CD index.
  EXPECT_EQ(-2, status.manufacturerIndex);
  parser.parse("Manuf. index: 25");
  EXPECT_EQ(25, status.manufacturerIndex);

  // All rows go through one parser and one record, so each row has to overwrite the speed and the
  // session mode left by the row before. A printed speed of 0.0 is expected to be stored as 1.
  struct SpeedCase {
    const char* line;
    int speed;
    bool single;
  } speeds[] = {
      {"Starting to write CD/DVD at speed  16.0 in real TAO mode for multi session.", 16, false},
      {"Starting to write CD/DVD at speed  48.0 in dummy SAO mode for single session.", 48, true},
      {"Starting to write CD/DVD at speed   0.0 in real TAO mode for single session.", 1, true},
      {"Starting to write CD/DVD at speed   4.0 in real TAO mode for multi session.", 4, false},
  };
  for (const SpeedCase& c : speeds) {
    parser.parse(c.line);
    EXPECT_EQ(c.speed, status.speed) << c.line;
    EXPECT_EQ(c.single, status.singleSession) << c.line;
  }

  // Without a status record the same lines are harmless.
  CdrecordParser bare;
  for (const char* line :
       {kCapacityLine, "Current Secsize: 2048", "Manuf. index: 3", "  Is erasable", speeds[0].line,
        "Last chance to quit, starting real write in    0 seconds."})
    EXPECT_EQ(Verdict::kContinue, bare.parse(line).kind) << line;
  // errorText() also looks at the medium record, where an index of -1 yields a text. Without a
  // record it has to get through the call and find nothing to report.
  EXPECT_EQ("", bare.errorText());
}

TEST(CdrecordParser, CommandRecordsFromVerboseScsiOutput) {
  CdrecordParser parser;
  // Sense lines before any command block belong to no record.
  parser.parse("Sense Key: 0x2 Not Ready, Segment 0");
  // The sense code is still held as pending although no command can own it, so a failure printed
  // before the first CDB line is not lost.
  parser.parse("Sense Code: 0x3A Qual 0x01 (medium not present - tray closed) Fru 0x0");
  EXPECT_EQ(-1, parser.firstErrorCommand());
  EXPECT_EQ(0x3A, parser.pendingSenseCode());

  // Operation code 0x00 runs twice and finishes twice, giving two successes. Code 0x43 finishes
  // once cleanly; its second run prints sense lines before "cmd finished", so its count stays at
  // 1. Code 0x51, here written with a 0x prefix, has no finish line and therefore remains the
  // current command.
  feed(parser, {
                   "Executing 'test unit ready' command on Bus 0 Target 0, Lun 0 timeout 40s",
                   "CDB:  00 00 00 00 00 00",
                   "cmd finished after 0.001s timeout 40s",
                   "CDB:  00 00 00 00 00 00",
                   "cmd finished after 0.000s timeout 40s",
                   "Executing 'read toc/pma/atip' command on Bus 0 Target 0, Lun 0 timeout 40s",
                   "CDB:  43 00 00 00 00 00 00 00 04 00",
                   "cmd finished after 0.002s timeout 40s",
                   "CDB:  43 02 04 00 00 00 00 00 04 00",
                   "Sense Key: 0x5 Illegal Request, Segment 0",
                   "Sense Code: 0x24 Qual 0x00 (invalid field in cdb) Fru 0x0",
                   "Sense flags: Blk 0 (not valid) ",
                   "cmd finished after 0.001s timeout 40s",
                   "CDB:  0x51 00 00 00 00 00 00 00 20 00",
                   "Sense Key: 0x3 Medium Error, Segment 0",
                   "Sense Code: 0x0C Qual 0x00 (write error) Fru 0x0",
               });
  const auto& tur = parser.command(0x00);
  // A key of 0 says that the command ran and reported no sense; a command that never ran has -1,
  // as checked for 0x2A below.
  EXPECT_EQ(0, tur.senseKey);
  EXPECT_EQ(2, tur.successes);
  const auto& toc = parser.command(0x43);
  EXPECT_EQ(5, toc.senseKey);
  EXPECT_EQ(0x24, toc.senseCode);
  EXPECT_EQ(0, toc.qualifier);
  EXPECT_EQ("invalid field in cdb", toc.text);
  EXPECT_EQ(1, toc.successes) << "the failed run does not count";
  // First and last error are kept apart: 0x43 failed before 0x51, and the error text follows the
  // first one.
  EXPECT_EQ(0x43, parser.firstErrorCommand());
  EXPECT_EQ(0x51, parser.lastErrorCommand());
  EXPECT_EQ(0x51, parser.currentCommand());
  EXPECT_EQ(3, parser.command(0x51).senseKey);
  EXPECT_EQ(-1, parser.command(0x2A).senseKey) << "never ran";
  EXPECT_EQ("invalid field in cdb", parser.errorText()) << "the first failure speaks";

  // A new command block clears the record of its operation code.
  parser.parse("CDB:  43 00 00 00 00 00 00 00 04 00");
  EXPECT_EQ(0, parser.command(0x43).senseKey);
  EXPECT_EQ("", parser.command(0x43).text);
  parser.parse("cmd finished after 0.002s timeout 40s");
  // The new block cleared the sense key and text but not the success count, so the one earlier
  // success plus this one makes 2.
  EXPECT_EQ(2, parser.command(0x43).successes);

  // Explanations: kept to 45 characters; none without both parentheses.
  std::string longText(60, 'e');
  // The CDB line makes 0x2A the current command; the sense line after it is credited to that
  // record.
  parser.parse("CDB:  2A 00 00 00 00 00 00 00 1F 00");
  parser.parse("Sense Code: 0x04 Qual 0x08 (" + longText + ") Fru 0x0");
  EXPECT_EQ(std::string(45, 'e'), parser.command(0x2A).text);
  parser.parse("CDB:  35 00 00 00 00 00 00 00 00 00");
  parser.parse("Sense Code: 0x04 Qual 0x08 (unclosed Fru 0x0");
  EXPECT_EQ("", parser.command(0x35).text);
  // The missing parenthesis costs the text but not the code, which stands before it in the line.
  EXPECT_EQ(0x04, parser.command(0x35).senseCode);
}

TEST(CdrecordParser, StopRules) {
  // The kind matters as much as the message: the first three rows expect kFail, while the row that
  // reaches the announced write expects kTerminateFail.
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    Verdict::Kind kind;
    std::string message;
  } cases[] = {
      {"first writable address",
       {"wodim: Input/output error. Cannot read first writable address"},
       Verdict::kFail,
       "can't read first writable address"},
      {"reload", {"Re-load disk and hit <CR>"}, Verdict::kFail, "Hardware error. Try again!"},
      {"slow writer",
       {"Trying to use high speed medium on low speed writer."},
       Verdict::kFail,
       "Trying to use high speed medium on low speed writer."},
      {"may not fit stops at the last chance",
       {"WARNING: Data may not fit on current disk.",
        "Last chance to quit, starting real write in    9 seconds."},
       Verdict::kTerminateFail,
       "may not fit"},
  };
  for (const Case& c : cases) {
    // A fresh parser for each row, since a remembered warning would otherwise influence the rows
    // after it.
    CdrecordParser parser;
    Verdict v = feed(parser, c.lines);
    EXPECT_EQ(c.kind, v.kind) << c.name;
    // The message is a pointer that may be null, and comparing a std::string with a null pointer
    // is undefined, hence the empty fallback.
    EXPECT_EQ(c.message, v.message ? v.message : "") << c.name;
  }

  CdrecordParser overburn;
  overburn.setOverburn(true);
  EXPECT_EQ(Verdict::kContinue,
            feed(overburn, {"WARNING: Data may not fit on current disk.",
                            "Last chance to quit, starting real write in    9 seconds."})
                .kind);
  // With overburn on, the warning leaves no mark at all, so the last chance line has nothing to
  // act on.
  EXPECT_FALSE(overburn.mayNotFit());
}

TEST(CdrecordParser, RoomForAFurtherSession) {
  const char* multi = "Starting to write CD/DVD at speed  16.0 in real TAO mode for multi session.";
  const char* single =
      "Starting to write CD/DVD at speed  16.0 in real TAO mode for single session.";
  const char* lastChance = "Last chance to quit, starting real write in    0 seconds.";
  // The limit lies at 11250 remaining blocks: 11249 stops a multi-session write, 11250 lets it go
  // on. A single-session write goes on with 11249 too, as no room for a further session is needed.
  struct Case {
    long remaining;  // -1: no capacity line
    const char* mode;
    Verdict::Kind kind;
  } cases[] = {
      {11249, multi, Verdict::kTerminateFail}, {0, multi, Verdict::kTerminateFail},
      {11250, multi, Verdict::kContinue},      {11249, single, Verdict::kContinue},
      {-1, multi, Verdict::kContinue},  // nothing was measured
  };
  for (const Case& c : cases) {
    MediumStatus status;
    CdrecordParser parser(&status);
    std::vector<std::string> lines;
    // Zero is a measured value and gets its capacity line; only a negative figure leaves the line
    // out. This keeps a full medium apart from one whose capacity was never printed.
    if (c.remaining >= 0)
      lines.push_back("Blocks total: 359849 Blocks current: 359849 Blocks remaining: " +
                      std::to_string(c.remaining));
    lines.push_back(c.mode);
    lines.push_back(lastChance);
    Verdict v = feed(parser, lines);
    EXPECT_EQ(c.kind, v.kind) << c.remaining << " " << c.mode;
    if (v.kind == Verdict::kTerminateFail) {
      // Both sides are C strings, so EXPECT_STREQ compares their characters; EXPECT_EQ would
      // compare the addresses.
      EXPECT_STREQ("restartWithoutMulti", v.message);
    }
  }
}

// wodim's DVD driver line: the medium has no CD manufacturer index, and a
// run that writes a CD stops before the write begins; others go on.
TEST(CdrecordParser, ADvdMediumStopsACdWrite) {
  const std::vector<std::string> lines = {
      "Device seems to be: Generic mmc2 DVD-R/DVD-RW.", "Found DVD media: using cdr_mdvd.",
      "Starting to write CD/DVD at speed   8.0 in real SAO mode for single session.",
      "Last chance to quit, starting real write in    9 seconds."};
  // The same lines are fed for both settings. Recognising the DVD and its error text must not
  // depend on the setting; only the verdict may.
  for (bool writesCD : {true, false}) {
    MediumStatus status;
    CdrecordParser parser(&status);
    parser.setWritesCD(writesCD);
    Verdict v = feed(parser, lines);
    EXPECT_TRUE(parser.dvdMedium());
    EXPECT_EQ(-1, status.manufacturerIndex);
    EXPECT_EQ("perhaps a DVD+RW", parser.errorText());
    EXPECT_EQ(writesCD ? Verdict::kTerminateFail : Verdict::kContinue, v.kind) << writesCD;
    if (writesCD) {
      EXPECT_STREQ("perhaps a DVD+RW", v.message);
      // At the driver's line, not only when the grace time runs out.
      CdrecordParser early(&status);
      early.setWritesCD(true);
      EXPECT_EQ(Verdict::kTerminateFail, early.parse(lines[1]).kind);
    }
  }
  // A CD medium: the CD write goes on.
  MediumStatus status;
  CdrecordParser parser(&status);
  parser.setWritesCD(true);
  // These are the last two lines of the DVD run, now without the driver line, so the speed and
  // last chance lines alone must not stop a CD write.
  EXPECT_EQ(Verdict::kContinue, feed(parser, {"Manuf. index: 3", lines[2], lines[3]}).kind);
  EXPECT_FALSE(parser.dvdMedium());
  EXPECT_EQ(3, status.manufacturerIndex);
}

TEST(CdrecordParser, WriteProgress) {
  CdrecordParser parser;
  feed(parser, {
                   "Track 01: data    40 MB        ",
                   "Track 02: audio   10 MB (01:00.00) no preemp copy",
                   "Track 03: data     5 MB        ",
                   "Total size:       56 MB (05:33.33) = 25000 sectors",
               });
  // The total is the sum of the track lines, 40 + 10 + 5 = 55, and not the 56 MB of the "Total
  // size" line.
  EXPECT_EQ(55, parser.totalMB());
  EXPECT_EQ(0, parser.writtenMB());

  // The rows build on each other and must keep their order. Finished tracks are added to the
  // current one: track 2 at 3 MB gives 40 + 3 = 43, at 10 MB gives 50, and track 3 ends at 55. A
  // progress line without a fifo figure reports 100, even after a 50. The "Total bytes" line
  // begins like a progress line but must not be taken for one.
  struct Step {
    const char* line;
    long written;
    int fifo;
    int kind;
  } steps[] = {
      {"Track 01:    0 of   40 MB written.", 0, 100, CdrecordParser::kTrackProgress},
      {"Track 01:   12 of   40 MB written (fifo  97%) [buf  99%]  16.1x.", 12, 97, 2},
      {"Track 01:   40 of   40 MB written (fifo  88%) [buf 100%]  16.0x.", 40, 88, 2},
      {"Track 01:   40 of   40 MB written (fifo 100%) [buf 100%]  16.0x.", 40, 100, 2},
      {"Track 01: Total bytes read/written: 41943040/41943040 (20480 sectors).", 40, 100, 0},
      {"Track 02:    3 of   10 MB written (fifo  50%) [buf  95%]  16.0x.", 43, 50, 2},
      {"Track 02:   10 of   10 MB written", 50, 100, 2},  // ends after the size
      {"Track 03:    5 of    5 MB written (fifo 100%) [buf   0%]  16.0x.", 55, 100, 2},
      {"Fixating...", 55, 100, 0},
  };
  for (const Step& s : steps) {
    parser.parse(s.line);
    EXPECT_EQ(s.written, parser.writtenMB()) << s.line;
    EXPECT_EQ(s.fifo, parser.fifo()) << s.line;
    EXPECT_EQ(s.kind, parser.lineKind()) << s.line;
  }
}

// Found by the fuzzer: digit runs past 64 bits (scanf gives 2^63 - 1) made
// the sums of megabytes overflow.
TEST(CdrecordParser, HugeFiguresDoNotOverflowTheSums) {
  CdrecordParser parser;
  // The second size is 2^63 - 1, the largest 64-bit signed value, so adding even the 4 MB of track
  // 3 to it unbounded would overflow, which is undefined for signed numbers.
  feed(parser, {
                   "Track 01: data 99999999999999999999 MB",
                   "Track 02: data 9223372036854775807 MB",
                   "Track 03: data     4 MB",
                   "Track 01:    4 of    4 MB written (fifo 100%)",
                   "Track 02: 99999999999999999999 of 4 MB written (fifo 100%)",
               });
  EXPECT_GT(parser.totalMB(), 0);
  // The figure of track 2 must still count for something beyond the 4 MB of track 1, yet the sum
  // has to stay within 2^31 = 2147483648.
  EXPECT_GT(parser.writtenMB(), 4);
  EXPECT_LE(parser.writtenMB(), 1L << 31);
}

// Causes are added one by one without removing the earlier ones, which shows their rank: the text
// of a failed command beats the size warning, and that beats the guess drawn from the medium.
TEST(CdrecordParser, ErrorTextChoice) {
  MediumStatus status;
  CdrecordParser parser(&status);
  EXPECT_EQ("", parser.errorText());
  // Set directly by the test: errorText() reads the record at the time of the call, not a copy
  // made when the parser was built.
  status.manufacturerIndex = -1;
  EXPECT_EQ("perhaps a DVD+RW", parser.errorText());
  parser.parse("WARNING: Data may not fit on current disk.");
  EXPECT_EQ("may not fit", parser.errorText());
  parser.parse("CDB:  2A 00 00 00 00 00 00 00 1F 00");
  parser.parse("Sense Key: 0x3 Medium Error, Segment 0");
  parser.parse("Sense Code: 0x0C Qual 0x00 (write error) Fru 0x0");
  EXPECT_EQ("write error", parser.errorText());
}

}  // namespace

// Lines the real wodim 1.1.11 printed while writing a multi-session data CD
// on an emulated drive (sim/mmc), as the server runs it (-v, -multi).
TEST(CdrecordParser, LinesOfTheRealWodim) {
  MediumStatus status;
  CdrecordParser parser(&status);
  // The list mixes lines that carry facts with others, such as the lead-in and lead-out lines,
  // that must pass without disturbing them. The remaining 355277 blocks equal 359849 less the 4572
  // sectors of the total line.
  feed(parser, {
                   "Track 01: data     8 MB        ",
                   "Total size:       10 MB (01:00.96) = 4572 sectors",
                   "Lout start:       10 MB (01:02/72) = 4572 sectors",
                   "Current Secsize: 2048",
                   "  Is not erasable",
                   "  ATIP start of lead in:  -11637 (97:26/63)",
                   "  ATIP start of lead out: 359849 (79:59/74)",
                   "Manuf. index: 3",
                   "Blocks total: 359849 Blocks current: 359849 Blocks remaining: 355277",
                   "Starting to write CD/DVD at speed  12.0 in real TAO mode for multi session.",
               });
  EXPECT_EQ(2048, status.sectorSize);
  EXPECT_FALSE(status.erasable);
  EXPECT_EQ(3, status.manufacturerIndex);
  EXPECT_EQ(355277, status.blocksRemaining);
  EXPECT_EQ(12, status.speed);
  EXPECT_FALSE(status.singleSession);
  // Again taken from the track line (8 MB), not from the total line (10 MB).
  EXPECT_EQ(8, parser.totalMB());
  // One parser runs through all rows. The buffer fill line holds a percentage too, but 93 must not
  // replace the fifo value of 100, and the closing lines must leave the 8 MB untouched.
  struct Step {
    const char* line;
    long written;
    int fifo;
    int kind;
  } steps[] = {
      {"Track 01:    0 of    8 MB written.", 0, 100, CdrecordParser::kTrackProgress},
      {"Track 01:    1 of    8 MB written (fifo 100%) [buf  93%]  19.2x.", 1, 100, 2},
      {"Track 01:    8 of    8 MB written (fifo 100%) [buf  93%] 899.9x.", 8, 100, 2},
      {"Track 01: Total bytes read/written: 9359360/9359360 (4570 sectors).", 8, 100, 0},
      {"Min drive buffer fill was 93%", 8, 100, 0},
      {"Fixating...", 8, 100, 0},
      {"Fixating time:    0.001s", 8, 100, 0},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(Verdict::kContinue, parser.parse(s.line).kind) << s.line;
    EXPECT_EQ(s.written, parser.writtenMB()) << s.line;
    EXPECT_EQ(s.fifo, parser.fifo()) << s.line;
    EXPECT_EQ(s.kind, parser.lineKind()) << s.line;
  }
}
