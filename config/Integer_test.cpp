/*
 * Pins the exact, case-sensitive type names an Integer answers to, and its decimal text.
 */
#include "config/Integer.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>

#include "core/String.h"

TEST(IntegerTest, AnswersItsTypeNamesExactly) {
  Integer n(1);
  EXPECT_TRUE(n.instanceOf("Integer"));
  EXPECT_TRUE(n.instanceOf("Object"));
  EXPECT_FALSE(n.instanceOf("Boolean"));
  EXPECT_FALSE(n.instanceOf("String"));
  EXPECT_FALSE(n.instanceOf("integer"));
}

TEST(IntegerTest, RendersDecimalWithSign) {
  struct Case {
    int value;
    const char* text;
  } cases[] = {
      {-5, "-5"}, {0, "0"}, {12411, "12411"}, {INT_MIN, "-2147483648"}, {INT_MAX, "2147483647"}};
  // INT_MIN matters because its magnitude, 2147483648, does not fit an int, so negating it before
  // rendering would overflow.
  for (const Case& c : cases)
    EXPECT_EQ(std::unique_ptr<String>(Integer(c.value).toString())->str(), c.text) << c.value;
}
