#include "protocol/SessionInfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/Exception.h"

namespace {

std::string makeTempDir() {
  char name[] = "/tmp/redodorud-info-XXXXXX";
  return mkdtemp(name);
}

// Gives an empty string for an absent file too, so a test that expects an empty file must check
// separately that it exists.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace

TEST(SessionInfo, ParsesByTheConfigurationRules) {
  struct Case {
    const char* text;
    long long kb;
    int files, tracks;
  } cases[] = {
      {"sizeInKBytes=12\nfiles=3\ntracks=2\n", 12, 3, 2},
      {"  \tfiles = = 7  \t\ntracks\t9\n", 0, 7, 9},               // blanks, tabs, runs of "="
      {"#files=5\nfiles=1\n", 0, 1, 0},                            // comment ignored
      {"other=4\n\nsizeInKBytes=5000000000", 5000000000LL, 0, 0},  // unknown key, last line open
      {"", 0, 0, 0},                                               // absent keys count 0
  };
  for (const Case& c : cases) {
    SessionInfo info = SessionInfo::parse(c.text);
    EXPECT_EQ(info.sizeInKBytes, c.kb) << c.text;
    EXPECT_EQ(info.files, c.files) << c.text;
    EXPECT_EQ(info.tracks, c.tracks) << c.text;
  }
}

TEST(SessionInfo, ALongLineIsReadInPiecesOf1023) {
  // A reader with a 1024-byte buffer sees the tail of a long line as a line
  // of its own; here the tail is a key.
  std::string text = "x" + std::string(1022, ' ') + "files=4\n";
  // The first piece is "x" and 1022 blanks, an unknown key without a value; the second is exactly
  // "files=4".
  EXPECT_EQ(SessionInfo::parse(text).files, 4);
  // The first piece holds "files=" and 1017 digits, which overflow and are clamped; the remaining
  // 83 digits form an unknown key. The test asks only for a value other than 0.
  EXPECT_EQ(SessionInfo::parse("files=" + std::string(1100, '1')).files != 0, true);
}

TEST(SessionInfo, WritesTheThreeLinesAndReadsThemBack) {
  std::string dir = makeTempDir();
  EXPECT_FALSE(SessionInfo::isSession(dir));
  ASSERT_TRUE(SessionInfo::createEmpty(dir));
  EXPECT_TRUE(SessionInfo::isSession(dir));
  EXPECT_EQ(slurp(SessionInfo::pathIn(dir)), "");
  SessionInfo info;
  info.sizeInKBytes = 1025;
  info.files = 2;
  info.tracks = 3;
  ASSERT_TRUE(info.write(dir));
  EXPECT_EQ(slurp(SessionInfo::pathIn(dir)), "sizeInKBytes=1025\nfiles=2\ntracks=3\n");
  SessionInfo back = SessionInfo::read(dir);
  EXPECT_EQ(back.sizeInKBytes, 1025);
  EXPECT_EQ(back.files, 2);
  EXPECT_EQ(back.tracks, 3);
  // The rename must have used up the temporary file.
  EXPECT_NE(access((SessionInfo::pathIn(dir) + ".new").c_str(), F_OK), 0);
  // Files linked from the server itself add a fourth line, kept apart from
  // the size the spool adds up.
  info.linkedKBytes = 4096;
  ASSERT_TRUE(info.write(dir));
  EXPECT_EQ(slurp(SessionInfo::pathIn(dir)),
            "sizeInKBytes=1025\nfiles=2\ntracks=3\nlinkedKBytes=4096\n");
  back = SessionInfo::read(dir);
  EXPECT_EQ(back.sizeInKBytes, 1025);
  EXPECT_EQ(back.linkedKBytes, 4096);
  // The info file has to go first, because rmdir removes only an empty directory.
  unlink(SessionInfo::pathIn(dir).c_str());
  rmdir(dir.c_str());
}

TEST(SessionInfo, AMissingFileThrowsTheGivenText) {
  std::string dir = makeTempDir();
  try {
    SessionInfo::read(dir);
    FAIL();
  } catch (Exception* e) {
    // Exceptions are thrown as pointers, so whoever catches one has to delete it.
    std::unique_ptr<Exception> owned(e);
    EXPECT_STREQ(owned->what(), "internal error: Cannot read sessionInfo.");
  }
  try {
    SessionInfo::read(dir, "internal error: can't read sessionInfo");
    FAIL();
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    EXPECT_STREQ(owned->what(), "internal error: can't read sessionInfo");
  }
  rmdir(dir.c_str());
}

TEST(SessionInfo, IncompleteUploadsAndTheTemporaryMarkGoThroughTheFile) {
  // Paths with blanks, "%", a newline and more than a line's 1023 bytes.
  const std::string longName = "track001/" + std::string(1500, 'l');
  SessionInfo info;
  info.files = 2;
  info.temporary = true;
  for (const std::string& path : {std::string("track001/a b%c.txt"), std::string("track002.wav"),
                                  std::string("track001/new\nline"), longName})
    EXPECT_TRUE(info.markIncomplete(path));
  EXPECT_FALSE(info.markIncomplete("track002.wav"));  // once only
  std::string text = info.text();
  EXPECT_NE(text.find("incomplete=track001/a%20b%25c.txt\n"), std::string::npos) << text;
  EXPECT_NE(text.find("incomplete=track001/new%0Aline\n"), std::string::npos) << text;
  EXPECT_NE(text.find("temporary=1\n"), std::string::npos);
  SessionInfo back = SessionInfo::parse(text);
  EXPECT_EQ(back.incomplete, info.incomplete);
  EXPECT_TRUE(back.temporary);
  EXPECT_EQ(back.files, 2);
  // Ending a directory's uploads ends those below it, not its namesakes.
  back.markIncomplete("track001/ab");
  EXPECT_FALSE(back.markComplete("track001/a"));  // neither "track001/ab" nor "a b%c.txt"
  EXPECT_EQ(back.incomplete.size(), 5u);
  EXPECT_TRUE(back.markComplete("track001"));
  EXPECT_EQ(back.incomplete, std::vector<std::string>{"track002.wav"});
  // A file of the old format has no such keys: nothing incomplete.
  SessionInfo old = SessionInfo::parse("sizeInKBytes=5\nfiles=1\ntracks=1\n");
  EXPECT_TRUE(old.incomplete.empty());
  EXPECT_FALSE(old.temporary);
}
