/*
 * Feeds canned output lines to the version readers and checks the two texts of a reading, or the
 * message and help of the thrown exception. No external program runs: out() wraps lines and an
 * exit result as the readers take them, and failureOf() turns a throw into values that the case
 * tables can compare. The cases cover current tools, older spellings, the growisofs minimum, the
 * failures and malformed lines.
 */
#include "config/ToolVersion.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "core/Exception.h"

namespace {

// The Debian tools on this machine, as their version calls print them.
const std::vector<std::string> kWodim = {
    "Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd ",
    "Wodim 1.1.11", "Copyright (C) 2006 Cdrkit suite contributors",
    "Based on works from Joerg Schilling, Copyright (C) 1995-2006, J. Schilling"};
const std::vector<std::string> kGenisoimage = {
    "mkisofs 2.01 is not what you see here. This line is only a fake for too clever",
    "GUIs and other frontend applications. In fact, this program is:",
    "genisoimage 1.1.11 (Linux)"};
const std::vector<std::string> kGrowisofs = {
    "* growisofs by <appro@fy.chalmers.se>, version 7.1,",
    "  front-ending to genisoimage: genisoimage 1.1.11 (Linux)"};
const std::vector<std::string> kMpg123 = {
    "",
    "\tversion 1.31.2; written and copyright by Michael Hipp and others",
    "\tfree software (LGPL) without any warranty but with best wishes",
    "",
    "usage: mpg123 [option(s)] [file(s) | URL(s) | -]",
    "        --version          give name / version string"};
const std::vector<std::string> kOgg123 = {"ogg123 from vorbis-tools 1.4.2"};
// SoX names itself as it was called.
const std::vector<std::string> kSox = {
    "/usr/bin/sox:      SoX v14.4.2", "",
    "Usage summary: [gopts] [[fopts] infile]... [fopts] outfile [effect [effopt]]..."};

struct Failure {
  std::string message, help;
};

// Runs the action and returns the message and help of what it threw. When nothing is thrown, the
// placeholder message matches no expected one, so the comparison fails with a readable text.
Failure failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (Exception* e) {
    // Owns the exception from here on; both texts are copied into the result before it is deleted.
    std::unique_ptr<Exception> owned(e);
    return {e->getMessage().str(), e->getHelp().str()};
  }
  return {"(nothing thrown)", ""};
}

// The result defaults to success, so a case names it only where the tool is meant to fail.
ToolVersion::Output out(std::vector<std::string> lines, int result = 0) {
  return {std::move(lines), result};
}

}  // namespace

TEST(ToolVersion, TodaysDebianToolsPassAndShowTheirOwnNames) {
  ToolVersion::Reading r = ToolVersion::cdrecord(out(kWodim));
  // The line ends in a blank, which is gone here because the two words are read apart and joined
  // again.
  EXPECT_EQ("Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd",
            r.version);
  // The first line contains "yelling-line", which sends the reader to the second line for the
  // name.
  EXPECT_EQ("Wodim 1.1.11", r.shown);

  r = ToolVersion::mkisofs(out(kGenisoimage));
  // The version keeps just the first two words of the first line; the shown text comes from the
  // last line, which starts with "genisoimage ".
  EXPECT_EQ("mkisofs 2.01", r.version);
  EXPECT_EQ("genisoimage 1.1.11 (Linux)", r.shown);

  r = ToolVersion::growisofs(out(kGrowisofs), "/usr/bin/growisofs");
  // Taken from "version 7.1," in the longer form of the line and cut at the comma.
  EXPECT_EQ("7.1", r.version);
  EXPECT_EQ("growisofs 7.1", r.shown);

  // The rules read nothing from today's mpg123 and SoX; the checks pass.
  r = ToolVersion::mpg123(out(kMpg123), "/usr/bin/mpg123");
  // The line starts with a tab and a lower-case "version", so the "Version %s" rule does not match
  // it.
  EXPECT_EQ("", r.version);
  EXPECT_EQ("mpg123 1.31.2", r.shown);

  r = ToolVersion::ogg123(out(kOgg123), "/usr/bin/ogg123");
  EXPECT_EQ("from vorbis-tools 1.4.2", r.version);
  EXPECT_EQ("ogg123 from vorbis-tools 1.4.2", r.shown);
  // Has no expectation of its own: an exception thrown here would fail the test.
  ToolVersion::refuseOldOgg123(r.version);

  r = ToolVersion::sox(out(kSox), "/usr/bin/sox");
  EXPECT_EQ("", r.version);
  EXPECT_EQ("SoX v14.4.2", r.shown);
}

TEST(ToolVersion, OlderSpellingsAreReadByTheRules) {
  // Without "yelling-line" the shown text equals the version, and "(i686)" is dropped as the third
  // word.
  EXPECT_EQ("Cdrecord-Clone 2.01",
            ToolVersion::cdrecord(out({"Cdrecord-Clone 2.01 (i686)"})).shown);
  // The first line mentions ".mkisofsrc" and is skipped, so the version comes from the second.
  ToolVersion::Reading r = ToolVersion::mkisofs(
      out({"/etc/.mkisofsrc: unknown option", "mkisofs 2.01a34 (i686-pc-linux-gnu)"}));
  EXPECT_EQ("mkisofs 2.01a34", r.version);
  // The minor number is compared as 21, not digit by digit, so 5.21 lies above the minimum 5.2.
  EXPECT_EQ("5.21", ToolVersion::growisofs(out({"growisofs 5.21"}), "g").version);
  r = ToolVersion::mpg123(out({"High Performance MPEG 1.0/2.0/2.5 Audio Player", "Version 0.59r"}),
                          "m");
  EXPECT_EQ("0.59r", r.version);
  EXPECT_EQ("mpg123 0.59r", r.shown);
  // The older form has "Version" right after the colon, so here the rule itself reads the number
  // and `shown` is built from it.
  r = ToolVersion::sox(out({"sox: Version 12.17.4"}), "s");
  EXPECT_EQ("12.17.4", r.version);
  EXPECT_EQ("sox 12.17.4", r.shown);
}

// Walks along the minimum of 5.2: 5.2 itself passes in the short form, 5.1 and 4.9 are refused as
// too old, and lines without a "major.minor" number count as unexpected output.
TEST(ToolVersion, DvdToolVersionsAtAndAroundTheMinimum) {
  struct Case {
    std::string line;
    std::string version;  // "" when refused
    std::string message;
  };
  const Case cases[] = {
      {"* growisofs by <appro@fy.chalmers.se>, version 5.21,", "5.21", ""},
      {"* growisofs by <appro@fy.chalmers.se>, version 6.0,", "6.0", ""},
      {"growisofs 5.2", "5.2", ""},
      {"* growisofs by <appro@fy.chalmers.se>, version 5.1,", "", "growisofs 5.1 is to old"},
      {"* growisofs by <appro@fy.chalmers.se>, version 4.9,", "", "growisofs 4.9 is to old"},
      {"growisofs 5", "", "Unexpected output of \"growisofs -version\""},
      {"growisofs: command not found", "", "Unexpected output of \"growisofs -version\""},
      {"* growisofs by <appro@fy.chalmers.se>", "", "Unexpected output of \"growisofs -version\""},
  };
  for (const Case& c : cases) {
    // An empty message marks a version that must be accepted; the remaining cases must fail with
    // both the message and the DVD help page.
    if (c.message.empty()) {
      EXPECT_EQ(c.version, ToolVersion::growisofs(out({c.line}), "g").version) << c.line;
      continue;
    }
    Failure f = failureOf([&] { ToolVersion::growisofs(out({c.line}), "g"); });
    EXPECT_EQ(c.message, f.message) << c.line;
    EXPECT_EQ("/config/error/dvd+rw-tools.html", f.help) << c.line;
  }
}

// Each output is shaped to reach one particular check. The failing cdrecord case, for example,
// uses lines that read well, so only its exit result of 1 can cause the error. In the silent cases
// with result 128 the empty output decides, because the readers test it first.
TEST(ToolVersion, EveryFailureHasItsMessageAndHelp) {
  struct Case {
    const char* what;
    std::function<void()> check;
    Failure expected;
  };
  const Case cases[] = {
      {"cdrecord silent", [] { ToolVersion::cdrecord(out({})); }, {"Cannot run cdrecord", ""}},
      {"cdrecord one word",
       [] { ToolVersion::cdrecord(out({"cdrecord"})); },
       {"Cannot get version of cdrecord", ""}},
      {"cdrecord resmgr",
       [] { ToolVersion::cdrecord(out({"Cdrecord-Clone 2.01-resmgr (i686)"})); },
       {"cdrecord with resmgr patch", "/config/error/resmgrPatch.html"}},
      {"cdrecord fails",
       [] { ToolVersion::cdrecord(out(kWodim, 1)); },
       {"Error running \"cdrecord -version\"", ""}},
      {"mkisofs silent", [] { ToolVersion::mkisofs(out({})); }, {"Cannot run mkisofs", ""}},
      {"mkisofs fails",
       [] { ToolVersion::mkisofs(out(kGenisoimage, 2)); },
       {"Error running mkisofs -version", ""}},
      {"mkisofs only rc lines",
       [] { ToolVersion::mkisofs(out({"warning: /root/.mkisofsrc ignored"})); },
       {"Cannot get the version of mkisofs", ""}},
      {"mkisofs one word",
       [] { ToolVersion::mkisofs(out({"mkisofs"})); },
       {"Cannot get the version of mkisofs", ""}},
      {"growisofs silent",
       [] { ToolVersion::growisofs(out({}, 128), "/x/growisofs-dummy"); },
       {"Cannot run growisofs (/x/growisofs-dummy)", "/config/error/dvd+rw-tools.html"}},
      {"mpg123 silent",
       [] { ToolVersion::mpg123(out({}, 128), "/usr/bin/mpg123"); },
       {"Cannot run mpg123 (/usr/bin/mpg123)", "/config/error/mpg123.html"}},
      {"ogg123 silent",
       [] { ToolVersion::ogg123(out({}, 128), "/usr/bin/ogg123"); },
       {"Cannot run ogg123 (/usr/bin/ogg123)", "/config/error/ogg123.html"}},
      {"ogg123 1.0rc3",
       [] {
         // Reading "1.0rc3" succeeds; the exception comes from the second call. The version
         // excludes the tool name, which the message puts in front again.
         ToolVersion::refuseOldOgg123(ToolVersion::ogg123(out({"ogg123 1.0rc3"}), "o").version);
       },
       {"ogg123 1.0rc3 does not work with REDodorud. Get 1.0!", "/config/error/ogg123.html"}},
      {"ogg123 from vorbis-tools 1.0rc3",
       [] {
         // Here the version is "from vorbis-tools 1.0rc3": the mark is found anywhere in the text,
         // not just at its start.
         ToolVersion::refuseOldOgg123(
             ToolVersion::ogg123(out({"ogg123 from vorbis-tools 1.0rc3"}), "o").version);
       },
       {"ogg123 from vorbis-tools 1.0rc3 does not work with REDodorud. Get 1.0!",
        "/config/error/ogg123.html"}},
      {"sox silent",
       [] { ToolVersion::sox(out({}, 128), "/usr/bin/sox"); },
       {"Cannot run sox (/usr/bin/sox)", "/config/error/sox.html"}},
  };
  for (const Case& c : cases) {
    Failure f = failureOf(c.check);
    EXPECT_EQ(c.expected.message, f.message) << c.what;
    EXPECT_EQ(c.expected.help, f.help) << c.what;
  }
}

// The loop expects no particular text; it passes when no reader crashes or throws. The lines are
// not empty, so the "Cannot run" check does not apply.
TEST(ToolVersion, ReadersSurviveHostileLines) {
  // A single word as long as its line fills a reader's buffer up to the terminator.
  std::string huge(4096, 'x');
  // Conversion marks in a tool's output must be treated as plain characters, since the line is the
  // text scanned and not the format.
  std::string percent = "%s%n%s %[^:] Version %s";
  for (const std::string& line : {huge, percent, std::string("\t"), std::string(":")}) {
    ToolVersion::mpg123(out({line}), "m");
    ToolVersion::ogg123(out({line}), "o");
    ToolVersion::sox(out({line}), "s");
  }
  // Two words are kept and the 4096 characters of the third are left unread.
  EXPECT_EQ("x x", ToolVersion::cdrecord(out({"x x " + huge})).version);
}
