// The installation checks that every reload runs after loading the files
// and checking the server's user and group: the directories, the external
// tools with their rights and versions, the rights on the accounts file,
// the log and the spool directory, the grace time option, the writers and
// their device files, and the audio tools. The first failure ends the
// checks; it is an Exception* whose message becomes the configuration
// error's status line and whose help (an HTML fragment with the commands
// to run, or the path of a help page under "/config/error/") its hint.
//
// The same tool runs record the tools' version texts in Config for the
// about page.
//
// Tool runs: every tool gets its standard input closed at once and 30
// seconds for each output line, so a wrong program named in a path item
// (one that waits for input, or hangs) fails the check instead of holding
// the reload for ever.
#pragma once

#include <sys/types.h>

#include <string>

#include "config/ToolVersion.h"

class Config;

class InstallationChecks {
 public:
  static constexpr int kToolTimeoutSeconds = 30;

  // Checks for a server running as the effective user of this process.
  explicit InstallationChecks(Config& config);
  // Checks as if the server ran as `effectiveUser` (the root check's rules
  // depend on it; tests pretend to be another user).
  InstallationChecks(Config& config, uid_t effectiveUser);

  // The reload hook (Config::setReloadChecks): all steps in their order.
  static void runChecks(Config& config);
  void run();

  // ---- the steps, in the order `run` takes them
  // homeDir, logDir, spoolDir exist: "<item> <path> does not exist".
  void checkDirectories();
  // cdrdao (when on), cdrecord, the DVD tools and growisofs' version (when
  // DVDSupport is on), mkisofs, mpg123, ogg123, setScheduler, sox, verify
  // (when on); each logged at level 2 as tool + " = " + path. Every one
  // that the server will run (the audio tools when their feature is on)
  // passes the trust check.
  void checkTools();
  // The rights rule for the accounts file, the log directory (to its
  // depth), and the owner rule for the spool directory.
  void checkAccountsFile();
  void checkLogDir();
  void checkSpoolDir();
  // mkisofs' then cdrecord's version.
  void checkImageAndCdVersions();
  // cdrecord -help lists "gracetime=#": the fileValue of gracetime becomes 2.
  void checkGracetime();
  // Writer detection and inquiry.
  void detectWriters();
  // With DVDSupport on and simulation off: every writer's device file
  // exists and this process can read and write it.
  void checkRawDevices();
  // With audioCDSupport on: the MP3 decoder (MP3decoding), the Ogg decoder
  // (oggDecoding) and the sound converter.
  void checkAudioTools();

  // ---- single rules
  // The file exists ("Cannot find " + path); for a server not running as
  // root it is set-user-id root and executable through the server's group
  // or by others ("Cannot run <path> as root." with the advice).
  void rootCheck(const std::string& path) const;
  // The rule of every program the server runs (os/TrustedProgram.h):
  // owned by root (or the installation's owner), and it and every directory
  // on its way writable by no one else. "Cannot find " + path when it does
  // not exist; else "Cannot trust <path>: <what is wrong>." with the chown
  // and chmod advice and the item `item` to change. Runs before the tool is
  // run for its version: running it is what a planted program wants.
  void trustCheck(const std::string& item, const std::string& path) const;
  // True for the items that name a program the server runs: the tool paths
  // and the simulated tools, every item whose name ends in "Path".
  static bool namesProgram(const std::string& item);
  // The same rule for a value the editor is about to save: "" when `path`
  // may be run, else "Cannot trust <path>: <what is wrong>" (a missing file
  // included: anyone who may write where it would be could plant it).
  static std::string programRefusal(const std::string& path);
  // The image tool needs no rights of its own (set-user-id root it would
  // let anyone who may run it write any file as root through its "-o"):
  // it must exist and be executable by the server.
  void executableCheck(const std::string& path) const;
  // Runs `path` with the one argument `arg`, standard error merged.
  // Exception* path + " " + arg + " did not answer within 30 seconds" when
  // no line (or the end) comes for `timeoutSeconds`; "... did not end within
  // N seconds" when it stays that long after its output ended.
  static ToolVersion::Output runTool(const std::string& path, const char* arg,
                                     int timeoutSeconds = kToolTimeoutSeconds);

  // Gives logDir + "/connects" and logDir + "/log" to the configured user
  // and group (called while still root). Only regular files with a single
  // name are handed over, never through a symbolic link: the log
  // directory is the server user's, and root must not be led to give that
  // user a file elsewhere. Failures are ignored.
  static void setLogOwnership(Config& config);

 private:
  std::string tool(const char* name) const;  // toolPath, logged at level 2
  // The item toolPath reads for `name` (name + "SimulationPath" or + "Path").
  std::string toolItem(const char* name) const;
  // tool(name), passed through trustCheck.
  std::string trustedTool(const char* name) const;

  Config& config_;
  uid_t effectiveUser_;
};
