/*
 * Compares the generated form markup with exact HTML fragments. The speed list tests call the
 * function with plain names and numbers and need no configuration, while the table and check box
 * tests first set one up through the fixture. Failures are checked by the message of the thrown
 * exception.
 */
#include "web/EditorMarkup.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "config/Writer.h"
#include "web/Status.h"
#include "web/WebTestFixture.h"

namespace {

class EditorMarkupTest : public WebFixture {};

TEST_F(EditorMarkupTest, SpeedListsFollowTheMediumType) {
  std::string dvd = EditorMarkup::speedList("device.X-0.DVD+RW", 4);
  EXPECT_EQ(dvd,
            "<select name=\"device.X-0.DVD+RW\" size=\"1\"><option value=\"0\">-</option>"
            "<option value=\"1\">1x</option><option value=\"2\">2x</option>"
            "<option selected value=\"4\">4x</option><option value=\"6\">6x</option>"
            "<option value=\"8\">8x</option></select>\n");
  std::string cd = EditorMarkup::speedList("device.X-0.CD-R", 48);
  // Above 16 only multiples of 4 are offered, so 44, 48 and 52 are neighbours and 18 is missing.
  EXPECT_TRUE(has(cd,
                  "<option value=\"44\">44x</option><option selected value=\"48\">48x</option>"
                  "<option value=\"52\">52x</option>"));
  EXPECT_TRUE(has(cd, "<option value=\"64\">64x</option></select>"));
  EXPECT_FALSE(has(cd, "value=\"18\""));
  // The name ends in ".DVD", which selects the limit for reading, 32; the writing types have a
  // suffix after it and stop at 8.
  std::string read = EditorMarkup::speedList("device.X-0.DVD", 0);
  EXPECT_TRUE(has(read, "value=\"32\""));
  EXPECT_FALSE(has(read, "value=\"36\""));
  EXPECT_FALSE(has(read, "selected"));  // 0 is the first option, "-"
}

// A stored speed that no list offers keeps an option of its own, selected in
// its place: with none selected a browser would submit "-" (0) and switch
// the medium type off at the next save.
TEST_F(EditorMarkupTest, SpeedOutsideTheListKeepsItsValue) {
  // The cases cover each place an extra option can take: between two speeds (3), after a list cut
  // short by its medium (12), beyond the loop's end at 64 (72), and before the first speed (-1).
  struct Case {
    const char* name;
    int value;
    const char* expected;
  } cases[] = {
      {"device.X-0.DVD", 3,
       "<option value=\"2\">2x</option><option selected value=\"3\">3x</option>"
       "<option value=\"4\">4x</option>"},
      {"device.X-0.DVD-R", 12, "<option value=\"8\">8x</option><option selected value=\"12\">"},
      {"device.X-0.CD", 72, "<option value=\"64\">64x</option><option selected value=\"72\">"},
      {"device.X-0.CD-RW", -1, "<option value=\"0\">-</option><option selected value=\"-1\">"},
  };
  for (const Case& c : cases) {
    std::string list = EditorMarkup::speedList(c.name, c.value);
    EXPECT_TRUE(has(list, c.expected)) << c.name << " " << c.value << ": " << list;
    // Counts the marked options, since the fragment above would also match a list with a second
    // one selected. The leading blank ties the search to the attribute.
    size_t selected = 0;
    for (size_t at = list.find(" selected"); at != std::string::npos;
         at = list.find(" selected", at + 1))
      ++selected;
    EXPECT_EQ(selected, 1u) << list;
  }
}

TEST_F(EditorMarkupTest, WritersTableHasARowOfSpeedListsPerDrive) {
  configure();
  // Both texts contain markup, and the description also has "@" signs, so the row shows that names
  // in attributes and texts in cells are escaped.
  Writer writer;
  writer.name = "device.ACME<b>-0";
  writer.description = "ACME <b> @x@";
  Config::get().setWriters({writer}, false, 8);
  // The table throws on the first type without an item, so all ten must exist before it is built.
  for (const char* type :
       {"CD", "CD-R", "CD-RW", "DVD", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW", "BD-R", "BD-RE"})
    Config::get().ensureIntItem(writer.name + "." + type, 8);
  std::string row = EditorMarkup::writersTable();
  EXPECT_EQ(row.rfind(std::string("<tr>") + Status::kCellStart + "1</td>" + Status::kCellStart +
                          "ACME &lt;b&gt; &#64;x&#64;</td>",
                      0),
            0u)
      << row;
  EXPECT_TRUE(has(row, "<select name=\"device.ACME&lt;b&gt;-0.DVD+RW\""));
  EXPECT_TRUE(has(row, "<select name=\"device.ACME&lt;b&gt;-0.BD-RE\""));
  // Each speed list ends with one line break and the row adds none, so counting them counts the
  // lists.
  EXPECT_EQ(std::count(row.begin(), row.end(), '\n'), 10);  // one list per type

  // A drive whose speed items are missing, or of another type, fails the page.
  writer.name = "device.NEW-1";
  // Registering a drive does not create its speed items, so the lookup fails at the first type,
  // CD.
  Config::get().setWriters({writer}, false, 8);
  EXPECT_EQ(thrownMessage([] { EditorMarkup::writersTable(); }), "device.NEW-1.CD does not exist");
}

TEST_F(EditorMarkupTest, CheckboxMarkupOfFlagItemsOnly) {
  configure("anonymousUse=off\n");
  EXPECT_EQ(EditorMarkup::checkboxMarkup("anonymousUse"),
            "<input type=\"hidden\" name=\"anonymousUse\" value=\"off\">"
            "<input type=\"checkbox\" name=\"anonymousUse\" value=\"on\"> anonymousUse");
  // The text given to configure does not mention verify, so this also relies on the flag being on
  // without an entry there.
  EXPECT_TRUE(has(EditorMarkup::checkboxMarkup("verify"), " checked=\"checked\"> verify"));
  // The two failures differ: spoolDir exists but is not a flag, while nosuch is no item at all.
  EXPECT_EQ(thrownMessage([] { EditorMarkup::checkboxMarkup("spoolDir"); }),
            "invalid item in getEditorBoolean");
  EXPECT_EQ(thrownMessage([] { EditorMarkup::checkboxMarkup("nosuch"); }), "nosuch does not exist");
}

}  // namespace
