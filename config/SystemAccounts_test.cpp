/*
 * Tests both lookup directions against a small account file that SetUp writes into a temporary
 * directory for each test. The file mixes well-formed, malformed and duplicate entries, so one
 * fixture serves the matches, the fallbacks and the thrown messages.
 */
#include "config/SystemAccounts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "core/Exception.h"
#include "core/TempDir.h"

namespace {

class SystemAccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_ + "/passwd";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a test reads the file.
    std::ofstream(file_) << "root:x:0:0:root:/root:/bin/bash\n"
                            "garbage line without colons\n"
                            "cdwriter:x:1001:1001::/home/cdwriter:/bin/sh\n"
                            "twin:x:1001:1001::/:/bin/sh\n"
                            "broken:x:1O:0::/:/bin/sh\n"
                            "short:x:77";  // no final line feed, no fourth field
  }
  TempDir temp_{"redodorud-accounts"};
  // Members initialise in declaration order, so temp_ has to stand before dir_.
  std::string dir_ = temp_.path(), file_;
};

std::string messageOf(Exception* e) {
  std::unique_ptr<Exception> owned(e);
  return e->getMessage().str();
}

}  // namespace

TEST_F(SystemAccountsTest, NameToId) {
  EXPECT_EQ(SystemAccounts::idOf(file_, "root", "Unknown user: "), 0);
  EXPECT_EQ(SystemAccounts::idOf(file_, "cdwriter", "Unknown user: "), 1001);
  EXPECT_EQ(SystemAccounts::idOf(file_, "short", "Unknown user: "), 77);
  try {
    SystemAccounts::idOf(file_, "cdwrite", "Unknown user: ");  // a prefix is no match
    FAIL();
  } catch (Exception* e) {
    EXPECT_EQ(messageOf(e), "Unknown user: cdwrite");
  }
  try {
    // The id is "1O" with a letter O: the name matches, but its number does not parse.
    SystemAccounts::idOf(file_, "broken", "Unknown user: ");
    FAIL();
  } catch (Exception* e) {
    EXPECT_EQ(messageOf(e), "invalid integer <1O>");
  }
  try {
    SystemAccounts::idOf(dir_ + "/missing", "root", "Unknown group: ");
    FAIL();
  } catch (Exception* e) {
    EXPECT_EQ(messageOf(e), "Unknown group: root");
  }
}

TEST_F(SystemAccountsTest, IdToNameTakesTheFirstMatchOrTheNumber) {
  EXPECT_EQ(SystemAccounts::nameOf(file_, 0), "root");
  // "twin" has the id 1001 too; the earlier line wins.
  EXPECT_EQ(SystemAccounts::nameOf(file_, 1001), "cdwriter");
  EXPECT_EQ(SystemAccounts::nameOf(file_, 4242), "4242");
  EXPECT_EQ(SystemAccounts::nameOf(dir_ + "/missing", 0), "0");
}
