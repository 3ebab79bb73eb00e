/*
 * Checks the text rules of ConfigReader: how a line splits into key and value, and how booleans
 * and two kinds of integer are parsed. Each test runs tables of inputs against expected results.
 * Refused boolean and integer texts must throw an Exception*, whose message messageOf reads and
 * whose memory it frees.
 */
#include "config/ConfigReader.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/Exception.h"

namespace {
// The reader throws exceptions allocated with new, so the catcher has to delete them. The message
// is copied into the returned string before `owned` frees its exception, so call this once per
// exception.
std::string messageOf(Exception* e) {
  std::unique_ptr<Exception> owned(e);
  return e->getMessage().str();
}
}  // namespace

TEST(ConfigReaderTest, SplitsLines) {
  struct Case {
    const char* line;
    bool applied;
    const char* key;
    const char* value;
  } cases[] = {
      {"logDir /var/log\n", true, "logDir", "/var/log"},
      {"logDir=/var/log\n", true, "logDir", "/var/log"},
      {"logDir = /var/log\n", true, "logDir", "/var/log"},
      {"\t  logDir\t=\t/var/log  \t\n", true, "logDir", "/var/log"},
      {"organization = a b = c \n", true, "organization", "a b = c"},
      {"# comment\n", false, "", ""},
      {"#logLevel=3", false, "", ""},
      {"  # word\n", true, "#", "word"},  // a "#" after blanks is no comment
      {"\n", false, "", ""},
      {"   \t \n", false, "", ""},
      {"debug\n", true, "debug", ""},
      {"= value\n", true, "", "value"},
      {"key==value", true, "key", "value"},
      {"cdrecordArgs=-v  \r\n", true, "cdrecordArgs", "-v  \r"},  // only blanks and tabs are cut
  };
  for (const Case& c : cases) {
    // Both start as "stale" so that an empty expected result, such as the value of "debug\n",
    // proves that splitLine cleared the string.
    std::string key = "stale", value = "stale";
    EXPECT_EQ(ConfigReader::splitLine(c.line, key, value), c.applied) << c.line;
    if (c.applied) {
      EXPECT_EQ(key, c.key) << c.line;
      EXPECT_EQ(value, c.value) << c.line;
    }
  }
}

TEST(ConfigReaderTest, BooleanRule) {
  for (const char* t : {"1", "on", "true", " on\t", "\ttrue  "})
    EXPECT_TRUE(ConfigReader::parseBoolean(t)) << t;
  for (const char* f : {"0", "off", "false", "  off "})
    EXPECT_FALSE(ConfigReader::parseBoolean(f)) << f;
  // Words must match whole and in lower case. An empty text is refused here, while parseInteger
  // turns it into 0.
  for (const char* bad : {"yes", "ON", "True", "", "o n", "2"}) {
    try {
      ConfigReader::parseBoolean(bad);
      // Reached only when nothing was thrown; without it a wrongly accepted text would pass
      // unnoticed.
      ADD_FAILURE() << bad;
    } catch (Exception* e) {
      EXPECT_EQ(messageOf(e), "invalid boolean") << bad;
    }
  }
}

TEST(ConfigReaderTest, IntegerRule) {
  struct Case {
    const char* text;
    int32_t value;
  } cases[] = {{"12", 12},
               {"  12", 12},
               {"-5", -5},
               {"", 0},
               {"-", 0},
               {"007", 7},
               {"2147483648", INT32_MIN}};  // no range check: wraps at 32 bits
  for (const Case& c : cases) EXPECT_EQ(ConfigReader::parseInteger(c.text), c.value) << c.text;
  // Leading blanks pass, but a leading tab, a trailing blank or a plus sign does not; parseDecimal
  // below takes the tab and the plus.
  for (const char* bad : {"1O", "12 ", "+3", "\t3", "--1", "3.5", "0x10"}) {
    try {
      ConfigReader::parseInteger(bad);
      ADD_FAILURE() << bad;
    } catch (Exception* e) {
      EXPECT_EQ(messageOf(e), std::string("invalid integer <") + bad + ">");
    }
  }
}

TEST(ConfigReaderTest, StrictDecimalRule) {
  struct Case {
    const char* text;
    int value;
  } cases[] = {{"4", 4}, {"", 0}, {" \t12", 12}, {"+3", 3}, {"-8", -8}};
  for (const Case& c : cases) EXPECT_EQ(ConfigReader::parseDecimal(c.text), c.value) << c.text;
  for (const char* bad : {"4x", "x", "+", "1 2", "3.0"}) {
    try {
      ConfigReader::parseDecimal(bad);
      ADD_FAILURE() << bad;
    } catch (Exception* e) {
      EXPECT_EQ(messageOf(e), "invalid integer value") << bad;
    }
  }
}
