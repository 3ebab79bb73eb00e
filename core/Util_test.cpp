/*
 * Checks the padding, HTML escaping and colon replacement helpers against fixed expected texts.
 */
#include "core/Util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/Exception.h"
#include "core/TempDir.h"

namespace {

namespace fs = std::filesystem;

class UtilTest : public ::testing::Test {
 protected:
  TempDir temp_{"redodorud-util"};
  // Members are initialised in declaration order, so temp_ must stay above dir_.
  std::string dir_ = temp_.path();
};

TEST_F(UtilTest, ZeroPadded) {
  EXPECT_EQ(util::zeroPadded(7, 4).view(), "0007");
  // The width is a minimum: five digits at width 4 stay whole.
  EXPECT_EQ(util::zeroPadded(12345, 4).view(), "12345");
  EXPECT_EQ(util::zeroPadded(0, 1).view(), "0");
}

TEST_F(UtilTest, EscapeHtml) {
  EXPECT_EQ(util::escapeHtml("<script>a&\"b\"</script> ok"),
            "&lt;script&gt;a&amp;&quot;b&quot;&lt;/script&gt; ok");
}

TEST_F(UtilTest, ColonsToUnderscores) { EXPECT_EQ(util::colonsToUnderscores("a:b::c"), "a_b__c"); }

}  // namespace
