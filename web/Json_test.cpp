/*
 * Checks quoting and parsing against literal byte strings: escapes and UTF-8 in both directions,
 * the kinds of values, and a list of malformed bodies that must each be refused.
 */
#include "web/Json.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/Exception.h"

namespace {

TEST(Json, QuoteEscapesAndKeepsUtf8) {
  EXPECT_EQ(json::quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
  EXPECT_EQ(json::quote("caf\xC3\xA9 \xE2\x82\xAC"), "\"caf\xC3\xA9 \xE2\x82\xAC\"");
  // Bytes that are no UTF-8 become U+FFFD: the answer stays valid JSON.
  EXPECT_EQ(json::quote("x\xE9y\xC3"), "\"x\xEF\xBF\xBDy\xEF\xBF\xBD\"");
}

TEST(Json, ParsesFlatObjects) {
  auto o = json::parseObject(
      " {\"volumeID\":\"My \\u00e9 \\ud83d\\ude00\",\"copies\":2,\"verify\":true,\"x\":null} ");
  EXPECT_EQ(o["volumeID"].text, "My \xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(o["copies"].kind, json::Value::kNumber);
  EXPECT_EQ(o["copies"].text, "2");
  EXPECT_EQ(o["verify"].kind, json::Value::kBool);
  EXPECT_EQ(o["x"].kind, json::Value::kNull);
  EXPECT_TRUE(json::parseObject("{}").empty());
  // Numbers keep their spelling: "1E+3" is not turned into 1000.
  auto n = json::parseObject(R"({"a":-0,"b":10.25,"c":1E+3,"d":2e-2,"e":0.5})");
  EXPECT_EQ(
      n["a"].text + " " + n["b"].text + " " + n["c"].text + " " + n["d"].text + " " + n["e"].text,
      "-0 10.25 1E+3 2e-2 0.5");
}

TEST(Json, RefusesWhatIsNotAFlatObject) {
  for (const char* bad : {"", "[]", "{\"a\":{}}", "{\"a\":[1]}", "{\"a\":1,}", "{\"a\":1} x",
                          "{\"a\":1,\"a\":2}", "{\"a\":\"\\x\"}", "{\"a\":\"\\ud800\"}",
                          "{\"a\":\"line\nfeed\"}", "{a:1}", "{\"a\":-}", "{\"a\":\"open}",
                          // numbers as JSON writes them, and nothing else
                          "{\"a\":1-5}", "{\"a\":.}", "{\"a\":e}", "{\"a\":1.}", "{\"a\":.5}",
                          "{\"a\":1e}", "{\"a\":1e+}", "{\"a\":01}", "{\"a\":--1}", "{\"a\":+1}"}) {
    // A body that is accepted is recorded as a failure without ending the loop, so the remaining
    // ones are still tried.
    try {
      json::parseObject(bad);
      ADD_FAILURE() << "accepted: " << bad;
    } catch (Exception* e) {
      // The exception arrives as a pointer; this deletes it.
      std::unique_ptr<Exception> owned(e);
      EXPECT_EQ(e->getMessage().str().rfind("invalid JSON: ", 0), 0u) << bad;
    }
  }
}

}  // namespace
