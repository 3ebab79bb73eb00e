/*
 * Sets up a temporary installation in which every check passes, then breaks one thing at a time
 * and compares the message and help of the exception. The fixture keeps the configuration as text
 * lines: setLine edits them, build loads them into a Config, and runChecks runs the whole sequence
 * on it. Edits must come before build, because a loaded Config does not follow later changes to
 * the lines. Scripts standing in for tools print chosen version lines or leave a marker file,
 * which shows whether they were started. Several tests call a single step instead, with a
 * pretended user or a short time limit, and those that give files away need root.
 */
#include "config/InstallationChecks.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/ConfigTestFixture.h"
#include "config/WriterDetection.h"

namespace fs = std::filesystem;

namespace {

// The fallback is a relative path, so without REDODORUD_BIN the tests must be started from the
// directory that holds build/.
std::string binary(const std::string& name) {
  const char* bin = getenv("REDODORUD_BIN");
  return std::string(bin ? bin : "build/bin") + "/" + name;
}

// What a check reported; an empty message stands for a check that passed.
struct Failure {
  std::string message, help;
};

// Turns a thrown Exception* into two strings that can be compared. The texts are copied before
// `owned` frees the exception. Anything else thrown passes through to the test framework.
Failure failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    return {e->getMessage().str(), e->getHelp().str()};
  }
  return {"", ""};
}

// An instance that passes every check: the Debian tools, the simulated
// cdrecord on one simulated writer, and stand-ins for the simulated tools
// that are only checked for existence.
class InstallationChecksTest : public ConfigFixture {
 protected:
  void SetUp() override {
    // Has to come first, because dir_ is used by all that follows.
    ConfigFixture::SetUp();
    for (const char* sub : {"home", "log", "spool", "bin", "drives"})
      fs::create_directories(dir_ + "/" + sub);
    write(dir_ + "/accounts", "");
    // The owner needs both the read and the write bit for checkAccountsFile to pass.
    chmod((dir_ + "/accounts").c_str(), 0600);
    // Holds for the whole process, so TearDown removes it again.
    setenv("REDodorudSimulation", (dir_ + "/drives").c_str(), 1);
    // Creates the one simulated writer, in drives/0. Without it writer detection would fail in
    // every full run.
    ASSERT_EQ(0,
              system((binary("simdrive") + " --dir " + dir_ + "/drives add 0 >/dev/null").c_str()));
    fakeTool("verify", "exit 0\n");
    // logDir has a trailing slash, so each full run also covers its removal before the lookup; the
    // expected messages show the slash.
    lines_ = {
        "homeDir " + dir_ + "/home",
        "logDir " + dir_ + "/log/",
        "spoolDir " + dir_ + "/spool",
        "simulation on",
        "cdrecordSimulationPath " + binary("cdrecord-dummy"),
        "cdrdaoSimulationPath /usr/bin/cdrdao",
        "growisofsSimulationPath /usr/bin/growisofs",
        "DVDplusRW_formatSimulationPath /usr/bin/dvd+rw-format",
        "verifySimulationPath " + dir_ + "/bin/verify",
        "setSchedulerPath " + binary("setScheduler"),
    };
  }
  void TearDown() override {
    unsetenv("REDodorudSimulation");
    ConfigFixture::TearDown();
  }
  // A shell script in bin/ standing in for a tool.
  std::string fakeTool(const std::string& name, const std::string& body) {
    // Mode 0755 gives no one but the owner the right to write, which the trust check demands of a
    // program.
    std::string path = dir_ + "/bin/" + name;
    write(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
    return path;
  }
  // Replaces the value of an existing key or appends a new line, as for soxPath, which SetUp does
  // not set. The space after the key in the comparison keeps a key from matching a longer one that
  // begins with it.
  void setLine(const std::string& key, const std::string& value) {
    for (std::string& line : lines_)
      if (line.rfind(key + " ", 0) == 0) {
        line = key + " " + value;
        return;
      }
    lines_.push_back(key + " " + value);
  }
  Config& build() {
    std::string text;
    for (const std::string& line : lines_) text += line + "\n";
    Config& config = make(text, rootAccountLines().c_str());
    // An empty status means that the load itself went well, so a failure seen afterwards comes
    // from the checks.
    EXPECT_EQ("", config.reloadState().status);
    return config;
  }
  Failure runChecks() {
    Config& config = build();
    return failureOf([&] { InstallationChecks(config).run(); });
  }
  // The configuration file as "key value" lines, joined by build.
  std::vector<std::string> lines_;
};

}  // namespace

TEST_F(InstallationChecksTest, DebianToolsAndTheSimulatorPassEveryCheck) {
  Config& config = build();
  Failure f = failureOf([&] { InstallationChecks(config).run(); });
  ASSERT_EQ("", f.message) << f.help;
  EXPECT_EQ("Wodim 1.1.11", config.toolVersion("cdrecord"));
  EXPECT_EQ("genisoimage 1.1.11 (Linux)", config.toolVersion("mkisofs"));
  EXPECT_EQ("growisofs 7.1", config.toolVersion("growisofs"));
  // rfind with position 0 looks for the text at the very start only, so these lines fix the
  // beginning of the version and leave the rest open.
  EXPECT_EQ(0u, config.toolVersion("mpg123").rfind("mpg123 1.", 0)) << config.toolVersion("mpg123");
  EXPECT_EQ(0u, config.toolVersion("ogg123").rfind("ogg123 from vorbis-tools 1.", 0));
  EXPECT_EQ(0u, config.toolVersion("sox").rfind("SoX v14.", 0));
  EXPECT_EQ(1, config.writerCount());
  // The simulated cdrecord lists gracetime=#: the next load takes 2.
  ConfigItem gracetime = config.itemCopy(config.findItem("gracetime"));
  // The String made by toString belongs to the caller.
  std::unique_ptr<String> value(gracetime.fileValue().toString());
  EXPECT_EQ("2", value->str());
  // The checks set only the file value. No load has followed them, so the active value is still 9.
  EXPECT_EQ(9, config.getActiveInt("gracetime"));
}

TEST_F(InstallationChecksTest, TheFirstFailureIsReportedWithItsMessageAndHelp) {
  const std::string cfg = cfg_;
  const std::string user = Config::userName(geteuid()), group = Config::groupName(getegid());
  struct Case {
    const char* what;
    std::function<void()> prepare;
    Failure expected;
  };
  // The cases follow the order of the steps in run: each breaks one thing while the steps before
  // it still pass. The prepare functions run later, in the loop, after the installation has been
  // restored, so nothing is changed while this table is built.
  const std::vector<Case> cases = {
      {"homeDir missing",
       [&] { setLine("homeDir", dir_ + "/nohome"); },
       {"homeDir " + dir_ + "/nohome does not exist", ""}},
      {"logDir missing",
       [&] { setLine("logDir", dir_ + "/nolog/"); },
       {"logDir " + dir_ + "/nolog/ does not exist", ""}},
      {"spoolDir missing",
       [&] { setLine("spoolDir", dir_ + "/nospool"); },
       {"spoolDir " + dir_ + "/nospool does not exist", ""}},
      {"cdrdao missing",
       [&] { setLine("cdrdaoSimulationPath", dir_ + "/bin/cdrdao-dummy"); },
       {"Cannot find " + dir_ + "/bin/cdrdao-dummy", ""}},
      {"cdrecord missing",
       [&] { setLine("cdrecordSimulationPath", dir_ + "/bin/cdrecord-dummy"); },
       {"Cannot find " + dir_ + "/bin/cdrecord-dummy", ""}},
      {"growisofs missing",
       [&] { setLine("growisofsSimulationPath", dir_ + "/bin/growisofs-dummy"); },
       {"Cannot run growisofs (" + dir_ + "/bin/growisofs-dummy)",
        "/config/error/dvd+rw-tools.html"}},
      {"growisofs 5.1",
       [&] {
         // This script prints the version inside a full banner line, while the 4.9 case below
         // prints just name and number. Both have to be understood by the parser to give their
         // message.
         setLine(
             "growisofsSimulationPath",
             fakeTool("growisofs", "echo '* growisofs by <appro@fy.chalmers.se>, version 5.1,'\n"));
       },
       {"growisofs 5.1 is to old", "/config/error/dvd+rw-tools.html"}},
      {"growisofs 4.9",
       [&] { setLine("growisofsSimulationPath", fakeTool("growisofs", "echo growisofs 4.9\n")); },
       {"growisofs 4.9 is to old", "/config/error/dvd+rw-tools.html"}},
      {"setScheduler missing",
       [&] { setLine("setSchedulerPath", dir_ + "/bin/setScheduler"); },
       {"Cannot find " + dir_ + "/bin/setScheduler", ""}},
      {"verify missing",
       [&] { setLine("verifySimulationPath", dir_ + "/bin/QVNverify-dummy"); },
       {"Cannot find " + dir_ + "/bin/QVNverify-dummy", ""}},
      {"accounts file read-only",
       [&] { chmod((dir_ + "/accounts").c_str(), 0400); },
       {"The accountsFile " + dir_ + "/accounts is not read and writable by user " + user + " / " +
            group + ".",
        "Try\n<ul>\n<li>run<br>[chown " + user + " " + dir_ + "/accounts]</li></ul>"}},
      {"accounts file missing",
       [&] { fs::remove(dir_ + "/accounts"); },
       {"The accountsFile " + dir_ + "/accounts is not read and writable by user " + user + " / " +
            group + ".",
        "Try\n<ul>\n<li>run<br>[chown " + user + " " + dir_ + "/accounts]</li></ul>"}},
      {"a read-only log file",
       [&] {
         // The file lies one directory below logDir, so the walk has to descend to find it. Mode
         // 0444 lacks the owner's write bit, and this fails even when the test runs as root,
         // because the mode bits are judged and not what root could do.
         fs::create_directories(dir_ + "/log/child");
         write(dir_ + "/log/child/x.001", "");
         chmod((dir_ + "/log/child/x.001").c_str(), 0444);
       },
       {"logDir " + dir_ + "/log/ or a file below it is not read and writable by user " + user +
            " / group " + group + ".",
        "Try one of\n<ul>\n<li>change <b>logDir</b> in " + cfg + "</li>\n<li>run<br>[chown " +
            user + " " + dir_ + "/log/ -R]</li></ul>"}},
      {"cdrecord with resmgr",
       [&] {
         // The script passes the trust and root checks; it is the version line it prints that
         // makes it fail.
         setLine("cdrecordSimulationPath",
                 fakeTool("cdrecord", "echo 'Cdrecord-Clone 2.01-resmgr (i686-pc-linux-gnu)'\n"));
       },
       {"cdrecord with resmgr patch", "/config/error/resmgrPatch.html"}},
      {"no writer",
       [&] { fs::remove_all(dir_ + "/drives/0"); },
       {"Error running \"cdrecord -scanbus\"", WriterDetection::kScanbusHelp}},
      {"mpg123 missing",
       [&] { setLine("mpg123Path", dir_ + "/bin/mpg123"); },
       {"Cannot run mpg123 (" + dir_ + "/bin/mpg123)", "/config/error/mpg123.html"}},
      {"ogg123 1.0rc3",
       [&] { setLine("ogg123Path", fakeTool("ogg123", "echo 'ogg123 1.0rc3'\n")); },
       {"ogg123 1.0rc3 does not work with REDodorud. Get 1.0!", "/config/error/ogg123.html"}},
      {"sox missing",
       [&] { setLine("soxPath", dir_ + "/bin/sox"); },
       {"Cannot run sox (" + dir_ + "/bin/sox)", "/config/error/sox.html"}},
  };
  std::vector<std::string> original = lines_;
  for (const Case& c : cases) {
    // Each case starts from the passing state. The lines are restored here, and the log directory,
    // the accounts file and the drive below, since earlier cases may have changed or removed them.
    lines_ = original;
    fs::remove_all(dir_ + "/log");
    fs::create_directories(dir_ + "/log");
    write(dir_ + "/accounts", "");
    chmod((dir_ + "/accounts").c_str(), 0600);
    // Needed after the "no writer" case, which removes the drive: the audio tool cases behind it
    // are reached only once writer detection succeeds.
    if (!fs::exists(dir_ + "/drives/0"))
      system((binary("simdrive") + " --dir " + dir_ + "/drives add 0 >/dev/null").c_str());
    c.prepare();
    Failure f = runChecks();
    EXPECT_EQ(c.expected.message, f.message) << c.what;
    EXPECT_EQ(c.expected.help, f.help) << c.what;
  }
}

TEST_F(InstallationChecksTest, ASpoolFileOfAnotherUserFailsJudgedByTheLinkItself) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  std::string user = Config::userName(geteuid());
  std::string foreign = dir_ + "/foreign";
  write(foreign, "x");
  // The file outside the spool directory belongs to 65534, so the first run would fail if the walk
  // judged the link's target.
  ASSERT_EQ(0, chown(foreign.c_str(), 65534, 65534));
  fs::create_directories(dir_ + "/spool/0001/track001");
  // A link of the server's own to someone else's file is the link's owner's.
  symlink(foreign.c_str(), (dir_ + "/spool/0001/track001/linked").c_str());
  EXPECT_EQ("", runChecks().message);

  // This time the entry itself belongs to the other user, two directories below spoolDir. The
  // message still names only spoolDir.
  std::string theirs = dir_ + "/spool/0001/track001/theirs";
  write(theirs, "x");
  ASSERT_EQ(0, chown(theirs.c_str(), 65534, 65534));
  Failure f = runChecks();
  EXPECT_EQ("spoolDir " + dir_ + "/spool or a file below it is not owned by user " + user + ".",
            f.message);
  EXPECT_EQ("Try one of\n<ul>\n<li>change <b>spoolDir</b> in " + cfg_ +
                "</li>\n<li>run<br>[chown " + user + " " + dir_ + "/spool -R]</li></ul>",
            f.help);
}

// A path item naming a program that someone other than root can change is
// refused before the program is run: the run for its version would be
// the planted program's first chance.
TEST_F(InstallationChecksTest, AProgramThatAnotherUserCanChangeIsRefusedBeforeItRuns) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  fs::create_directories(dir_ + "/users/own");
  ASSERT_EQ(0, chown((dir_ + "/users/own").c_str(), 65534, 65534));
  fs::create_directories(dir_ + "/open");
  ASSERT_EQ(0, chmod((dir_ + "/open").c_str(), 0777));
  fs::create_directories(dir_ + "/sticky");
  // The sticky bit, as on /tmp, limits who may delete or rename entries, but others can still
  // create files there, so the directory counts as writable by others.
  ASSERT_EQ(0, chmod((dir_ + "/sticky").c_str(), 01777));
  // Writes a script that leaves the file "ran" when it is started and then prints an acceptable
  // sox version. If it were run by mistake, the marker would show it even though the version check
  // was content.
  auto planted = [&](const std::string& path, uid_t owner) {
    write(path, "#!/bin/sh\ntouch " + dir_ + "/ran\necho 'sox:      SoX v14.4.2'\n");
    chmod(path.c_str(), 0755);
    EXPECT_EQ(0, chown(path.c_str(), owner, owner));
    return path;
  };
  struct Case {
    std::string item, path, culprit, problem;
  };
  // The culprit is the entry to be repaired, not always the program. In the first case both the
  // directory and the script belong to 65534, and the directory is the one named. In the last
  // three the script is root's and only its directory is at fault.
  const std::vector<Case> cases = {
      {"soxPath", planted(dir_ + "/users/own/sox", 65534), dir_ + "/users/own",
       dir_ + "/users/own belongs to user nobody"},
      {"soxPath", planted(dir_ + "/bin/theirs", 65534), dir_ + "/bin/theirs",
       dir_ + "/bin/theirs belongs to user nobody"},
      {"mpg123Path", planted(dir_ + "/open/mpg123", 0), dir_ + "/open",
       dir_ + "/open is writable by others"},
      {"cdrecordSimulationPath", planted(dir_ + "/sticky/cdrecord", 0), dir_ + "/sticky",
       dir_ + "/sticky is writable by others"},
      {"setSchedulerPath", planted(dir_ + "/open/setScheduler", 0), dir_ + "/open",
       dir_ + "/open is writable by others"},
  };
  std::vector<std::string> original = lines_;
  for (const Case& c : cases) {
    lines_ = original;
    setLine(c.item, c.path);
    Failure f = runChecks();
    EXPECT_EQ("Cannot trust " + c.path + ": " + c.problem + ".", f.message) << c.item;
    EXPECT_EQ(
        "Only root may own a program the server runs and the directories on its way, and "
        "no one else may write to them.\nTry one of\n<ul>\n<li>run<br>[chown root " +
            c.culprit + "<br>\nchmod go-w " + c.culprit + "]</li>\n<li>change <b>" + c.item +
            "</b> in " + cfg_ + "</li></ul>",
        f.help)
        << c.item;
    // All the scripts share this marker, so it must still be missing after every case.
    EXPECT_FALSE(fs::exists(dir_ + "/ran")) << c.item << " was run";
  }
  // The same program, once root's in a directory of root's, passes.
  lines_ = original;
  // The same script text now passes, which shows that the refusals came from owner and place, not
  // from content.
  std::string safe = planted(dir_ + "/bin/sox", 0);
  setLine("soxPath", safe);
  EXPECT_EQ("", runChecks().message);
}

TEST_F(InstallationChecksTest, WithAudioOffNoAudioToolRuns) {
  for (const char* name : {"mpg123", "ogg123", "sox"})
    setLine(std::string(name) + "Path",
            fakeTool(name, "touch " + dir_ + "/ran-" + name + "\nexit 1\n"));
  setLine("audioCDSupport", "off");
  EXPECT_EQ("", runChecks().message);
  for (const char* name : {"mpg123", "ogg123", "sox"})
    EXPECT_FALSE(fs::exists(dir_ + "/ran-" + name)) << name;

  // MP3 decoding off: the other two still run (and sox' silence fails).
  setLine("audioCDSupport", "on");
  setLine("MP3decoding", "off");
  setLine("ogg123Path", "/usr/bin/ogg123");
  EXPECT_EQ("Cannot run sox (" + dir_ + "/bin/sox)", runChecks().message);
  EXPECT_FALSE(fs::exists(dir_ + "/ran-mpg123"));
  // The marker proves that sox was started, so the message above comes from its missing output and
  // not from a missing file.
  EXPECT_TRUE(fs::exists(dir_ + "/ran-sox"));
}

TEST_F(InstallationChecksTest, AToolThatHangsFailsItsCheckInsteadOfHoldingTheReload) {
  // Reads its input (closed at once: ends) and then sleeps without output.
  setLine("growisofsSimulationPath", fakeTool("growisofs", "cat\nexec sleep 300\n"));
  Config& config = build();
  Failure f = failureOf([&] {
    // Single steps are called instead of run so that the time limit can be 1 second in place of
    // the default 30.
    InstallationChecks checks(config);
    checks.checkDirectories();
    // The parser is not entered: runTool throws while its result is still awaited.
    ToolVersion::growisofs(
        InstallationChecks::runTool(config.toolPath("growisofs").str(), "-version", 1), "g");
  });
  // cat ended (its input is closed at once), sleep kept silent.
  EXPECT_EQ(dir_ + "/bin/growisofs -version did not answer within 1 seconds", f.message);
}

// A program that closes its output and stays (as a daemon does) must not
// hold the reload either.
TEST_F(InstallationChecksTest, AToolThatClosesItsOutputAndStaysFailsItsCheck) {
  // The shell closes both output streams and then becomes sleep. Reading ends at once while the
  // process lives on, which leads to the second time limit in runTool and its "did not end"
  // message.
  setLine("growisofsSimulationPath", fakeTool("growisofs", "exec >&- 2>&-\nexec sleep 30\n"));
  Config& config = build();
  Failure f = failureOf([&] {
    InstallationChecks checks(config);
    checks.checkDirectories();
    InstallationChecks::runTool(config.toolPath("growisofs").str(), "-version", 1);
  });
  EXPECT_EQ(dir_ + "/bin/growisofs -version did not end within 1 seconds", f.message);
}

TEST_F(InstallationChecksTest, RootCheckForAServerThatIsNotRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "files owned by root need root";
  Config& config = build();
  const std::string group = Config::groupName(getegid());
  const uid_t nobody = 65534;
  std::string tool = fakeTool("tool", "exit 0\n");
  // Only the user id inside the checks is pretended. The process stays root, so it can still
  // change owners and modes between the calls.
  InstallationChecks asNobody(config, nobody);

  // Owned by root, but without the set-user-id bit, so the first of the two refusals applies.
  chmod(tool.c_str(), 0755);  // not set-user-id
  Failure f = failureOf([&] { asNobody.rootCheck(tool); });
  EXPECT_EQ("Cannot run " + tool + " as root.", f.message);
  EXPECT_EQ("Try one of\n<ul>\n<li>run<br>[chown root." + group + " " + tool + "<br>\nchmod 4750 " +
                tool + "]</li>\n<li>set <b>user=root</b> in " + cfg_ + "-root</li></ul>",
            f.help);

  // Set-user-id root, but the server's group cannot execute it.
  ASSERT_EQ(0, chown(tool.c_str(), 0, 54321));
  // The mode is set after the chown because changing the owner or group of an executable clears
  // its set-user-id bit. In the other order the file would fail the earlier rule instead.
  chmod(tool.c_str(), 04750);
  f = failureOf([&] { asNobody.rootCheck(tool); });
  EXPECT_EQ("Cannot run " + tool + " as root.", f.message);
  // No name is expected for group 54321, so the advice shows the number.
  EXPECT_EQ("Try one of\n<ul>\n<li>set <b>group=54321</b> in " + cfg_ +
                "-root</li>\n<li>set <b>user=root</b> in " + cfg_ + "-root</li></ul>",
            f.help);

  // Now the execute bit for others suffices, although the file's group is still not the server's.
  chmod(tool.c_str(), 04751);  // others may execute it
  EXPECT_EQ("", failureOf([&] { asNobody.rootCheck(tool); }).message);
  ASSERT_EQ(0, chown(tool.c_str(), 0, getegid()));
  chmod(tool.c_str(), 04750);  // through the server's group
  EXPECT_EQ("", failureOf([&] { asNobody.rootCheck(tool); }).message);
  // A root server needs nothing but the file.
  chmod(tool.c_str(), 0600);
  // Mode 0600 has no execute bit at all, yet passes: for user 0 the check ends once the file is
  // found.
  EXPECT_EQ("", failureOf([&] { InstallationChecks(config, 0).rootCheck(tool); }).message);
  EXPECT_EQ("Cannot find " + dir_ + "/none",
            failureOf([&] { InstallationChecks(config, 0).rootCheck(dir_ + "/none"); }).message);
}

TEST_F(InstallationChecksTest, TheImageToolNeedsOnlyToBeExecutable) {
  Config& config = build();
  std::string user = Config::userName(geteuid());
  std::string tool = fakeTool("mkisofs", "exit 0\n");
  // The pretended id has no effect on this check, which asks the kernel about the real process.
  InstallationChecks checks(config, 65534);
  EXPECT_EQ("", failureOf([&] { checks.executableCheck(tool); }).message);  // no root needed
  // Without any execute bit even root may not execute a file, so this case also fails when the
  // test runs as root.
  chmod(tool.c_str(), 0644);
  Failure f = failureOf([&] { checks.executableCheck(tool); });
  EXPECT_EQ("Cannot execute " + tool + " as user " + user + ".", f.message);
  EXPECT_EQ("Try\n<ul>\n<li>run<br>[chmod 755 " + tool + "]</li></ul>", f.help);
  EXPECT_EQ("Cannot find " + dir_ + "/none",
            failureOf([&] { checks.executableCheck(dir_ + "/none"); }).message);
}

TEST_F(InstallationChecksTest, RawDevicesAreCheckedOnlyForRealDvdWriters) {
  setLine("simulation", "off");
  Config& config = build();
  std::string user = Config::userName(geteuid());
  std::string device = dir_ + "/sr0";
  // The writer is put in by hand, since writer detection is not run here.
  Writer writer;
  writer.id = "0,0,0";
  // The slash must be gone both for the lookup and in the messages, which name the device without
  // it.
  writer.rawDevice = device + "/";
  config.setWriters({writer}, false, 8);
  InstallationChecks checks(config);
  EXPECT_EQ("The raw device " + device + " does not exist!",
            failureOf([&] { checks.checkRawDevices(); }).message);
  // An ordinary file can stand in for the device, as only its existence and access rights are
  // asked.
  write(device, "");
  chmod(device.c_str(), 0600);
  EXPECT_EQ("", failureOf([&] { checks.checkRawDevices(); }).message);

  // A process of another user cannot read and write it.
  if (geteuid() == 0) {
    // Others may pass through the directory but not list it. Without this the child could not
    // reach the device at all, and the check would report it as missing instead of not accessible.
    chmod(dir_.c_str(), 0711);
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    // A child process is used because giving up root cannot be undone. Its result comes back
    // through the pipe, since expectations that failed in the child would not reach the parent's
    // test result.
    pid_t child = fork();
    if (child == 0) {
      close(pipeFds[0]);
      // The group has to change first: after setuid the process no longer has the right to change
      // it.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      Failure f = failureOf([&] { checks.checkRawDevices(); });
      std::string text = f.message + "\n" + f.help;
      if (::write(pipeFds[1], text.data(), text.size()) < 0) _exit(3);
      // _exit skips destructors and exit handlers, so the child does not clean up things that the
      // parent still uses.
      _exit(0);
    }
    // With its own copy of the write end open, the parent would never see the end of the data and
    // the loop below would not finish.
    close(pipeFds[1]);
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, n);
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // The child joined message and help with a line break, hence the single text.
    EXPECT_EQ("Cannot read and write the raw device " + device + "!\n" +
                  "Try\n<table bgcolor=#E0E0E0 cellpadding=10 width=100%><tr><td><pre>$ chown " +
                  user + " " + device + "\n$ chmod u+rw " + device + "</pre></td></tr></table>",
              text);
  }

  // Simulated, or without DVD support, the devices are not looked at.
  fs::remove(device);
  // The device has just been removed, so a pass here means that it was not looked up.
  setLine("simulation", "on");
  Config& simulated = build();
  simulated.setWriters({writer}, false, 8);
  EXPECT_EQ("", failureOf([&] { InstallationChecks(simulated).checkRawDevices(); }).message);
  setLine("simulation", "off");
  // Simulation is off again, so that it is the missing DVD support alone that ends the check
  // early.
  setLine("DVDSupport", "off");
  Config& noDvd = build();
  noDvd.setWriters({writer}, false, 8);
  EXPECT_EQ("", failureOf([&] { InstallationChecks(noDvd).checkRawDevices(); }).message);
}

TEST_F(InstallationChecksTest, LogFilesAreHandedOverButNeverThroughALink) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  write(dir_ + "/log/log", "");
  std::string victim = dir_ + "/victim";
  write(victim, "");
  // The connects name leads to a file of root's outside the log directory, the case in which
  // nothing may be handed over.
  symlink(victim.c_str(), (dir_ + "/log/connects").c_str());
  std::string text;
  for (const std::string& line : lines_) text += line + "\n";
  Config& config = make(text, "user=nobody\ngroup=nogroup\n");
  InstallationChecks::setLogOwnership(config);
  struct stat st;
  // "/connects" is tried before "/log", so this also shows that a refused name does not end the
  // loop.
  ASSERT_EQ(0, stat((dir_ + "/log/log").c_str(), &st));
  EXPECT_EQ(static_cast<uid_t>(Config::userId("nobody")), st.st_uid);
  EXPECT_EQ(static_cast<gid_t>(Config::groupId("nogroup")), st.st_gid);
  // stat on the target itself: it must still belong to root after the call.
  ASSERT_EQ(0, stat(victim.c_str(), &st));
  EXPECT_EQ(0u, st.st_uid);
}
