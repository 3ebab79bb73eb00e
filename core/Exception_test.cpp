/*
 * Checks the ways to set message and help, the length limit of formatted texts, and that plain
 * texts are not formatted.
 */
#include "core/Exception.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(Exception, MessageAndHelpBothWays) {
  std::unique_ptr<Exception> printfStyle(new Exception("Cannot find %s (%d)", "cdrecord", 2));
  EXPECT_EQ(printfStyle->getMessage().view(), "Cannot find cdrecord (2)");
  EXPECT_TRUE(printfStyle->getHelp().empty());
  printfStyle->setHelp("<li>run %s</li>", "chown");
  EXPECT_EQ(printfStyle->getHelp().view(), "<li>run chown</li>");

  // Taken while the first exception still lives, so its buffers are part of the base. The chained
  // one adds two, for message and help; a temporary that was not released would raise the count
  // further.
  int alive = StringBuffer::alive();
  std::unique_ptr<Exception> chained(new Exception(STR + "Unknown user: " + "bob"));
  chained->setHelp(STR + "/config/error/" + "x.html");
  EXPECT_EQ(chained->getMessage().view(), "Unknown user: bob");
  EXPECT_EQ(chained->getHelp().view(), "/config/error/x.html");
  EXPECT_EQ(StringBuffer::alive(), alive + 2);  // the temporaries were released

  String kept("kept message");
  std::unique_ptr<Exception> fromString(new Exception(kept));
  EXPECT_EQ(fromString->getMessage().view(), "kept message");
  EXPECT_EQ(kept.view(), "kept message");
}

TEST(Exception, FormattedTextIsBounded) {
  std::string big(10000, 'x');
  std::unique_ptr<Exception> e(new Exception("%s", big.c_str()));
  EXPECT_EQ(e->getMessage().length(), 4095);
}

TEST(Exception, PlainTextIsNoFormat) {
  // Used as a format, "%s" would read an argument that does not exist.
  std::unique_ptr<Exception> e(plainException("100%s done"));
  EXPECT_EQ(e->getMessage().view(), "100%s done");
}

}  // namespace
