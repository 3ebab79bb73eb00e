/*
 * Checks that a Boolean answers to its own type name and to Object, case included, and that its
 * text and value follow the flag; unique_ptr frees each rendered String.
 */
#include "config/Boolean.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/String.h"

TEST(BooleanTest, AnswersItsTypeNamesExactlyAndRendersItsValue) {
  Boolean yes(true), no(false);
  EXPECT_TRUE(yes.instanceOf("Boolean"));
  EXPECT_TRUE(yes.instanceOf("Object"));
  EXPECT_FALSE(yes.instanceOf("boolean"));
  EXPECT_FALSE(yes.instanceOf("Integer"));
  EXPECT_FALSE(yes.instanceOf("String"));
  EXPECT_FALSE(yes.instanceOf(nullptr));
  EXPECT_EQ(std::unique_ptr<String>(yes.toString())->str(), "true");
  EXPECT_EQ(std::unique_ptr<String>(no.toString())->str(), "false");
  no.set(true);
  EXPECT_TRUE(no.value());
}
