/*
 * Builds a temporary export directory beside an outside one, plants links with chosen owners, and
 * checks which names can be reached. Giving links to other users needs root, so the tests are
 * skipped for anyone else. The link helper creates names below the export root only.
 */
#include "os/TrustedLinks.h"

#include <gtest/gtest.h>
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
  // Refused although its target lies inside the export directory: the link's owner decides, not
  // where it leads.
  link("dir", "relativeByOther", kOther);
  link("byOther/secret", "chainByOwner", kOwner);  // a trusted link through an untrusted one
  // Its owner is accepted every time, so only the link limit ends this one.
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
  for (const Case& c : cases) EXPECT_EQ(rule.reaches(root_ + "/" + c.name), c.reached) << c.name;
  std::string real;
  ASSERT_TRUE(rule.reaches(root_ + "/byOwner/secret", &real));
  // canonical also resolves links in the temporary directory's own path, as the root's real path
  // does.
  EXPECT_EQ(real, fs::canonical(base_ + "/outside/secret").string());
  // Only what lies below the export directory by its name is judged at all.
  EXPECT_FALSE(rule.reaches(base_ + "/outside/secret"));
  // Shares the root's leading text without being below it.
  EXPECT_FALSE(rule.reaches(root_ + "x/dir"));
}

}  // namespace
