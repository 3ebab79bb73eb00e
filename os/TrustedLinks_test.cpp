#include "os/TrustedLinks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

constexpr uid_t kOwner = 65534;  // the export directory's owner in these tests
constexpr uid_t kOther = 65533;  // another user who may write there

class TrustedLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "links of other owners need root";
    char name[] = "/tmp/redodorud-links-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    base_ = name;
    root_ = base_ + "/export";
    fs::create_directories(root_ + "/dir");
    fs::create_directories(base_ + "/outside");
    std::ofstream(root_ + "/dir/file") << "x";
    std::ofstream(base_ + "/outside/secret") << "s";
    // Only the export directory itself changes owner, since that is the owner TrustedLinks
    // compares links with.
    ASSERT_EQ(::chown(root_.c_str(), kOwner, kOwner), 0);
  }
  void TearDown() override {
    // TearDown runs after a skipped SetUp too; base_ is then still empty and there is nothing to
    // remove.
    if (!base_.empty()) fs::remove_all(base_);
  }
  void link(const std::string& target, const std::string& name, uid_t owner) {
    std::string path = root_ + "/" + name;
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
    // lchown changes the link itself, where chown would change its target.
    ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
  }
  std::string base_, root_;
};

TEST_F(TrustedLinksTest, OnlyLinksOfTheOwnerOrOfRootAreFollowed) {
  link(base_ + "/outside", "byOwner", kOwner);
  link(base_ + "/outside", "byRoot", 0);
  link(base_ + "/outside", "byOther", kOther);
  link("dir", "relativeByOther", kOther);
  link("byOther/secret", "chainByOwner", kOwner);  // a trusted link through an untrusted one
  link("loop", "loop", kOwner);
  TrustedLinks rule(root_);
  struct Case {
    const char* name;
    bool reached;
  } cases[] = {
      {"", true},
      {"dir/file", true},
      {"dir//file/", true},
      {"missing", false},
      {"dir/file/below", false},
      {"byOwner/secret", true},
      {"byRoot/secret", true},
      {"byOther", false},
      {"byOther/secret", false},
      {"relativeByOther/file", false},
      {"chainByOwner", false},
      {"loop", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rule.reaches(root_ + "/" + c.name), c.reached) << c.name;
    // The descriptor walk follows the same rule, and opens what it judged.
    int fd = rule.open(root_ + "/" + c.name);
    EXPECT_EQ(fd >= 0, c.reached) << c.name;
    std::string real;
    if (fd >= 0 && rule.reaches(root_ + "/" + c.name, &real)) {
      struct stat opened, atPath;
      ASSERT_EQ(::fstat(fd, &opened), 0);
      ASSERT_EQ(::stat(real.c_str(), &atPath), 0);
      EXPECT_EQ(opened.st_ino, atPath.st_ino) << c.name;
    }
    if (fd >= 0) ::close(fd);
  }
  std::string real;
  ASSERT_TRUE(rule.reaches(root_ + "/byOwner/secret", &real));
  EXPECT_EQ(real, fs::canonical(base_ + "/outside/secret").string());
  // Only what lies below the export directory by its name is judged at all.
  EXPECT_FALSE(rule.reaches(base_ + "/outside/secret"));
  EXPECT_FALSE(rule.reaches(root_ + "x/dir"));
}

// What a descriptor of `open` reads stays the file that was judged, whatever
// the path becomes afterwards; a link of another user put there before the
// walk is refused at every depth, also from a directory descriptor.
TEST_F(TrustedLinksTest, TheOpenedFileIsTheOneThatWasJudged) {
  TrustedLinks rule(root_);
  int pathFd = rule.open(root_ + "/dir/file");
  ASSERT_GE(pathFd, 0);
  int fd = TrustedLinks::reopen(pathFd);
  ASSERT_GE(fd, 0);
  ::close(pathFd);
  fs::remove(root_ + "/dir/file");
  link(base_ + "/outside/secret", "dir/file", kOther);
  char byte = 0;
  EXPECT_EQ(::read(fd, &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  ::close(fd);
  EXPECT_LT(rule.open(root_ + "/dir/file"), 0);

  int dir = rule.open(root_ + "/dir");
  ASSERT_GE(dir, 0);
  EXPECT_LT(rule.openFrom(dir, "file"), 0);
  EXPECT_LT(rule.openFrom(dir, "../dir/file"), 0);
  ::close(dir);
  // reopen takes regular files and directories only.
  ::mkfifo((root_ + "/fifo").c_str(), 0644);
  int fifo = rule.open(root_ + "/fifo");
  ASSERT_GE(fifo, 0);
  EXPECT_LT(TrustedLinks::reopen(fifo), 0);
  ::close(fifo);
}

}  // namespace
