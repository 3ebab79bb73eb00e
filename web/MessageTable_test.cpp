#include "web/MessageTable.h"

#include <gtest/gtest.h>

namespace {

TEST(MessageTable, LookupRules) {
  MessageTable table(
      "Status page = Statusseite\n"
      "Status=Status\n"
      "Sessions   =   Sitzungen\n"
      "Joined = first \\\n  second\\\nthird\n"
      "Windows = line\r\n"
      "NoEquals Wert\n"
      "Sessions = zweite\n"
      "Empty =\n"
      "Last = no newline");
  struct Case {
    const char* key;
    const char* value;  // null: no line matches
  } cases[] = {
      {"Status", "Status"},
      {"Status page", "Statusseite"},
      {"Sessions", "Sitzungen"},          // blanks around "="; the first line wins
      {"Joined", "first   secondthird"},  // continuations keep leading blanks
      {"Windows", "line\r"},              // a carriage return belongs to the value
      {"NoEquals", nullptr},
      {"Stat", nullptr},  // a prefix of a key is no key
      {"Empty", ""},
      {"Last", "no newline"},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<std::string> value = table.lookup(c.key);
    if (c.value == nullptr) {
      EXPECT_FALSE(value.has_value()) << c.key;
    } else {
      ASSERT_TRUE(value.has_value()) << c.key;
      EXPECT_EQ(*value, c.value) << c.key;
    }
  }
}

TEST(MessageTable, BackslashAtEndOfFileIsKept) {
  MessageTable table("Key = value\\");
  EXPECT_EQ(table.lookup("Key").value(), "value\\");
}

TEST(MessageTable, TranslateUsesTablesInOrderAndKeepsUnknownKeys) {
  std::vector<MessageTable> tables{MessageTable("Sessions = Sitzungen\n"),
                                   MessageTable("Sessions = Sessions\nDate = Date\n")};
  std::string page = "<th><i18n>Sessions</i18n></th><th><i18n>Date</i18n></th><i18n>Unknown</i18n>";
  MessageTable::translate(page, tables);
  EXPECT_EQ(page, "<th>Sitzungen</th><th>Date</th>Unknown");
}

TEST(MessageTable, TranslateRescansInsertedValuesAndStopsAtTheLimit) {
  std::vector<MessageTable> tables{MessageTable("outer = [<i18n>inner</i18n>]\ninner = x\n")};
  std::string page = "<i18n>outer</i18n>";
  MessageTable::translate(page, tables);
  EXPECT_EQ(page, "[x]");

  std::string many;
  for (int i = 0; i < 5; ++i) many += "<i18n>inner</i18n>";
  MessageTable::translate(many, tables, 3);
  EXPECT_EQ(many, "xxx<i18n>inner</i18n><i18n>inner</i18n>");
}

TEST(MessageTable, UnclosedTagIsDroppedAndEndsTranslation) {
  std::vector<MessageTable> tables{MessageTable("a = A\n")};
  std::string page = "<i18n>a and more <i18n>a</i18n>";
  MessageTable::translate(page, tables);
  // The first key runs to the first closing tag ("a and more <i18n>a", which
  // no table knows); the inner opening tag is then dropped without a close.
  EXPECT_EQ(page, "a and more a");
  std::string open = "x <i18n>a";
  MessageTable::translate(open, tables);
  EXPECT_EQ(open, "x a");
}

}  // namespace
