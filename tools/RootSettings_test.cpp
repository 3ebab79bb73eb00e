/*
 * Checks which files RootSettings::read() believes, on real files in a temporary directory whose
 * owners and modes change case by case. The fixture writes the candidate under etc/, so that both
 * the file and the directory holding it can be varied. One test follows accepted files down to
 * isServerUser(); the other runs a table of bad ones and puts the directory right after each. Both
 * need root and are skipped otherwise.
 */
#include "tools/RootSettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "core/TempDir.h"

namespace {

constexpr uid_t kNobody = 65534;

class RootSettingsTest : public ::testing::Test {
 protected:
  std::string write(const std::string& text, mode_t mode = 0644) {
    std::string path = temp_.write("etc/config-root", text);
    // Unlike the mode given when a file is created, chmod ignores the umask, which could turn 0664
    // into 0644 and leave the case testing nothing.
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }
  TempDir temp_{"redodorud-root-settings"};
};

TEST_F(RootSettingsTest, RootsFileGivesTheUserAndTheSpoolDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "a file of root's needs root";
  std::string path = write("# comment\nuser = nobody\ngroup=nogroup\nspoolDir\t/srv/spool//\n");
  RootSettings s = RootSettings::read(path);
  ASSERT_TRUE(s.trusted) << s.problem;
  EXPECT_EQ(s.user, "nobody");
  EXPECT_EQ(s.spoolDir, "/srv/spool");
  EXPECT_TRUE(s.isServerUser(kNobody));
  EXPECT_TRUE(s.isServerUser(0));
  EXPECT_FALSE(s.isServerUser(1));

  // Without a spoolDir line the server's default; the last line wins.
  s = RootSettings::read(write("user=root\nuser=daemon"));
  EXPECT_EQ(s.spoolDir, RootSettings::kDefaultSpoolDir);
  EXPECT_EQ(s.user, "daemon");
  EXPECT_FALSE(s.isServerUser(kNobody));

  // A sticky directory that others write to still keeps root's file.
  chmod(temp_.file("etc").c_str(), 01777);
  // `path` still names the file, now with the second text, so only the directory's mode is new
  // here.
  EXPECT_TRUE(RootSettings::read(path).trusted);
}

// A file that the server's user (or anyone but root) could have written,
// or swapped, names no one.
TEST_F(RootSettingsTest, AFileThatSomeoneElseCouldChangeCountsForNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "files of other owners need root";
  const std::string text = "user=nobody\nspoolDir=/srv/spool\n";
  struct Case {
    const char* what;
    std::function<std::string()> prepare;
  };
  const std::vector<Case> cases = {
      {"not root's",
       [&] {
         std::string p = write(text);
         EXPECT_EQ(chown(p.c_str(), kNobody, kNobody), 0);
         return p;
       }},
      {"group-writable", [&] { return write(text, 0664); }},
      {"world-writable", [&] { return write(text, 0646); }},
      {"a link",
       [&] {
         std::string target = temp_.write("elsewhere", text);
         // etc exists by now: the cases before this one wrote their files there.
         std::string p = temp_.file("etc/link");
         symlink(target.c_str(), p.c_str());
         return p;
       }},
      {"an open directory",
       [&] {
         std::string p = write(text);
         chmod(temp_.file("etc").c_str(), 0777);
         return p;
       }},
      {"a directory of another user's",
       [&] {
         std::string p = write(text);
         EXPECT_EQ(chown(temp_.file("etc").c_str(), kNobody, kNobody), 0);
         return p;
       }},
      {"missing", [&] { return temp_.file("etc/none"); }},
  };
  for (const Case& c : cases) {
    std::string path = c.prepare();
    RootSettings s = RootSettings::read(path);
    EXPECT_FALSE(s.trusted) << c.what;
    EXPECT_FALSE(s.problem.empty()) << c.what;
    EXPECT_EQ(s.user, "") << c.what;
    EXPECT_EQ(s.spoolDir, "") << c.what;
    EXPECT_FALSE(s.isServerUser(kNobody)) << c.what;
    EXPECT_TRUE(s.isServerUser(0)) << c.what;
    // A file written again would keep its owner, so it is removed before the next case. The
    // directory gets back mode 0755 and root as owner, or a later refusal could come from the
    // wrong cause.
    unlink(path.c_str());
    chmod(temp_.file("etc").c_str(), 0755);
    EXPECT_EQ(chown(temp_.file("etc").c_str(), 0, 0), 0);
  }
}

}  // namespace
