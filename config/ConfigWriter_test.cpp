/*
 * Checks what a save makes of the configuration file, first on plain strings through updateText,
 * then on real files, where the mode, a symbolic link and the old text after a failed write all
 * matter. The file tests follow one order: set editor values, commit them, save, because a save
 * writes the committed file values. The last test calls replaceFile in a child process, as it
 * needs a user who may not write to the directory.
 */
#include "config/ConfigWriter.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "config/Boolean.h"
#include "config/ConfigTestFixture.h"
#include "config/Integer.h"

namespace {

using ConfigWriterTest = ConfigFixture;

// The result of updateText depends on both numbers: with no line for logLevel in the text, (1, 3)
// appends logLevel=3 and (1, 1) appends nothing.
ConfigItem intItem(const char* name, int defaultValue, int fileValue) {
  ConfigItem item{String(name), Integer(defaultValue)};
  item.setFileValue(Integer(fileValue));
  return item;
}
ConfigItem textItem(const char* name, const char* defaultValue, const char* fileValue) {
  ConfigItem item{String(name), String(defaultValue)};
  item.setFileValue(String(fileValue));
  return item;
}
// The old spelling of the flag does not matter to updateText: verify=0 with a file value of true
// becomes verify=on.
ConfigItem flagItem(const char* name, bool defaultValue, bool fileValue) {
  ConfigItem item{String(name), Boolean(defaultValue)};
  item.setFileValue(Boolean(fileValue));
  return item;
}

}  // namespace

// Keys match in any case and with blanks around them, but only whole, so cdrdao leaves the
// cdrdaoPath line alone. Device lines are taken out and appended with the new value; a CD-RW speed
// of 0 drops the line, a CD speed of 0 is written.
TEST(ConfigWriterUpdateTest, UpdatesTheTextInPlace) {
  struct Case {
    const char* what;
    std::string before;
    std::vector<ConfigItem> items;
    std::string after;
  } cases[] = {
      {"a set line is replaced, nothing else",
       "# head\nlogLevel=1\nportNo=5\n",
       {intItem("logLevel", 1, 3)},
       "# head\nlogLevel=3\nportNo=5\n"},
      {"a new setting goes to the end", "a=b", {intItem("logLevel", 1, 3)}, "a=b\nlogLevel=3\n"},
      {"a default that no line names adds nothing", "a=b\n", {intItem("logLevel", 1, 1)}, "a=b\n"},
      {"a default that a line names is written",
       "logLevel=4\n",
       {intItem("logLevel", 1, 1)},
       "logLevel=1\n"},
      {"the commented example takes the setting",
       "x=1\n#debug=Process,Server::noDisc()\ny=2\n",
       {textItem("debug", "", "Store")},
       "x=1\ndebug=Store\ny=2\n"},
      {"a longer key is no match",
       "cdrdaoPath=/x\n#cdrdaoArgs=-v\n",
       {flagItem("cdrdao", true, false)},
       "cdrdaoPath=/x\n#cdrdaoArgs=-v\ncdrdao=off\n"},
      {"flags are on and off", "verify=0\n", {flagItem("verify", false, true)}, "verify=on\n"},
      {"keys match as the reader reads them",
       "  LOGLEVEL = 1\n",
       {intItem("logLevel", 1, 3)},
       "logLevel=3\n"},
      {"gracetime and password are never written",
       "gracetime=9\n",
       {intItem("gracetime", 9, 2), textItem("password", "", "secret")},
       "gracetime=9\n"},
      {"placeholders stay",
       "",
       {textItem("logoURL", "x", "http://@SERVER@:@PORT@/logo.png")},
       "logoURL=http://@SERVER@:@PORT@/logo.png\n"},
      {"speed lines move to the end",
       "device.A-1.CD-R=8\nlogLevel=1\n",
       {intItem("device.A-1.CD-R", 8, 16)},
       "logLevel=1\ndevice.A-1.CD-R=16\n"},
      {"a writing speed of 0 is dropped",
       "device.A-1.CD-RW=4\nx=1\n",
       {intItem("device.A-1.CD-RW", 4, 0)},
       "x=1\n"},
      {"a reading speed of 0 stays",
       "device.A-1.CD=16\nx=1\n",
       {intItem("device.A-1.CD", 16, 0)},
       "x=1\ndevice.A-1.CD=0\n"},
      {"a last line without line feed",
       "device.A-1.CD=16",
       {intItem("device.A-1.CD", 16, 32)},
       "device.A-1.CD=32\n"},
  };
  // Comparing the whole text also catches an unwanted change to a neighbouring line.
  for (Case& c : cases) EXPECT_EQ(ConfigWriter::updateText(c.before, c.items), c.after) << c.what;
}

TEST_F(ConfigWriterTest, SaveKeepsCommentsAndOrderAndLoadsAgain) {
  std::string root = rootAccountLines();
  Config& config = make(
      "# my comments\n"
      "logLevel=1\n"
      "\n"
      "organization = Acme\n"
      "#eMailOnError=root@localhost\n"
      "device.X-1.CD-RW=4\n"
      "portNo 12000\n",
      root.c_str());
  // Differs from the 0644 of a newly written default file, so a kept mode can be told from a
  // default one.
  chmod(cfg_.c_str(), 0640);
  config.setEditorValue("logLevel", String("3"));
  config.setEditorValue("anonymousUse", String("off"));
  config.setEditorValue("device.X-1.CD-RW", String("0"));
  config.setEditorValue("password", String("typed"));
  // Without the commit the save would not see the edits: it writes file values, not editor values.
  config.commitEditorValues();
  config.saveConfig();
  // logLevel changes where it stands, organization is no registered item and keeps its blanks,
  // `portNo 12000` is respelled with =, and the device line goes because its writing speed is 0.
  // anonymousUse had no line and now differs from its default, so it is appended. The typed
  // password appears nowhere.
  EXPECT_EQ(read(cfg_),
            "# my comments\n"
            "logLevel=3\n"
            "\n"
            "organization = Acme\n"
            "#eMailOnError=root@localhost\n"
            "portNo=12000\n"
            "anonymousUse=off\n");
  struct stat info;
  ASSERT_EQ(stat(cfg_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);  // mode survives the replacement
  config.reload();
  EXPECT_EQ(config.reloadState().state, 0) << config.reloadState().status;
  EXPECT_EQ(config.getActiveInt("logLevel"), 3);
  EXPECT_FALSE(config.getActiveBoolean("anonymousUse"));
}

// A rename over the link itself would turn it into a plain file and leave the real one with the
// old text, so the save has to replace what the link points to.
TEST_F(ConfigWriterTest, SaveThroughALinkReplacesTheTarget) {
  std::string real = dir_ + "/real-config";
  write(real, "logLevel=1\n");
  ASSERT_EQ(symlink(real.c_str(), cfg_.c_str()), 0);
  Config& config = Config::create();
  config.setEditorValue("logLevel", String("2"));
  config.commitEditorValues();
  config.saveConfig();
  EXPECT_TRUE(std::filesystem::is_symlink(cfg_));
  EXPECT_EQ(read(real), "logLevel=2\n");
}

TEST_F(ConfigWriterTest, AFailedSaveLeavesTheOldFileWhole) {
  std::string text = "# keep me\nlogLevel=1\n" + std::string(4000, '#') + "\n";
  Config& config = make(text);
  config.setEditorValue("logLevel", String("3"));
  config.commitEditorValues();

  // A file size limit below the new file's size: the write fails as on a
  // full disk.
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  // Only the soft limit drops; with the hard limit untouched, the process may raise it again
  // afterwards.
  small.rlim_cur = 1000;
  // Crossing the limit raises SIGXFSZ, which by default ends the process; ignored, it lets the
  // write fail with an error instead.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string message = thrownMessage([&] { config.saveConfig(); });
  // Both are put back before the checks, so the limit cannot hit anything written later.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(message, "Cannot write " + cfg_);
  EXPECT_EQ(read(cfg_), text);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 4);  // config, greeting, waitForCD, password: no temporary left

  // The save needs the present text to keep its comments, so a missing file gives another error
  // than a failed write.
  unlink(cfg_.c_str());
  EXPECT_EQ(thrownMessage([&] { config.saveConfig(); }), "Cannot open " + cfg_);
}

TEST_F(ConfigWriterTest, ListingAndConfigPage) {
  Config& config = make(
      "organization=<b>Acme & Co</b>\n"
      "simulation=on\n"
      "DVDSupport=off\n"
      "maxMBytesPerSession=700\n");
  Writer a, b;
  a.id = "0,3,0";
  b.id = "ATAPI:0,1,0";
  std::string text = ConfigWriter::listing(config);
  EXPECT_NE(text.find("\n# 5. CD-ROM(s) and CD-writer(s)\n\nCDwriters=auto\n"), std::string::npos);
  // With simulation=on the cdrecordPath line shows the simulation program.
  EXPECT_NE(text.find("cdrecordPath=/home/REDodorud/bin/cdrecord-dummy\n"), std::string::npos);
  EXPECT_EQ(text.find("growisofsPath"), std::string::npos);  // DVDSupport off
  EXPECT_NE(text.find("maxMBytesPerSession=700\n"), std::string::npos);
  // An unset address is listed as a commented example; after the load at the end of this test the
  // same key stands without the #.
  EXPECT_NE(text.find("#eMailOnError="), std::string::npos);
  EXPECT_NE(text.find("#debug=Process,Server::noDisc()\n"), std::string::npos);
  EXPECT_NE(text.find("imageOnTheFly=on\nlaser=on\n"), std::string::npos);
  EXPECT_NE(text.find("organization=<b>Acme & Co</b>\n"), std::string::npos);
  // user= and group= stay where the layout has them, under a comment line
  // that says only the -root file's count.
  EXPECT_NE(text.find("\n# 2. Server\n\n# user= and group= count only in the \"-root\" file beside "
                      "this one; here they are ignored\ngroup="),
            std::string::npos)
      << text;
  config.setWriters({a, b}, false, 8);
  EXPECT_NE(ConfigWriter::listing(config).find("\nCDwriters=0,3,0;ATAPI:0,1,0\n"),
            std::string::npos);

  write(cfg_, "eMailOnError=admin@example.org\n");
  config.load();
  EXPECT_NE(ConfigWriter::listing(config).find("\neMailOnError=admin@example.org\n"),
            std::string::npos);
}

namespace {

// A server user that owns its files but may not create files in their
// directory still saves: the file is rewritten in place.
TEST(ConfigWriterReplaceTest, UnwritableDirectoryRewritesInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  char name[] = "/tmp/redodorud-inplace-XXXXXX";
  std::string dir = mkdtemp(name);
  std::string path = dir + "/config";
  FILE* f = fopen(path.c_str(), "w");
  fputs("logLevel=1\nportNo=12411 and a long old tail\n", f);
  fclose(f);
  // mkdtemp leaves the directory at 0700; 0755 lets the other user reach the file but not create
  // one beside it.
  chmod(dir.c_str(), 0755);
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  // Giving up root cannot be undone, so a child does it. Its exit status tells the outcome: 0
  // replaced, 1 not replaced, 3 no change of user.
  pid_t child = fork();
  if (child == 0) {
    // The group goes first, since after setuid the child may no longer change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    _exit(ConfigWriter::replaceFile(path, "logLevel=3\n", 0644, static_cast<uid_t>(-1),
                                    static_cast<gid_t>(-1))
              ? 0
              : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  FILE* in = fopen(path.c_str(), "r");
  char text[128] = {};
  size_t n = fread(text, 1, sizeof text - 1, in);
  fclose(in);
  // The old text was longer, so a rewrite that does not shorten the file would leave part of its
  // tail here.
  EXPECT_EQ(std::string(text, n), "logLevel=3\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator()),
            1);
  std::filesystem::remove_all(dir);
}

}  // namespace
