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

namespace {

// The translation rule as it reads, in place: round by round the first tag
// from a little before the last replacement. The one-pass translate must give
// the same page for every input, the odd ones included.
void referenceTranslate(std::string& page, const std::vector<MessageTable>& tables, int limit) {
  const std::string open = "<i18n>", close = "</i18n>";
  size_t from = 0;
  for (int round = 0; round < limit; ++round) {
    size_t o = page.find(open, from);
    if (o == std::string::npos) return;
    page.erase(o, open.size());
    size_t c = page.find(close, o);
    if (c == std::string::npos) return;
    page.erase(c, close.size());
    from = o >= open.size() ? o - open.size() : 0;
    std::string key = page.substr(o, c - o);
    for (const MessageTable& table : tables)
      if (auto value = table.lookup(key)) {
        page.replace(o, c - o, *value);
        break;
      }
  }
}

// A linear scan with the documented rule, for the index.
std::optional<std::string> referenceLookup(const std::string& text, const std::string& key) {
  size_t line = 0;
  while (!key.empty() && line < text.size()) {
    size_t end = text.find('\n', line);
    if (end == std::string::npos) end = text.size();
    if (text.compare(line, key.size(), key) == 0 && end - line >= key.size()) {
      size_t p = line + key.size();
      while (p < end && text[p] == ' ') ++p;
      if (p < end && text[p] == '=') return MessageTable(text.substr(line)).lookup(key);
    }
    line = end + 1;
  }
  return std::nullopt;
}

}  // namespace

TEST(MessageTable, IndexAgreesWithTheScan) {
  std::string text =
      "a = 1\nab = 2\na b = 3\n a = 4\na = 5\nk=v=w\nk = late\nx = y\\\nz = cont\n"
      "t  =  two blanks\n=nameless\nq =\n";
  MessageTable table(text);
  for (const char* key : {"a", "ab", "a b", " a", "k", "k=v", "z", "x", "t", "t ", "t  ", "",
                          "=nameless", "q", "nothing", "a "}) {
    EXPECT_EQ(referenceLookup(text, key), table.lookup(key)) << "key <" << key << ">";
  }
}

TEST(MessageTable, OnePassTranslationMatchesTheRule) {
  std::vector<MessageTable> tables = {
      MessageTable("a = A\nlt = <\npart = <i18\nopen = <i18n>\nnested = <i18n>a</i18n>\n"
                   "tail = n>b</i18n>\nclose = </i18n>\n"),
      MessageTable("b = B\na = not reached\n")};
  const char* pages[] = {
      "plain",
      "<i18n>a</i18n> and <i18n>b</i18n> and <i18n>c</i18n>",
      "<i18n>nested</i18n>!",
      "<i18n>part</i18n><i18n>tail</i18n>",  // a tag formed across two values
      "x<i18<i18n>tail</i18n>",              // ... and across text and value
      "<i18n>open</i18n>a</i18n>",
      "<i18n>lt</i18n>i18n>b</i18n>",
      "<i18n>unclosed and <i18n>a</i18n>",
      "<i18n>a</i18n><i18n>close</i18n>",
      "<i18n><i18n>a</i18n></i18n>",
      "no tag <i18n>",
  };
  for (const char* page : pages) {
    for (int limit : {1000, 2, 1, 0}) {
      std::string expected = page, actual = page;
      referenceTranslate(expected, tables, limit);
      MessageTable::translate(actual, tables, limit);
      EXPECT_EQ(expected, actual) << page << " limit " << limit;
    }
  }
  // Random pages from the pieces above.
  const char* pieces[] = {"<i18n>", "</i18n>", "a", "b", "lt", "part", "tail", "<", "i18n>", " "};
  unsigned seed = 12345;
  for (int n = 0; n < 3000; ++n) {
    std::string page;
    int length = static_cast<int>((seed = seed * 1103515245 + 12345) >> 16) % 12;
    for (int i = 0; i < length; ++i)
      page += pieces[((seed = seed * 1103515245 + 12345) >> 16) % (sizeof pieces / sizeof *pieces)];
    std::string expected = page, actual = page;
    referenceTranslate(expected, tables, 1000);
    MessageTable::translate(actual, tables, 1000);
    ASSERT_EQ(expected, actual) << page;
  }
}
