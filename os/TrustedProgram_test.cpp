/*
 * Builds small trees with chosen owners, modes and links under a fresh directory in /tmp and
 * checks what TrustedProgram::examine says about paths in them. The fixture makes and removes that
 * directory, and its helpers create an entry and then set its mode and owner, or just its owner
 * for a link. Tests pass the owner list explicitly, so the verdicts do not depend on who built the
 * test binary. Giving files to another user needs root; without it the tests are skipped.
 */
#include "os/TrustedProgram.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// One expected message spells this account's name, so user id 65534 must be called nobody where
// the tests run.
constexpr uid_t kUser = 65534;  // an unprivileged account

class TrustedProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "files of other owners need root";
    // Below /tmp (root's and sticky), a directory of root's, 0755.
    char name[] = "/tmp/redodorud-trust-XXXXXX";
    // mkdtemp writes the final name into the array and creates the directory with mode 0700; the
    // chmod then opens it to 0755.
    ASSERT_NE(mkdtemp(name), nullptr);
    base_ = name;
    ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
  }
  void TearDown() override {
    // TearDown also runs after a skip or a failed mkdtemp, when there is nothing to remove.
    if (!base_.empty()) fs::remove_all(base_);
  }
  std::string dir(const std::string& relative, mode_t mode, uid_t owner = 0) {
    std::string path = base_ + "/" + relative;
    fs::create_directories(path);
    // Creation is subject to the umask, so a mode such as 0777 has to be set afterwards.
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
    return path;
  }
  std::string program(const std::string& relative, mode_t mode = 0755, uid_t owner = 0) {
    std::string path = base_ + "/" + relative;
    std::ofstream(path) << "#!/bin/sh\n";
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
    return path;
  }
  std::string link(const std::string& target, const std::string& relative, uid_t owner = 0) {
    std::string path = base_ + "/" + relative;
    EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0);
    // chown would follow the link and change the target's owner.
    EXPECT_EQ(lchown(path.c_str(), owner, owner), 0);
    return path;
  }
  std::string base_;
};

TEST_F(TrustedProgramTest, OnlyFilesThatNoOneButRootCanChangeAreTrusted) {
  dir("safe", 0755);
  program("safe/tool");
  program("safe/users", 0755, kUser);
  program("safe/groupWritable", 0775);
  // 0757 leaves the group bit off, so the refusal comes from the bit for others alone.
  program("safe/worldWritable", 0757);
  dir("userDir", 0755, kUser);
  program("userDir/tool");
  dir("open", 0777);
  program("open/tool");
  dir("groupOpen", 0775);
  program("groupOpen/tool");
  dir("sticky", 01777);
  program("sticky/tool");  // root's own file, but in a directory anyone adds names to
  dir("sticky/inner", 0755);
  program("sticky/inner/tool");
  dir("sticky/usersInner", 0755, kUser);
  program("sticky/usersInner/tool");
  // Refused for its owner, before the sticky bit is looked at.
  dir("userSticky", 01777, kUser);
  dir("userSticky/inner", 0755);
  program("userSticky/inner/tool");
  link(base_ + "/safe/tool", "safe/rootLink");
  link("tool", "safe/relativeLink");
  link(base_ + "/safe/tool", "safe/usersLink", kUser);
  // The link itself passes; the walk goes on into its target, so the culprit is userDir.
  link(base_ + "/userDir/tool", "safe/linkToUnsafe");
  link(base_ + "/safe/tool", "sticky/rootLink");  // replaceable by anyone
  link("loop", "safe/loop");
  dir("safe/sub", 0755);
  struct Case {
    std::string path;
    bool trusted;
    std::string culprit;
  } cases[] = {
      {"/bin/sh", true, ""},
      {base_ + "/safe/tool", true, ""},
      {base_ + "//safe/./sub/../tool", true, ""},
      {base_ + "/safe/rootLink", true, ""},
      {base_ + "/safe/relativeLink", true, ""},
      {base_ + "/sticky/inner/tool", true, ""},
      {base_ + "/safe/users", false, base_ + "/safe/users"},
      {base_ + "/safe/groupWritable", false, base_ + "/safe/groupWritable"},
      {base_ + "/safe/worldWritable", false, base_ + "/safe/worldWritable"},
      {base_ + "/userDir/tool", false, base_ + "/userDir"},
      {base_ + "/open/tool", false, base_ + "/open"},
      {base_ + "/groupOpen/tool", false, base_ + "/groupOpen"},
      {base_ + "/sticky/tool", false, base_ + "/sticky"},
      {base_ + "/sticky/usersInner/tool", false, base_ + "/sticky/usersInner"},
      {base_ + "/userSticky/inner/tool", false, base_ + "/userSticky"},
      {base_ + "/safe/usersLink", false, base_ + "/safe/usersLink"},
      {base_ + "/safe/linkToUnsafe", false, base_ + "/userDir"},
      {base_ + "/sticky/rootLink", false, base_ + "/sticky"},
      {base_ + "/safe/loop", false, base_ + "/safe/loop"},
      {base_ + "/safe/missing", false, base_ + "/safe/missing"},
      {base_ + "/safe/sub", false, base_ + "/safe/sub"},
      {base_ + "/safe/tool/below", false, base_ + "/safe/tool"},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    TrustedProgram::Verdict v = TrustedProgram::examine(c.path, {0});
    EXPECT_EQ(v.trusted, c.trusted) << c.path << ": " << v.problem;
    if (!c.trusted) {
      EXPECT_FALSE(v.problem.empty()) << c.path;
      if (!c.culprit.empty()) {
        EXPECT_EQ(v.culprit, c.culprit) << c.path << ": " << v.problem;
      }
    }
  }
  // The messages name what is wrong.
  EXPECT_EQ(TrustedProgram::examine(base_ + "/safe/users", {0}).problem,
            base_ + "/safe/users belongs to user nobody");
  EXPECT_EQ(TrustedProgram::examine(base_ + "/open/tool", {0}).problem,
            base_ + "/open is writable by others");
}

TEST_F(TrustedProgramTest, TheInstallationsOwnerIsTrustedBesideRoot) {
  dir("userDir", 0755, kUser);
  std::string tool = program("userDir/tool", 0755, kUser);
  // With root alone, the walk stops at userDir before it reaches the tool.
  EXPECT_FALSE(TrustedProgram::examine(tool, {0}));
  EXPECT_TRUE(TrustedProgram::examine(tool, {0, kUser}));
  // The test binary belongs to the account that built it.
  struct stat self;
  ASSERT_EQ(stat("/proc/self/exe", &self), 0);
  EXPECT_EQ(TrustedProgram::installationOwner(), self.st_uid);
}

TEST_F(TrustedProgramTest, ARelativePathIsJudgedFromTheWorkingDirectory) {
  dir("userDir", 0755, kUser);
  program("userDir/tool");
  dir("safe", 0755);
  program("safe/tool");
  // The working directory belongs to the whole process, and TearDown removes the one entered here,
  // so later tests need the old one back.
  std::string here = fs::current_path();
  ASSERT_EQ(chdir((base_ + "/safe").c_str()), 0);
  EXPECT_TRUE(TrustedProgram::examine("tool", {0}));
  EXPECT_TRUE(TrustedProgram::examine("./tool", {0}));
  TrustedProgram::Verdict v = TrustedProgram::examine("../userDir/tool", {0});
  EXPECT_FALSE(v);
  // The culprit is absolute though the path was relative, because the walk starts at "/" with the
  // working directory's components.
  EXPECT_EQ(v.culprit, base_ + "/userDir");
  ASSERT_EQ(chdir(here.c_str()), 0);
}

}  // namespace
