#include "client/ArgumentEncoder.h"

#include <gtest/gtest.h>

#include <memory>

#include "client/ClientFailure.h"

TEST(ArgumentEncoder, EncodesWhatTheServerWouldSplitOrMisread) {
  struct Case {
    const char* local;
    const char* wire;
  } cases[] = {
      {"plain-name_1.txt", "plain-name_1.txt"},
      {"My Disk", "My%20Disk"},
      {"100%", "100%25"},
      {"tab\there", "tab%09here"},
      {"\xC3\xA9t\xC3\xA9", "%E9t%E9"},  // é: a code below 256 has two digits
      {"\xE2\x82\xAC 5", "%u20AC%205"},  // € is U+20AC
      {"\xD0\x96", "%u0416"},            // Cyrillic Zhe
      {"caf\xE9", "caf%E9"},             // a stray Latin-1 byte stands for itself
      {"\xE2\x82", "%E2%82"},            // a cut UTF-8 sequence: bytes
      {"a/b c/d", "a/b%20c/d"},          // slashes stay: they are path separators
      {"back\\slash", "back\\slash"},
      {"\x7F", "%7F"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.wire, ArgumentEncoder::encode(c.local)) << c.local;
  }
}

TEST(ArgumentEncoder, RefusesCharactersAboveTheFourDigitRange) {
  try {
    ArgumentEncoder::encode("smile \xF0\x9F\x98\x80");
    FAIL() << "no throw";
  } catch (ClientFailure* e) {
    std::unique_ptr<ClientFailure> owned(e);
    EXPECT_EQ(exitcode::kLocalFile, e->status());
    EXPECT_NE(std::string::npos, std::string(e->what()).find("U+FFFF"));
  }
}

TEST(ArgumentEncoder, DecodesServerNames) {
  EXPECT_EQ("My Song.mp3", ArgumentEncoder::decode("My%20Song.mp3"));
  EXPECT_EQ("\xC3\xA9t\xC3\xA9", ArgumentEncoder::decode("%E9t%E9"));
  EXPECT_EQ("\xE2\x82\xAC", ArgumentEncoder::decode("%u20AC"));
  EXPECT_EQ("50%", ArgumentEncoder::decode("50%25"));
  EXPECT_EQ("odd%zz", ArgumentEncoder::decode("odd%zz"));  // not an escape: kept
}
