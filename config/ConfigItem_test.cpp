/*
 * Checks that an item's values are independent of the caller's object, of each other and of copies
 * of the item, and that a value of another class is refused. The tests change one side after a
 * copy and then read the other, because a shared object would show up only then.
 */
#include "config/ConfigItem.h"

#include <gtest/gtest.h>

#include "config/Boolean.h"
#include "config/Integer.h"
#include "core/Exception.h"

namespace {
// The cast is unchecked, so this may be used only on items built from an Integer.
int intOf(const Object& value) { return static_cast<const Integer&>(value).value(); }
std::string messageOf(Exception* e) {
  // Exceptions are thrown with `new`, so the catcher must delete them; the returned string is made
  // before `owned` does so.
  std::unique_ptr<Exception> owned(e);
  return e->getMessage().str();
}
}  // namespace

TEST(ConfigItemTest, StartsWithFourCopiesOfTheDefault) {
  Integer seed(7);
  ConfigItem item(String("portNo"), seed);
  seed.set(8);  // the item owns copies, not the caller's object
  EXPECT_EQ(intOf(item.defaultValue()), 7);
  EXPECT_EQ(intOf(item.editorValue()), 7);
  EXPECT_EQ(intOf(item.fileValue()), 7);
  EXPECT_EQ(intOf(item.activeValue()), 7);
  EXPECT_EQ(item.line(), -1);
  EXPECT_TRUE(item.message().empty());
}

TEST(ConfigItemTest, ValuesChangeIndependentlyAndKeepTheirClass) {
  ConfigItem item(String("logDir"), String("/var/log"));
  item.setFileValue(String("/tmp/a"));
  item.setEditorValue(String("/tmp/b"));
  EXPECT_EQ(static_cast<const String&>(item.defaultValue()).str(), "/var/log");
  EXPECT_EQ(static_cast<const String&>(item.fileValue()).str(), "/tmp/a");
  EXPECT_EQ(static_cast<const String&>(item.editorValue()).str(), "/tmp/b");
  EXPECT_EQ(static_cast<const String&>(item.activeValue()).str(), "/var/log");

  try {
    item.setActiveValue(Integer(3));
    FAIL() << "a value of another class was taken";
  } catch (Exception* e) {
    EXPECT_NE(messageOf(e).find("another class"), std::string::npos);
  }
  // The refused Integer must not have replaced the String object.
  EXPECT_TRUE(item.activeValue().instanceOf("String"));

  ConfigItem flag(String("laser"), Boolean(true));
  try {
    flag.setFileValue(String("on"));
    FAIL() << "a String went into a Boolean item";
  } catch (Exception* e) {
    // Called just to free the exception; its text is not checked here.
    messageOf(e);
  }
}

TEST(ConfigItemTest, CopiesAreDeep) {
  ConfigItem item(String("maxCopies"), Integer(10));
  item.setMessage(String("<b>x</b>"));
  item.setLine(4);
  ConfigItem copy(item);
  // If the copy shared its file value with `item`, it would now read 99 instead of 10.
  item.setFileValue(Integer(99));
  EXPECT_EQ(intOf(copy.fileValue()), 10);
  EXPECT_EQ(copy.line(), 4);
  EXPECT_EQ(copy.message().str(), "<b>x</b>");

  ConfigItem other(String("other"), Integer(1));
  other = item;
  // `other` took file value 99 and active value 10 at the assignment; this later 5 must not reach
  // it.
  item.setActiveValue(Integer(5));
  EXPECT_EQ(other.name().str(), "maxCopies");
  EXPECT_EQ(intOf(other.fileValue()), 99);
  EXPECT_EQ(intOf(other.activeValue()), 10);
}
