/*
 * Runs one table of values through ApiArgument: each is either refused with the expected reason,
 * or encoded and decoded by the server's codec back to the same text. Accepted values must also
 * stay one word of a command line and survive the double encoding of keys.
 */
#include "web/ApiArgument.h"

#include <gtest/gtest.h>

#include "protocol/ArgumentCodec.h"

namespace {

// What may become a protocol argument, and how it arrives: every accepted
// value, encoded, is one word that the server's decoding turns back into
// the value.
TEST(ApiArgument, RefusedControlsAndEncodedRest) {
  struct Case {
    const char* what;
    std::string text;
    bool utf8Only;
    const char* refusal;  // "" when accepted
  } cases[] = {
      {"a medium", "CD-R", true, ""},
      {"a command in a medium", "CD-R\nburnSession", true, "holds a control character (code 10)"},
      {"a carriage return", "CD-R\rx", true, "control character (code 13)"},
      {"a tab", "API\tdisc", true, "control character (code 9)"},
      {"DEL", "x\x7F", true, "control character (code 127)"},
      {"NUL", std::string("a\0b", 3), true, "control character (code 0)"},
      {"blanks and percent", "100 % API disc", true, ""},
      {"non-ASCII", "Caf\xC3\xA9 \xE2\x82\xAC", true, ""},
      {"above U+FFFF", "\xF0\x9F\x98\x80.txt", true, "above U+FFFF"},
      {"Latin-1 byte in a name", "caf\xE9", true, "no UTF-8"},
      {"Latin-1 byte in a password", "geheim\xE9", false, ""},
      {"a line feed in a password", "pass\nquit", false, "control character (code 10)"},
  };
  for (const Case& c : cases) {
    std::string why = ApiArgument::refusal(c.text, c.utf8Only);
    // An empty expectation takes the round trip; any other only has to occur within the reason, so
    // a row may hold just a part of it.
    if (*c.refusal == '\0') {
      EXPECT_EQ(why, "") << c.what;
      std::string word = ApiArgument::encode(c.text);
      EXPECT_EQ(word.find_first_of(" \t\r\n"), std::string::npos) << c.what << ": " << word;
      ASSERT_EQ(codec::splitWords(("setVolumeID " + word).c_str()).size(), 2u) << c.what;
      // Decodes in place: from here on `word` is the decoded text.
      codec::decodeArgument(word, 4, c.utf8Only);
      EXPECT_EQ(word, c.text) << c.what;
      // A key is decoded twice by the server.
      std::string key = ApiArgument::encodeKey(c.text);
      // The first blank of "100 % API disc" became %20 and then %2520; one decoding gives %20
      // again, the second the blank.
      codec::decodeArgument(key, 4, c.utf8Only);
      codec::decodeArgument(key, 4, c.utf8Only);
      EXPECT_EQ(key, c.text) << c.what;
    } else {
      EXPECT_NE(why.find(c.refusal), std::string::npos) << c.what << ": " << why;
    }
  }
}

}  // namespace
