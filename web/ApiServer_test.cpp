/*
 * Pins down the two static text helpers of ApiServer, path checking and query decoding, with plain
 * strings and no socket or session.
 */
#include "web/ApiServer.h"

#include <gtest/gtest.h>

namespace {

TEST(ApiServer, PathRules) {
  // True marks a path that is accepted. Dots are refused only as a whole component, so "..a/b.."
  // passes; C0 AF is an overlong "/".
  const std::pair<const char*, bool> table[] = {
      {"a.txt", true},
      {"docs/deep er/caf\xC3\xA9.txt", true},
      {"..a/b..", true},
      {"", false},
      {"/etc/passwd", false},
      {"../x", false},
      {"a/../b", false},
      {"a/..", false},
      {"a//b", false},
      {"./a", false},
      {"a/", false},
      {"a\nputFile x", false},
      {"tab\there", false},
      {"latin1-\xE9", false},
      {"overlong-\xC0\xAF", false},
      // Four hex digits of the protocol's "%u" carry nothing above U+FFFF.
      {"smile-\xF0\x9F\x98\x80.txt", false},
      {"euro-\xE2\x82\xAC.txt", true},
  };
  // An empty result means accepted, otherwise it is the reason, printed on a mismatch.
  for (const auto& [path, good] : table)
    EXPECT_EQ(ApiServer::checkPath(path).empty(), good)
        << path << ": " << ApiServer::checkPath(path);
}

TEST(ApiServer, QueryDecoding) {
  EXPECT_EQ(ApiServer::decodeQuery("a%20b+c%2Fd%C3%A9"), "a b c/d\xC3\xA9");
  EXPECT_EQ(ApiServer::decodeQuery("100%"), "100%");
  // A "%" without two hex digits after it stays as it is.
  EXPECT_EQ(ApiServer::decodeQuery("%zz%4"), "%zz%4");
}

}  // namespace
