#include "config/FileRights.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/TempDir.h"

namespace fs = std::filesystem;

namespace {

class FileRightsTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name, mode_t mode) {
    std::string path = temp_.write(name, "x");
    chmod(path.c_str(), mode);
    return path;
  }
  TempDir temp_{"redodorud-rights"};
  std::string dir_ = temp_.path();
  const uid_t me_ = geteuid();
  const gid_t myGroup_ = getegid();
  // Ids that own nothing here.
  const uid_t stranger_ = 54321;
  const gid_t strangers_ = 54321;
};

}  // namespace

TEST_F(FileRightsTest, OwnerGroupAndOthersBitsDecideInThatOrder) {
  struct Case {
    mode_t mode;
    bool asOwner, asGroup, asOther;
  };
  const Case cases[] = {
      {0600, true, false, false}, {0060, false, true, false},  {0006, false, false, true},
      {0066, false, true, true},  {0400, false, false, false}, {0666, true, true, true},
  };
  for (const Case& c : cases) {
    std::string path = file("f", c.mode);
    EXPECT_EQ(c.asOwner, FileRights::readWritable(path, me_, strangers_)) << std::oct << c.mode;
    EXPECT_EQ(c.asGroup, FileRights::readWritable(path, stranger_, myGroup_)) << std::oct << c.mode;
    EXPECT_EQ(c.asOther, FileRights::readWritable(path, stranger_, strangers_))
        << std::oct << c.mode;
  }
  // The owner's bits hold for the owner even where the group's would pass.
  std::string path = file("g", 0066);
  EXPECT_FALSE(FileRights::readWritable(path, me_, myGroup_));
  EXPECT_FALSE(FileRights::readWritable(dir_ + "/missing", me_, myGroup_));
}

TEST_F(FileRightsTest, DirectoriesAreEnteredToTheirDepth) {
  file("a/b/c/deep", 0400);
  EXPECT_TRUE(FileRights::readWritable(dir_, me_, myGroup_, 3));
  EXPECT_FALSE(FileRights::readWritable(dir_, me_, myGroup_, 4));
  EXPECT_FALSE(FileRights::readWritable(dir_, me_, myGroup_));
  chmod((dir_ + "/a/b/c/deep").c_str(), 0600);
  EXPECT_TRUE(FileRights::readWritable(dir_, me_, myGroup_));
  // A dangling link below fails; a link back up ends the walk instead of
  // repeating it a thousand times.
  symlink(dir_.c_str(), (dir_ + "/a/b/up").c_str());
  symlink((dir_ + "/a/up2").c_str(), (dir_ + "/a/b/up2").c_str());
  symlink(dir_.c_str(), (dir_ + "/a/up2").c_str());
  EXPECT_TRUE(FileRights::readWritable(dir_, me_, myGroup_));
  symlink((dir_ + "/nowhere").c_str(), (dir_ + "/a/dangling").c_str());
  EXPECT_FALSE(FileRights::readWritable(dir_, me_, myGroup_));
}

TEST_F(FileRightsTest, OwnershipIsJudgedWithoutFollowingLinks) {
  file("s/1/data", 0600);
  EXPECT_TRUE(FileRights::ownedBy(dir_, me_));
  EXPECT_FALSE(FileRights::ownedBy(dir_, stranger_));
  EXPECT_FALSE(FileRights::ownedBy(dir_ + "/missing", me_));
  if (geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  // A link of ours to a file of someone else's passes...
  std::string foreign = file("elsewhere/foreign", 0644);
  fs::create_directories(dir_ + "/spool");
  ASSERT_EQ(0, chown(foreign.c_str(), stranger_, strangers_));
  symlink(foreign.c_str(), (dir_ + "/spool/ours").c_str());
  EXPECT_TRUE(FileRights::ownedBy(dir_ + "/spool", me_));
  // ...and a link of someone else's to a file of ours fails.
  std::string theirs = dir_ + "/spool/theirs";
  symlink((dir_ + "/s/1/data").c_str(), theirs.c_str());
  ASSERT_EQ(0, lchown(theirs.c_str(), stranger_, strangers_));
  EXPECT_FALSE(FileRights::ownedBy(dir_ + "/spool", me_));
  unlink(theirs.c_str());
  // A file deep down of someone else's fails too.
  std::string deep = file("spool/a/b/c/d", 0600);
  ASSERT_EQ(0, chown(deep.c_str(), stranger_, strangers_));
  EXPECT_FALSE(FileRights::ownedBy(dir_ + "/spool", me_));
}

TEST_F(FileRightsTest, DeepTreesAreWalkedWhole) {
  std::string deep = dir_;
  for (int i = 0; i < 1100; ++i) {
    deep += "/d";
    ASSERT_EQ(0, mkdir(deep.c_str(), 0700)) << i;
  }
  std::ofstream(deep + "/last") << "x";
  chmod((deep + "/last").c_str(), 0400);
  EXPECT_TRUE(FileRights::ownedBy(dir_, me_));
  // The rights rule stops at its depth; the owner rule goes to the bottom.
  EXPECT_TRUE(FileRights::readWritable(dir_, me_, myGroup_));
  EXPECT_FALSE(FileRights::readWritable(dir_, me_, myGroup_, 1101));
  EXPECT_FALSE(FileRights::ownedBy(dir_, stranger_));
}

TEST(FileRights, TrailingSlashes) {
  EXPECT_EQ("/var/log", FileRights::withoutTrailingSlashes("/var/log///"));
  EXPECT_EQ("/", FileRights::withoutTrailingSlashes("///"));
  EXPECT_EQ("", FileRights::withoutTrailingSlashes(""));
}
