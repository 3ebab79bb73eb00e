#include "protocol/ArgumentCodec.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/Exception.h"

namespace {

struct DecodeCase {
  const char* in;
  int protocol;
  bool utf8;
  const char* out;
};

TEST(ArgumentCodec, DecodeTable) {
  const DecodeCase cases[] = {
      {"My%20Disk", 4, false, "My Disk"},
      {"%u20AC", 4, true, "\xE2\x82\xAC"},  // the euro sign in UTF-8
      {"%u20AC", 4, false, "_"},
      {"%E9t%E9", 4, false, "\xE9t\xE9"},  // Latin-1 bytes
      {"%E9", 4, true, "\xC3\xA9"},
      {"%u00e9", 4, true, "\xC3\xA9"},  // digits in either case
      {"a%00b", 4, false, "a_b"},
      {"100%", 4, false, "100"},  // a final "%" is dropped
      {"%zz1", 4, false, "_z1"},  // malformed: escape and first digit become "_"
      {"%4", 4, false, "_"},
      {"%u12G4x", 4, false, "_2G4x"},
      {"My\\_Disk", 1, false, "My Disk"},
      {"a\\\\b\\%", 3, false, "a\\b%"},
      {"end\\", 1, false, "end"},
      {"My%20Disk", 3, false, "My%20Disk"},  // below 4 "%" is an ordinary character
  };
  for (const DecodeCase& c : cases) {
    std::string word = c.in;
    codec::decodeArgument(word, c.protocol, c.utf8);
    EXPECT_EQ(word, c.out) << c.in << " protocol " << c.protocol;
  }
}

TEST(ArgumentCodec, EncodeNameTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain.txt", "plain.txt"}, {"My Disk", "My%20Disk"}, {"50%", "50%25"},
      {"caf\xC3\xA9", "caf%E9"},   // UTF-8 two-byte sequence: one character
      {"\xE2\x82\xAC", "%u20AC"},  // three-byte sequence
      {"bad\xE9", "bad%E9"},       // an invalid byte stands for itself
      {"tab\tx~", "tab%09x~"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(codec::encodeName(in), out) << in;
}

TEST(ArgumentCodec, CheckFileName) {
  for (const char* bad : {"..", "../x", "a/../b", "a//..//b", "a/.."}) {
    try {
      codec::checkFileName(bad);
      ADD_FAILURE() << bad;
    } catch (Exception* e) {
      std::unique_ptr<Exception> owned(e);
      EXPECT_EQ(e->getMessage().view(), "file name contains /../");
    }
  }
  for (const char* good : {"a..b", "...", "a/.b", "/abs/x", "x..", ".hidden"})
    EXPECT_NO_THROW(codec::checkFileName(good)) << good;
}

}  // namespace
