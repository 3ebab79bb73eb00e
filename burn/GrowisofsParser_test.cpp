#include "burn/GrowisofsParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Kind = GrowisofsParser::Line::Kind;

TEST(GrowisofsParser, ClassifiesTheToolsLines) {
  struct Case {
    const char* line;
    Kind kind;
  } cases[] = {
      {":-( unable to open64(\"/dev/sr0\",O_RDWR): No medium found", Kind::kOpenFailed},
      // growisofs 7.1's sense errors, and the forms of older versions.
      {":-[ WRITE@LBA=1a2b0h failed with SK=3h/WRITE ERROR]: Input/output error", Kind::kFatal},
      {":-[ SYNCHRONIZE CACHE failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error",
       Kind::kFatal},
      {":-[ SENSE KEY=3h/ASC=0Ch/ACQ=00h]", Kind::kFatal},
      {":-[ LBA=12345h failed", Kind::kFatal},
      {"    you most likely want to use -Z option.", Kind::kFatal},
      {"/dev/sr0: reloading tray", Kind::kReloadingTray},
      {"Executing 'genisoimage -C 16,3120 -M /dev/fd/4 -R . | builtin_dd of=/dev/sr0 obs=32k "
       "seek=195'",
       Kind::kSessionOffsets},
      {"Executing 'mkisofs -C 0,11702 -M /dev/fd/3 . | builtin_dd of=/dev/dvd obs=32k seek=731'",
       Kind::kSessionOffsets},
      {"Executing '/usr/bin/genisoimage -C 0,11702 -M /dev/fd/3 .'", Kind::kSessionOffsets},
      // A first session has no offsets; neither has a copied image.
      {"Executing 'genisoimage -R -gui . | builtin_dd of=/dev/sr0 obs=32k seek=0'", Kind::kOther},
      {"Executing 'builtin_dd if=/spool/x.iso of=/dev/sr0 obs=32k seek=0'", Kind::kOther},
      // Offsets that are no block numbers announce nothing (the byte offset of
      // the session would overflow).
      {"Executing 'genisoimage -C 0,9223372036854775807 -M /dev/fd/3 .'", Kind::kOther},
      {"Executing 'genisoimage -C 0,-5 -M /dev/fd/3 .'", Kind::kOther},
      {"Executing 'genisoimage -C -1,5 -M /dev/fd/3 .'", Kind::kOther},
      {"    4538368/4704960 (96.5%) @3.2x, remaining 0:01 RBU 100.0% UBU  99.0%",
       Kind::kWriteProgress},
      {"3106 extents written (6 MB)", Kind::kExtentsWritten},
      {" 16.26% done, estimate finish Mon Dec 21 02:42:58 2026", Kind::kImagePercent},
      {"12345 blocks", Kind::kKByte},
      // Lines the run only relays.
      {":-( /dev/sr0: 100 blocks are free, 3106 to be written!", Kind::kOther},
      {"builtin_dd: 3106*2KB out @ average 4.0x5540KBps", Kind::kOther},
      {"/dev/sr0: flushing cache", Kind::kOther},
      {"Total extents scheduled to be written = 3106", Kind::kOther},
      {"I: -input-charset not specified, using utf-8 (detected in locale settings)", Kind::kOther},
      {"", Kind::kOther},
      {"       0/0 (0.0%)", Kind::kOther},  // no total: nothing to compute
  };
  for (const Case& c : cases) {
    GrowisofsParser parser;
    EXPECT_EQ(parser.parse(c.line).kind, c.kind) << c.line;
  }
}

TEST(GrowisofsParser, ValuesOfTheLines) {
  GrowisofsParser parser;
  GrowisofsParser::Line progress =
      parser.parse("    4538368/4704960 (96.5%) @3.2x, remaining 0:01 RBU 100.0% UBU  99.0%");
  EXPECT_EQ(progress.written, 4538368);
  EXPECT_EQ(progress.total, 4704960);
  EXPECT_DOUBLE_EQ(progress.percent, 96.0);  // integer kilobytes: 4432 * 100 / 4594

  GrowisofsParser::Line extents = parser.parse("3106 extents written (6 MB)");
  EXPECT_EQ(extents.number, 3106);
  EXPECT_DOUBLE_EQ(extents.percent, 100);

  GrowisofsParser::Line offsets = parser.parse(
      "Executing 'genisoimage -C 16,3120 -M /dev/fd/4 -R . | builtin_dd of=/dev/sr0 obs=32k "
      "seek=195'");
  EXPECT_EQ(offsets.first, 16);
  EXPECT_EQ(offsets.next, 3120);

  EXPECT_DOUBLE_EQ(GrowisofsParser().parse(" 12.34% done, estimate finish").percent, 12.34);
  // A total under a kilobyte cannot be divided by: written means done.
  EXPECT_DOUBLE_EQ(GrowisofsParser().parse("  512/512 (100.0%)").percent, 100);
  EXPECT_DOUBLE_EQ(GrowisofsParser().parse("  0/512 (0.0%)").percent, 0);
  // Bytes written below the session's start (or below 0) count as none done.
  GrowisofsParser further;
  further.parse("Executing 'genisoimage -C 0,1000 -M /dev/fd/3 .'");
  EXPECT_DOUBLE_EQ(further.parse("-9223372036854775808/4096000 (0.0%)").percent, 0);
  EXPECT_DOUBLE_EQ(further.parse("  1024/4096000 (0.0%)").percent, 0);
  // A number too long for 64 bits does not overflow.
  EXPECT_EQ(GrowisofsParser().parse("99999999999999999999999999 extents written").kind,
            Kind::kExtentsWritten);
}

// The percent sent for each line of a run, in order (lines without one: -1).
std::vector<double> percents(const std::vector<std::string>& lines) {
  GrowisofsParser parser;
  std::vector<double> out;
  for (const std::string& line : lines) {
    GrowisofsParser::Line info = parser.parse(line);
    bool has = info.kind == Kind::kWriteProgress || info.kind == Kind::kImagePercent ||
               info.kind == Kind::kExtentsWritten;
    out.push_back(has ? info.percent : -1);
  }
  return out;
}

TEST(GrowisofsParser, ImageProgressIsRebasedToTheNewSession) {
  // The image tool's first value after the "-C" line is the base: 40 -> 0,
  // 70 -> 50.
  EXPECT_EQ(
      percents({"Executing 'genisoimage -C 0,1000 -M /dev/fd/3 . | builtin_dd'",
                " 40.00% done, estimate finish", " 70.00% done, estimate finish", "100.00% done"}),
      (std::vector<double>{-1, 0, 50, 100}));
  // Without a further session the values pass unchanged.
  EXPECT_EQ(percents({" 40.00% done", " 70.00% done"}), (std::vector<double>{40, 70}));
}

TEST(GrowisofsParser, ProgressOfAFurtherSessionNeverGoesBackwards) {
  // Lines of a second session of growisofs-dummy: growisofs counts bytes
  // from the disc's start, the image tool percent of the whole file system,
  // and it runs ahead of the writer.
  std::vector<double> p = percents({
      "Executing 'genisoimage -C 16,3120 -M /dev/fd/4 -R -gui . | builtin_dd of=/dev/sr0 "
      "obs=32k seek=195'",
      "    6455296/9748480 (66.2%) @6.5x, remaining 0:00 RBU 100.0% UBU 100.0%",
      " 73.80% done, estimate finish Mon Dec 21 02:42:58 2026",
      "    7225344/9748480 (74.1%) @44.7x, remaining 0:00 RBU 100.0% UBU 100.0%",
      " 84.22% done, estimate finish Mon Dec 21 02:42:58 2026",
      "    8241152/9748480 (84.5%) @70.8x, remaining 0:00 RBU 100.0% UBU 100.0%",
      " 94.64% done, estimate finish Mon Dec 21 02:42:58 2026",
      "    9224192/9748480 (94.6%) @91.5x, remaining 0:00 RBU 100.0% UBU 100.0%",
      "4760 extents written (9 MB)",
      "    9748480/9748480 (100.0%) @91.3x, remaining 0:00 RBU 100.0% UBU 100.0%",
  });
  EXPECT_DOUBLE_EQ(p[1], 1);  // (6455296 - 3120 * 2048) in KB of the session's 3280 KB
  double last = 0;
  for (size_t i = 1; i < p.size(); ++i) {
    EXPECT_GE(p[i], last) << "line " << i;
    last = p[i];
  }
  EXPECT_DOUBLE_EQ(p.back(), 100);
}

TEST(GrowisofsParser, FormatProgress) {
  double percent = -1;
  EXPECT_TRUE(GrowisofsParser::parseFormatLine("* formatting 12.3%", percent));
  EXPECT_NEAR(percent, 12.3, 1e-4);
  EXPECT_FALSE(GrowisofsParser::parseFormatLine("* 4.7GB DVD+RW media detected.", percent));
  EXPECT_FALSE(GrowisofsParser::parseFormatLine(
      "* BD/DVD\xC2\xB1RW/-RAM format utility by <appro@fy.chalmers.se>, version 7.1.", percent));
  // What is no percent is no progress (the run stores it as an int).
  for (const char* line : {"* formatting    8241152/9748480 (84.5%)", "* formatting -0.5%",
                           "* formatting nan%", "* formatting inf%", "* formatting 1e39%"}) {
    percent = -1;
    EXPECT_FALSE(GrowisofsParser::parseFormatLine(line, percent)) << line;
    EXPECT_EQ(percent, -1) << line;
  }
  EXPECT_TRUE(GrowisofsParser::parseFormatLine("* formatting 100.0%", percent));
  EXPECT_EQ(percent, 100);
}

}  // namespace

// Lines the real growisofs 7.1 printed on an emulated drive (sim/mmc): an
// image onto a blank DVD+RW, then a further session (-M).
TEST(GrowisofsParser, LinesOfTheRealGrowisofs) {
  struct Case {
    const char* line;
    Kind kind;
  } cases[] = {
      {"Executing 'builtin_dd if=img40.iso of=/dev/sr1 obs=32k seek=0'", Kind::kOther},
      {"/dev/sr1: pre-formatting blank DVD+RW...", Kind::kOther},
      {"/dev/sr1: \"Current Write Speed\" is 4.1x1352KBps.", Kind::kOther},
      {"   19333120/40359936 (47.9%) @2.7x, remaining 0:06 RBU  62.7% UBU  93.8%",
       Kind::kWriteProgress},
      {"   39714816/40359936 (98.4%) @0.9x, remaining 0:00 RBU   2.0% UBU  93.8%",
       Kind::kWriteProgress},
      {"/dev/sr1: flushing cache", Kind::kOther},
      {"/dev/sr1: stopping de-icing", Kind::kOther},
      {"/dev/sr1: writing lead-out", Kind::kOther},
      {"/dev/sr1: reloading tray", Kind::kReloadingTray},
      {"Executing 'genisoimage -C 16,19712 -M /dev/fd/3 -R src | builtin_dd of=/dev/sr1 "
       "obs=32k seek=1232'",
       Kind::kSessionOffsets},
      {"19887 extents written (38 MB)", Kind::kExtentsWritten},
      {"/dev/sr1: copying volume descriptor(s)", Kind::kOther},
      // DVD+R: each session is a track closed and a session closed.
      {"/dev/sr1: closing track", Kind::kOther},
      {"/dev/sr1: closing session", Kind::kOther},
  };
  GrowisofsParser parser;
  for (const Case& c : cases) EXPECT_EQ(parser.parse(c.line).kind, c.kind) << c.line;
  GrowisofsParser further;
  GrowisofsParser::Line offsets = further.parse(cases[9].line);
  EXPECT_EQ(offsets.first, 16);
  EXPECT_EQ(offsets.next, 19712);
  GrowisofsParser image;
  EXPECT_DOUBLE_EQ(image.parse(cases[3].line).percent, 47.0);  // 18880 of 39414 KB
}
