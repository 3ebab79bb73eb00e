#include "config/Config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "config/Boolean.h"
#include "config/ConfigReader.h"
#include "config/ConfigWriter.h"
#include "config/EmulatedDrives.h"
#include "config/Integer.h"
#include "config/SystemAccounts.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/ProductInfo.h"
#include "os/File.h"

namespace {

constexpr const char* kBin = "/home/REDodorud/bin/";
constexpr const char* kUsrBin = "/usr/bin/";

// "e": close-on-exec, so a tool started on another thread never inherits it.
File openForReading(const std::string& path) { return File(path, "re"); }

// True when `path` (trailing "/" ignored) does not exist or has no bytes.
bool missingOrEmpty(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat info;
  return ::stat(path.c_str(), &info) != 0 || info.st_size == 0;
}

// Every Config ever built lives here until the process exits: connection
// threads may still hold a reference to an object a test has replaced. The
// holder itself is never destroyed, so no thread meets a dead object at exit.
std::mutex instanceMutex;
std::vector<std::unique_ptr<Config>>& instances() {  // guarded by instanceMutex
  static auto* all = new std::vector<std::unique_ptr<Config>>();
  return *all;
}

std::string render(const Object& value) {
  std::unique_ptr<String> text(value.toString());
  return text->str();
}

std::string configFileFromEnvironment() {
  const char* env = std::getenv("REDodorudConfig");
  return (env != nullptr && *env != '\0') ? env : "/etc/REDodorud/config";
}

std::string directoryOf(const std::string& file) {
  size_t slash = file.rfind('/');
  return slash == std::string::npos ? "./" : file.substr(0, slash + 1);
}

}  // namespace

// ---------------------------------------------------------------- creation

Config& Config::create() {
  std::unique_ptr<Config> fresh(new Config());
  std::lock_guard<std::mutex> lock(instanceMutex);
  instances().push_back(std::move(fresh));
  return *instances().back();
}

Config& Config::get() {
  {
    std::lock_guard<std::mutex> lock(instanceMutex);
    if (!instances().empty()) return *instances().back();
  }
  // Two first callers may both build one; the later one wins, both live on.
  return create();
}

Config::Config()
    : configFile_(configFileFromEnvironment()),
      configDir_(directoryOf(configFile_)),
      password_(configDir_ + "password") {
  auto b = [this](Setting<bool> setting, bool value) {
    registry_.addItem(std::make_unique<ConfigItem>(String(setting.name), Boolean(value)));
  };
  auto i = [this](Setting<int> setting, int value) {
    registry_.addItem(std::make_unique<ConfigItem>(String(setting.name), Integer(value)));
  };
  auto s = [this](Setting<String> setting, const std::string& value) {
    registry_.addItem(std::make_unique<ConfigItem>(String(setting.name), String(value)));
  };
  std::string bin = kBin, usrBin = kUsrBin;
  b(setting::anonymousUse, true);
  b(setting::audioCDSupport, true);
  // Off: BD media are written without spare areas, at the drive's full
  // speed and with the whole 25 GB; the verification reads the disc back.
  b(setting::BDDefectManagement, false);
  b(setting::burnProof, false);
  b(setting::cdrdao, true);
  s(setting::cdrdaoArgs, "--source-driver generic-mmc-raw --driver generic-mmc");
  s(setting::cdrdaoPath, bin + "cdrdao");
  s(setting::cdrdaoSimulationPath, bin + "cdrdao-dummy");
  s(setting::cdrecordPath, bin + "cdrecord");
  s(setting::cdrecordSimulationPath, bin + "cdrecord-dummy");
  b(setting::copySupport, true);
  s(setting::debug, "");
  s(setting::DVDplusRW_formatPath, usrBin + "dvd+rw-format");
  s(setting::DVDplusRW_formatSimulationPath, bin + "dvd+rw-format-dummy");
  b(setting::DVDSupport, true);
  b(setting::ejectOnDone, true);
  b(setting::ejectOnReservation, true);
  b(setting::exportArchive, true);
  s(setting::exportDir, "/etc/REDodorud/export");
  i(setting::gracetime, 9);
  s(setting::growisofsPath, usrBin + "growisofs");
  s(setting::growisofsSimulationPath, bin + "growisofs-dummy");
  s(setting::httpDir, configDir_ + "http");
  s(setting::logDir, "/var/log/REDodorud");
  i(setting::logLevel, 1);
  s(setting::logoURL, "http://@SERVER@:@PORT@/penguin.png");
  s(setting::lumbrinDir, "Lumbrin");
  i(setting::maxMBytesInSpoolDir, 4000);
  i(setting::maxMBytesPerSession, 800);
  i(setting::maxOpenConnections, 10);
  i(setting::maxOpenSessions, 3);
  s(setting::mkisofsPath, bin + "mkisofs");
  b(setting::MP3decoding, true);
  s(setting::mpg123Path, "/usr/bin/mpg123");
  s(setting::ogg123Path, "/usr/bin/ogg123");
  b(setting::oggDecoding, true);
  // Drive or medium failures in a row that take a writer out of service
  // (0: never).
  i(setting::maxFailuresInARow, 3);
  b(setting::overburnSupport, false);
  s(setting::overburnSupportArgs, "-dao -overburn");
  s(setting::password, "");
  i(setting::portNo, 12411);
  i(setting::reservedMBytes, 10);
  s(setting::setSchedulerPath, "/usr/bin/setScheduler");
  b(setting::showUsers, true);
  b(setting::simulation, false);
  s(setting::soxPath, "/usr/bin/sox");
  s(setting::spoolDir, "/var/spool/REDodorud");
  b(setting::useUTF8, false);
  b(setting::verify, true);
  s(setting::verifyPath, usrBin + "QVNverify");
  s(setting::verifySimulationPath, usrBin + "QVNverify-dummy");
  b(setting::writeProtection, true);
  // The connection front's bounds: room for several hosts (an office behind
  // one NAT address is one host), a quarter of each total per address.
  i(setting::maxConnectionThreads, 128);
  i(setting::maxConnectionThreadsPerAddress, 32);
  i(setting::maxUndecidedPerAddress, 64);
  b(setting::limitLoopback, true);
  // The per-address caps ("auto", stored as 0, follows the totals) and the
  // browser API's limits.
  i(setting::emptyProjectSeconds, 120);
  i(setting::maxConnectionsPerAddress, 0);
  i(setting::maxProjectsPerAddress, 0);
  i(setting::minUploadKBytesPerSecond, 4);
  registry_.refreshCache();

  // The default names need not exist on this machine: an unresolved name
  // stays at id -1 and becomes the configuration error of `reload` if the
  // files do not name an account that exists.
  plain_.resolveAccounts();

  try {
    load();
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    LOG_PRINT(1, STR + "Config: " + e->getMessage());
    reloadStatus_.recordError(e->getMessage().str(), e->getHelp().str());
  }
  try {
    ensurePassword();
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    LOG_PRINT(1, STR + "Config: " + e->getMessage());
  }
}

Config::~Config() = default;

String Config::toolPath(const char* tool) const {
  std::string simulation = std::string(tool) + "SimulationPath";
  if (active(setting::simulation) && findItem(simulation.c_str()) >= 0)
    return getActiveValue(simulation.c_str());
  return getActiveValue((std::string(tool) + "Path").c_str());
}

void Config::setReloadChecks(std::function<void(Config&)> checks) {
  std::lock_guard<std::mutex> lock(checksMutex_);
  reloadChecks_ = std::move(checks);
}

void Config::recordError(const std::string& status, const std::string& hint) {
  LOG_PRINT(1, STR + "Config: " + status.c_str());
  reloadStatus_.recordError(status, hint);
}

void Config::setWriters(std::vector<Writer> writers, bool copyPossible, int maxSpeed) {
  writers_.setWriters(std::move(writers), copyPossible);
  plain_.setMaxSpeed(maxSpeed);
}

// ---------------------------------------------------------------- one line

void Config::setValue(int line, const String& key, const String& value) {
  std::string v = value.str();
  // The paths of these tools are fixed by the installation; old files still
  // name them (and the writer documents them), so they are accepted, in any
  // letter case, and have no effect.
  static const char* const kIgnored[] = {"cdrdaoPath", "cdrecordPath", "maxSpeed", "maxVerifySpeed",
                                         "mkisofsPath"};
  for (const char* ignored : kIgnored)
    if (key.equalsIgnoreCase(ignored)) return;
  if (key.equalsIgnoreCase("maxOpenSessions") && v == "auto") v = "3";
  if ((key.equalsIgnoreCase("maxConnectionsPerAddress") ||
       key.equalsIgnoreCase("maxProjectsPerAddress")) &&
      v == "auto")
    v = "0";

  if (registry_.applyLine(line, key, v)) return;
  if (plain_.apply(key.str(), v, readingRoot_, registry_)) return;
  throw new Exception("unknown symbol");
}

// ---------------------------------------------------------------- files

void Config::readStream(std::FILE* file) {
  // One more byte than the longest line for fgets' terminating NUL; a longer
  // line arrives in pieces, each counted as a line.
  char buffer[ConfigReader::kMaxLine + 1];
  int number = 0;
  std::string key, value;
  while (std::fgets(buffer, sizeof buffer, file) != nullptr) {
    ++number;
    if (!ConfigReader::splitLine(buffer, key, value)) continue;
    try {
      setValue(number, String(key), String(value));
    } catch (Exception* e) {
      std::unique_ptr<Exception> owned(e);
      // The main file is named even for a line of the root file: the status
      // has always read so.
      std::string status = "Error in " + configFile_ + ": line " + std::to_string(number) + ": \"" +
                           key + "=" + value + "\": " + e->getMessage().str();
      if (reloadStatus_.recordLineError(status)) LOG_PRINT(1, String(status));
    }
  }
}

void Config::readFile(const std::string& path) {
  File file = openForReading(path);
  if (!file) throw new Exception(STR + "Cannot open config file " + path);
  readStream(file.get());
}

void Config::pushLogSettings() {
  std::string logDir = active(setting::logDir).str();
  theLog.configure(cachedLogLevel(), cachedDebug());
  theLog.setDirectory(logDir);
}

void Config::load() {
  if (missingOrEmpty(configFile_)) writeDefaultConfig();
  if (missingOrEmpty(greetingFile())) writeDefaultGreeting();
  if (missingOrEmpty(waitMessageFile())) writeDefaultWaitMessage();

  File main = openForReading(configFile_);
  if (!main) throw new Exception(STR + "Cannot open config file " + configFile_);
  LOG_PRINT(2, STR + "Reading config file " + configFile_ + "...");
  registry_.beginLoad();
  readStream(main.get());
  main.close();

  std::string rootPath = rootConfigFile();
  if (File root = openForReading(rootPath)) {
    LOG_PRINT(2, STR + "Reading root config file " + rootPath + "...");
    struct RootReading {
      std::atomic<bool>& flag;
      explicit RootReading(std::atomic<bool>& f) : flag(f) { flag = true; }
      ~RootReading() { flag = false; }
    } reading(readingRoot_);
    readStream(root.get());
  }

  // All active values change in one step, so a reader on another thread
  // sees the old configuration or the new one.
  registry_.activate();
  plain_.resolveAccounts();
  pushLogSettings();
  EmulatedDrives::apply(active(setting::simulation), plain_.values().emulatedDrives);
}

void Config::reload() {
  theLog.print(1, "Config::reload() started");
  for (const ConfigItem& item : items()) {
    try {
      LOG_PRINT(8, STR + "<" + item.name() + "> <" + render(item.activeValue()) + ">");
    } catch (Exception* e) {
      std::unique_ptr<Exception> owned(e);
      LOG_PRINT(2, e->getMessage());
    }
  }
  reloadStatus_.clearForReload();
  struct Finish {
    ReloadStatus& status;
    ~Finish() { status.finishReload(); }
  } finish{reloadStatus_};

  try {
    load();
    Plain p = plain();
    std::string rootFile = rootConfigFile();
    // Names that no account of this machine has: refuse clients with a clear
    // message instead of running under an id that does not exist.
    if (p.userId == static_cast<uid_t>(-1))
      throw(new Exception(STR + "Unknown user: " + p.user))
          ->setHelp(STR + "Try one of\n<ul>\n<li>create the user " + p.user +
                    "</li>\n<li>set <b>user=</b> in " + rootFile + "</li></ul>");
    if (p.groupId == static_cast<gid_t>(-1))
      throw(new Exception(STR + "Unknown group: " + p.group))
          ->setHelp(STR + "Try one of\n<ul>\n<li>create the group " + p.group +
                    "</li>\n<li>set <b>group=</b> in " + rootFile + "</li></ul>");
    if (p.userId != ::geteuid() || p.groupId != ::getegid())
      throw(new Exception(STR + "Cannot set user \"" + p.user + "\" and group \"" + p.group + "\""))
          ->setHelp(STR + "Restart " + product::kName + " as root by" +
                    " [/etc/init.d/REDodorud restart]");
    std::function<void(Config&)> checks;
    {
      std::lock_guard<std::mutex> lock(checksMutex_);
      checks = reloadChecks_;
    }
    if (checks) checks(*this);
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    LOG_PRINT(1, STR + "Config::reload(): " + e->getMessage());
    reloadStatus_.recordError(e->getMessage().str(), e->getHelp().str());
  } catch (const std::exception& e) {
    // reload never throws: even a fault of a check becomes the error.
    std::string text = std::string("internal error in Config::reload: ") + e.what();
    LOG_PRINT(1, String(text));
    reloadStatus_.recordError(text, "");
  }

  registry_.refreshCache();
  pushLogSettings();
}

// ---------------------------------------------------------------- accounts

int Config::userId(const std::string& name) {
  return SystemAccounts::idOf(SystemAccounts::kPasswdFile, name, "Unknown user: ");
}
int Config::groupId(const std::string& name) {
  return SystemAccounts::idOf(SystemAccounts::kGroupFile, name, "Unknown group: ");
}
std::string Config::userName(int id) {
  return SystemAccounts::nameOf(SystemAccounts::kPasswdFile, id);
}
std::string Config::groupName(int id) {
  return SystemAccounts::nameOf(SystemAccounts::kGroupFile, id);
}

// ---------------------------------------------------------------- file writers

void Config::writeDefaultConfig() const { ConfigWriter::writeDefaultConfig(*this); }
void Config::saveConfig() const { ConfigWriter::saveConfig(*this); }
void Config::writeDefaultGreeting() const { ConfigWriter::writeDefaultGreeting(greetingFile()); }
void Config::writeDefaultWaitMessage() const {
  ConfigWriter::writeDefaultWaitMessage(waitMessageFile());
}
void Config::writePassword(const std::string& password) const {
  Plain p = plain();
  password_.write(password, p.userId, p.groupId);
}

void Config::ensurePassword() {
  Plain p = plain();
  password_.ensure(p.userId, p.groupId);
}
