/*
 * Runs a fixed sequence of steps against a loaded Config; each step either returns or throws an
 * Exception* that ends the sequence. The steps read paths and switches from Config and write tool
 * version texts and one file value back into it. A tool's path is looked up, judged for ownership
 * and rights, and only then run, and the lines it prints go to the ToolVersion parsers. Accounts
 * file, log and spool directory are judged through FileRights for the configured user.
 * setLogOwnership stands outside the sequence and reports nothing.
 */
#include "config/InstallationChecks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>

#include "config/Config.h"
#include "config/FileRights.h"
#include "config/WriterDetection.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/Util.h"
#include "os/FileDescriptor.h"
#include "os/Io.h"
#include "os/Process.h"
#include "os/TrustedProgram.h"

namespace {

// Builds the exception and leaves the throw to the caller. The help text passes through a "%s"
// format, so a percent sign in a path is not read as a directive.
Exception* failure(const std::string& message, const std::string& help = "") {
  Exception* e = plainException(message.c_str());
  if (!help.empty()) e->setHelp("%s", help.c_str());
  return e;
}

std::string activeText(Config& config, const char* name) {
  return config.getActiveValue(name).str();
}

}  // namespace

InstallationChecks::InstallationChecks(Config& config) : InstallationChecks(config, ::geteuid()) {}

InstallationChecks::InstallationChecks(Config& config, uid_t effectiveUser)
    : config_(config), effectiveUser_(effectiveUser) {}

void InstallationChecks::runChecks(Config& config) { InstallationChecks(config).run(); }

void InstallationChecks::run() {
  // The user and group have been checked by reload itself.
  checkDirectories();
  // Must stay ahead of the version steps: checkImageAndCdVersions and checkGracetime start mkisofs
  // and cdrecord without judging them again.
  checkTools();
  // The cached values are refreshed by the load before and by reload after
  // the checks; nothing in between changes an active value.
  checkAccountsFile();
  checkLogDir();
  checkSpoolDir();
  checkImageAndCdVersions();
  checkGracetime();
  // Comes before checkRawDevices, which loops over the writers held in Config.
  detectWriters();
  checkRawDevices();
  checkAudioTools();
}

// ---------------------------------------------------------------- directories

void InstallationChecks::checkDirectories() {
  struct Dir {
    const char* item;
    std::string path;
  };
  // homeDir comes from the plain settings, the other two from the active values. The order of the
  // array decides which of several missing directories is reported.
  const Dir dirs[] = {{"homeDir", config_.plain().homeDir},
                      {"logDir", activeText(config_, "logDir")},
                      {"spoolDir", activeText(config_, "spoolDir")}};
  for (const Dir& dir : dirs) {
    struct stat st;
    // Trailing slashes are dropped for the lookup only; the message shows the path as configured,
    // so "/x/nolog/" keeps its slash there.
    if (stat(FileRights::withoutTrailingSlashes(dir.path).c_str(), &st) != 0)
      throw failure(std::string(dir.item) + " " + dir.path + " does not exist");
  }
}

// ---------------------------------------------------------------- tools

std::string InstallationChecks::tool(const char* name) const {
  // Looks up and logs, no more: existence and rights are left to the caller, which is why a
  // missing audio tool passes this point.
  std::string path = config_.toolPath(name).str();
  LOG_PRINT(2, STR + name + " = " + path);
  return path;
}

// Gives the item name that an administrator has to edit, for the advice in trustCheck. With
// simulation on, "cdrecord" gives "cdrecordSimulationPath", while "sox", which has no simulated
// item, still gives "soxPath".
std::string InstallationChecks::toolItem(const char* name) const {
  std::string simulation = std::string(name) + "SimulationPath";
  if (config_.active(setting::simulation) && config_.findItem(simulation.c_str()) >= 0)
    return simulation;
  return std::string(name) + "Path";
}

// Returns the path after judging it, so that rootCheck or executableCheck can be chained onto the
// same lookup.
std::string InstallationChecks::trustedTool(const char* name) const {
  std::string path = tool(name);
  trustCheck(toolItem(name), path);
  return path;
}

void InstallationChecks::checkTools() {
  if (config_.active(setting::cdrdao)) rootCheck(trustedTool("cdrdao"));
  rootCheck(trustedTool("cdrecord"));
  if (config_.active(setting::DVDSupport)) {
    trustedTool("DVDplusRW_format");
    // Missing, it gets its own message from the version run.
    std::string growisofs = tool("growisofs");
    if (struct stat st; stat(growisofs.c_str(), &st) == 0)
      trustCheck(toolItem("growisofs"), growisofs);
    // ToolVersion::growisofs throws when the program gave no usable answer or is too old (5.1, for
    // example), so a version is recorded only for an accepted growisofs.
    ToolVersion::Reading r = ToolVersion::growisofs(runTool(growisofs, "-version"), growisofs);
    config_.setToolVersion("growisofs", r.shown);
  }
  executableCheck(trustedTool("mkisofs"));
  // The audio tools are judged where they are run for their versions, when
  // their features are on (a missing one keeps its own message there).
  tool("mpg123");
  tool("ogg123");
  rootCheck(trustedTool("setScheduler"));
  tool("sox");
  if (config_.active(setting::verify)) rootCheck(trustedTool("verify"));
}

bool InstallationChecks::namesProgram(const std::string& item) {
  static const std::string kSuffix = "Path";
  // The strict size test comes first: it keeps the subtraction from wrapping around for short
  // names and refuses the bare word "Path". For "soxPath" (7 characters) the last 4, from position
  // 3, are compared.
  return item.size() > kSuffix.size() &&
         item.compare(item.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

std::string InstallationChecks::programRefusal(const std::string& path) {
  TrustedProgram::Verdict verdict = TrustedProgram::examine(path);
  // A verdict that converts to true means the program may be run. Unlike the message in
  // trustCheck, this text has no closing full stop.
  return verdict ? std::string() : "Cannot trust " + path + ": " + verdict.problem;
}

void InstallationChecks::trustCheck(const std::string& item, const std::string& path) const {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) throw failure("Cannot find " + path);
  TrustedProgram::Verdict verdict = TrustedProgram::examine(path);
  if (verdict) return;
  // The culprit may be a directory on the way: for a program in a world-writable /open, the chown
  // and chmod advice names /open, not the program. Without a culprit the path itself is named. It
  // is escaped because the help is HTML.
  std::string culprit = util::escapeHtml(verdict.culprit.empty() ? path : verdict.culprit);
  throw failure("Cannot trust " + path + ": " + verdict.problem + ".",
                "Only root may own a program the server runs and the directories on its way, "
                "and no one else may write to them.\nTry one of\n<ul>\n<li>run<br>[chown root " +
                    culprit + "<br>\nchmod go-w " + culprit + "]</li>\n<li>change <b>" + item +
                    "</b> in " + util::escapeHtml(config_.configFile()) + "</li></ul>");
}

void InstallationChecks::rootCheck(const std::string& path) const {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) throw failure("Cannot find " + path);
  // A server running as root can start the tool with root's rights anyway, so the file's mode does
  // not matter here.
  if (effectiveUser_ == 0) return;
  Config::Plain plain = config_.plain();
  const std::string& configFile = config_.configFile();
  char message[4096];
  snprintf(message, sizeof message, "Cannot run %s as root.", path.c_str());
  char help[4096];
  // Both conditions are needed: a set-user-id program runs as its owner, so the bit on a file of
  // another user would not give root. Mode 0755 owned by root fails for want of the bit.
  if (st.st_uid != 0 || (st.st_mode & S_ISUID) == 0) {
    snprintf(help, sizeof help,
             "Try one of\n<ul>\n<li>run<br>[chown root.%s %s<br>\nchmod 4750 %s]</li>\n"
             "<li>set <b>user=root</b> in %s-root</li></ul>",
             plain.group.c_str(), path.c_str(), path.c_str(), configFile.c_str());
    throw failure(message, help);
  }
  // Mode 4750 passes when the file's group is the server's. With another group it fails, because
  // others have no execute bit, and 4751 passes again.
  bool throughGroup = st.st_gid == plain.groupId && (st.st_mode & S_IXGRP) != 0;
  if (!throughGroup && (st.st_mode & S_IXOTH) == 0) {
    // The advice goes the other way round here: the server is to take the file's group. A group id
    // without a name appears as its number.
    std::string fileGroup = Config::groupName(static_cast<int>(st.st_gid));
    snprintf(help, sizeof help,
             "Try one of\n<ul>\n<li>set <b>group=%s</b> in %s-root</li>\n"
             "<li>set <b>user=root</b> in %s-root</li></ul>",
             fileGroup.c_str(), configFile.c_str(), configFile.c_str());
    throw failure(message, help);
  }
}

void InstallationChecks::executableCheck(const std::string& path) const {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) throw failure("Cannot find " + path);
  // AT_EACCESS makes the kernel judge by the effective ids instead of the real ones. The regular
  // file test is needed because a directory with its search bit set would also pass X_OK.
  if (!S_ISREG(st.st_mode) || faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) {
    Config::Plain plain = config_.plain();
    throw failure("Cannot execute " + path + " as user " + plain.user + ".",
                  "Try\n<ul>\n<li>run<br>[chmod 755 " + path + "]</li></ul>");
  }
  // Only logged; a set-user-id image tool still passes the check.
  if (st.st_uid == 0 && (st.st_mode & S_ISUID) != 0)
    LOG_PRINT(1, STR + "warning: " + path +
                     " is set-user-id root: whoever may run it can overwrite any file; "
                     "it needs no rights of its own (chmod u-s " +
                     path + ")");
}

ToolVersion::Output InstallationChecks::runTool(const std::string& path, const char* arg,
                                                int timeoutSeconds) {
  ToolVersion::Output out;
  Process process{String(path)};
  process.addArgText(String(arg));
  process.logCommandLine();
  process.start(nullptr, false);
  process.closeInput();
  try {
    while (const String* line = process.readLine(timeoutSeconds)) out.lines.push_back(line->str());
  } catch (Exception* e) {
    // Takes over the caught exception so that it is freed when the new one replaces it.
    std::unique_ptr<Exception> owned(e);
    throw failure(path + " " + arg + " did not answer within " + std::to_string(timeoutSeconds) +
                  " seconds");
  }
  // The end of its output is not its end: a program that closes its output
  // and stays (a daemon, say) would hold the reload in the wait for its
  // result. Its exit gets the same time as a line.
  FileDescriptor exited(static_cast<int>(syscall(SYS_pidfd_open, process.pid(), 0)));
  // A pidfd turns readable when its process ends, which allows a wait with a time limit; a result
  // of 0 means the time ran out.
  if (exited && os::waitReadable(exited.get(), timeoutSeconds) == 0) {
    process.terminate();
    throw failure(path + " " + arg + " did not end within " + std::to_string(timeoutSeconds) +
                  " seconds");
  }
  out.result = process.getResult();
  return out;
}

// ---------------------------------------------------------------- rights

void InstallationChecks::checkAccountsFile() {
  Config::Plain plain = config_.plain();
  std::string path = config_.accountsFile();
  // Judged for the configured ids, not for this process, so a check run by root does not pass
  // merely because root can open everything. A missing file gets the same message.
  if (!FileRights::readWritable(path, plain.userId, plain.groupId))
    throw failure("The accountsFile " + path + " is not read and writable by user " + plain.user +
                      " / " + plain.group + ".",
                  "Try\n<ul>\n<li>run<br>[chown " + plain.user + " " + path + "]</li></ul>");
}

void InstallationChecks::checkLogDir() {
  Config::Plain plain = config_.plain();
  std::string path = activeText(config_, "logDir");
  // No depth is passed, so the default limit of FileRights applies and files below that depth are
  // not judged.
  if (FileRights::readWritable(FileRights::withoutTrailingSlashes(path), plain.userId,
                               plain.groupId))
    return;
  char message[4096], help[4096];
  snprintf(message, sizeof message,
           "logDir %s or a file below it is not read and writable by user %s / group %s.",
           path.c_str(), plain.user.c_str(), plain.group.c_str());
  snprintf(help, sizeof help,
           "Try one of\n<ul>\n<li>change <b>logDir</b> in %s</li>\n<li>run<br>[chown %s %s "
           "-R]</li></ul>",
           config_.configFile().c_str(), plain.user.c_str(), path.c_str());
  throw failure(message, help);
}

void InstallationChecks::checkSpoolDir() {
  Config::Plain plain = config_.plain();
  std::string path = activeText(config_, "spoolDir");
  // Ownership counts here, not the mode bits: a read-only file of the server's user passes. The
  // walk goes to the bottom of the tree and judges a symbolic link by its own owner.
  if (FileRights::ownedBy(FileRights::withoutTrailingSlashes(path), plain.userId)) return;
  char message[4096], help[4096];
  snprintf(message, sizeof message, "spoolDir %s or a file below it is not owned by user %s.",
           path.c_str(), plain.user.c_str());
  snprintf(help, sizeof help,
           "Try one of\n<ul>\n<li>change <b>spoolDir</b> in %s</li>\n<li>run<br>[chown %s %s "
           "-R]</li></ul>",
           config_.configFile().c_str(), plain.user.c_str(), path.c_str());
  throw failure(message, help);
}

// ---------------------------------------------------------------- versions

void InstallationChecks::checkImageAndCdVersions() {
  // Uses toolPath directly, since checkTools has already logged and judged this path.
  std::string mkisofs = config_.toolPath("mkisofs").str();
  config_.setToolVersion("mkisofs", ToolVersion::mkisofs(runTool(mkisofs, "-version")).shown);
  std::string cdrecord = config_.toolPath("cdrecord").str();
  config_.setToolVersion("cdrecord", ToolVersion::cdrecord(runTool(cdrecord, "-version")).shown);
}

void InstallationChecks::checkGracetime() {
  ToolVersion::Output out = runTool(config_.toolPath("cdrecord").str(), "-help");
  // Searches for the option as the help text spells it, with the literal "#". When no line has it,
  // gracetime stays as it was.
  for (const std::string& line : out.lines)
    if (line.find("gracetime=#") != std::string::npos) {
      // Changes the file value only. The active value stays as it is until it is next taken over
      // from the file values, so later steps of this run still see the old one.
      config_.setFileValueInt("gracetime", 2);
      return;
    }
}

void InstallationChecks::detectWriters() { WriterDetection::runAll(config_); }

void InstallationChecks::checkRawDevices() {
  if (!config_.active(setting::DVDSupport) || config_.active(setting::simulation)) return;
  Config::Plain plain = config_.plain();
  for (const Writer& writer : config_.writers()) {
    // A trailing slash after something that is not a directory makes stat fail, so "/dev/sr0/"
    // would otherwise be reported as missing.
    std::string device = FileRights::withoutTrailingSlashes(writer.rawDevice);
    struct stat st;
    if (stat(device.c_str(), &st) != 0)
      throw failure("The raw device " + device + " does not exist!");
    // Asks about this process with its effective ids, whereas the accounts file and log steps
    // judge the configured user.
    if (faccessat(AT_FDCWD, device.c_str(), R_OK | W_OK, AT_EACCESS) != 0)
      throw failure("Cannot read and write the raw device " + device + "!",
                    "Try\n<table bgcolor=#E0E0E0 cellpadding=10 width=100%><tr><td><pre>$ chown " +
                        plain.user + " " + device + "\n$ chmod u+rw " + device +
                        "</pre></td></tr></table>");
  }
}

void InstallationChecks::checkAudioTools() {
  if (!config_.active(setting::audioCDSupport)) return;
  // Judged before they run; a missing one gets its "Cannot run" message.
  auto judged = [this](const char* name) {
    std::string path = config_.toolPath(name).str();
    struct stat st;
    if (stat(path.c_str(), &st) == 0) trustCheck(toolItem(name), path);
    return path;
  };
  if (config_.active(setting::MP3decoding)) {
    std::string path = judged("mpg123");
    config_.setToolVersion("mpg123", ToolVersion::mpg123(runTool(path, "--longhelp"), path).shown);
  }
  if (config_.active(setting::oggDecoding)) {
    std::string path = judged("ogg123");
    ToolVersion::Reading r = ToolVersion::ogg123(runTool(path, "--version"), path);
    config_.setToolVersion("ogg123", r.shown);
    // Comes after the recording, so even a refused ogg123 leaves its version text in Config.
    ToolVersion::refuseOldOgg123(r.version);
  }
  // sox has no switch of its own: it is run whenever audioCDSupport is on, even with both decoders
  // off.
  std::string sox = judged("sox");
  config_.setToolVersion("sox", ToolVersion::sox(runTool(sox, "-h"), sox).shown);
}

// ---------------------------------------------------------------- log files

void InstallationChecks::setLogOwnership(Config& config) {
  Config::Plain plain = config.plain();
  std::string logDir;
  try {
    logDir = activeText(config, "logDir");
  } catch (Exception* e) {
    // Without a logDir value there is nothing to hand over, and the error is dropped.
    std::unique_ptr<Exception> owned(e);
    return;
  }
  for (const char* name : {"/connects", "/log"}) {
    std::string path = logDir + name;
    // O_NOFOLLOW makes the open fail when the name itself is a symbolic link, and O_NONBLOCK keeps
    // it from waiting for a writer if the name is a FIFO.
    FileDescriptor fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    // The tests use the open descriptor, so they and fchown concern the same file even if the name
    // is replaced in between. A link count above 1 means that the file has another name, perhaps
    // outside the log directory.
    if (fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
      if (fchown(fd.get(), plain.userId, plain.groupId) != 0) { /* ignored */
      }
    }
  }
}
