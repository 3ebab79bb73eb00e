#include "config/Config.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "config/Boolean.h"
#include "config/ConfigReader.h"
#include "config/ConfigWriter.h"
#include "config/Integer.h"
#include "config/SystemAccounts.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/ProductInfo.h"
#include "core/Util.h"
#include "os/File.h"
#include "os/FileDescriptor.h"
#include "os/Io.h"
#include "os/Process.h"

namespace {

constexpr const char* kBin = "/home/REDodorud/bin/";
constexpr const char* kUsrBin = "/usr/bin/";
constexpr const char* kPending = "Reload config pending";
constexpr const char* kPendingHint = "Close all connections to REDodorud!";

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

template <class T>
const T& valueAs(const Object& value, const char* typeName, const char* message) {
  if (!value.instanceOf(typeName)) throw new Exception("%s", message);
  return static_cast<const T&>(value);
}

std::string render(const Object& value) {
  std::unique_ptr<String> text(value.toString());
  return text->str();
}

// A bounded read of the secure random source: getrandom(2), or /dev/urandom
// on kernels without it.
bool secureRandomBytes(unsigned char* out, size_t count) {
  size_t got = 0;
  while (got < count) {
    ssize_t n = ::getrandom(out + got, count - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == count) return true;
  FileDescriptor fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  return fd && os::readFull(fd.get(), out, count) == count;
}

}  // namespace

struct Config::Impl {
  mutable std::mutex mutex;  // guards every field from here to stateMutex
  // Sorted by name without regard to letter case (strcasecmp's order).
  std::vector<std::unique_ptr<ConfigItem>> items;
  Plain plain;
  std::string cachedDebug;
  int cachedLogLevel = 1;
  int cachedMaxMBytesInSpoolDir = 4000;
  int cachedMaxMBytesPerSession = 800;
  int cachedReservedMBytes = 10;
  bool readingMain = true;  // false while the root file is read
  std::vector<Writer> writers;
  bool copyPossible = false;
  std::map<std::string, std::string> toolVersions{{"cdrecord", "cdrecord"}, {"mkisofs", "mkisofs"}};
  std::function<void(Config&)> reloadChecks;

  mutable std::mutex stateMutex;  // guards state; taken after `mutex` when both are held
  ReloadState state;

  // Bisection over the sorted names; index or -1. Caller holds `mutex`.
  int find(const String& name) const {
    int low = 0, high = static_cast<int>(items.size()) - 1;
    while (low <= high) {
      int mid = (low + high) / 2;
      int c = name.compareIgnoreCase(items[mid]->name());
      if (c == 0) return mid;
      if (c < 0)
        high = mid - 1;
      else
        low = mid + 1;
    }
    return -1;
  }
  // Caller holds `mutex`.
  ConfigItem& item(const char* name) const {
    int i = find(String(name));
    if (i < 0) throw new Exception(STR + name + " does not exist");
    return *items[i];
  }
  // Caller holds `mutex`.
  void add(std::unique_ptr<ConfigItem> item) {
    if (find(item->name()) >= 0) throw new Exception(STR + item->name() + " already exists");
    if (static_cast<int>(items.size()) >= kMaxItems)
      throw new Exception("too many configuration items");
    auto at = items.begin();
    while (at != items.end() && (*at)->name().compareIgnoreCase(item->name()) < 0) ++at;
    items.insert(at, std::move(item));
  }
  // Caller holds `mutex`.
  int activeInt(const char* name) const {
    return valueAs<Integer>(item(name).activeValue(), "Integer", "invalid item in getActiveInt")
        .value();
  }
  // Caller holds `mutex`.
  void refreshCache() {
    cachedDebug =
        valueAs<String>(item("debug").activeValue(), "String", "invalid item in getActiveValue")
            .str();
    cachedLogLevel = activeInt("logLevel");
    cachedMaxMBytesInSpoolDir = activeInt("maxMBytesInSpoolDir");
    cachedMaxMBytesPerSession = activeInt("maxMBytesPerSession");
    cachedReservedMBytes = activeInt("reservedMBytes");
  }
  // Integer items whose active value is fixed whatever the files say
  // (pinActiveInt). Guarded by `mutex`.
  std::vector<std::pair<std::string, int>> pinned;
  // The first failure of a load or reload becomes the configuration error.
  void recordError(const std::string& status, const std::string& hint) {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (state.state >= 100) return;
    state.state = 100;
    state.status = status;
    state.hint = hint;
  }
  void readStream(Config& self, std::FILE* file);
};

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

Config::Config() : impl_(std::make_unique<Impl>()) {
  const char* env = std::getenv("REDodorudConfig");
  configFile_ = (env != nullptr && *env != '\0') ? env : "/etc/REDodorud/config";
  size_t slash = configFile_.rfind('/');
  configDir_ = slash == std::string::npos ? "./" : configFile_.substr(0, slash + 1);

  auto b = [this](const char* name, bool value) {
    impl_->add(std::make_unique<ConfigItem>(String(name), Boolean(value)));
  };
  auto i = [this](const char* name, int value) {
    impl_->add(std::make_unique<ConfigItem>(String(name), Integer(value)));
  };
  auto s = [this](const char* name, const std::string& value) {
    impl_->add(std::make_unique<ConfigItem>(String(name), String(value)));
  };
  std::string bin = kBin, usrBin = kUsrBin;
  b("anonymousUse", true);
  b("audioCDSupport", true);
  b("burnProof", false);
  b("cdrdao", true);
  s("cdrdaoArgs", "--source-driver generic-mmc-raw --driver generic-mmc");
  s("cdrdaoPath", bin + "cdrdao");
  s("cdrdaoSimulationPath", bin + "cdrdao-dummy");
  s("cdrecordPath", bin + "cdrecord");
  s("cdrecordSimulationPath", bin + "cdrecord-dummy");
  b("copySupport", true);
  s("debug", "");
  s("DVDplusRW_formatPath", usrBin + "dvd+rw-format");
  s("DVDplusRW_formatSimulationPath", bin + "dvd+rw-format-dummy");
  b("DVDSupport", true);
  b("ejectOnDone", true);
  b("ejectOnReservation", true);
  b("exportArchive", true);
  s("exportDir", "/etc/REDodorud/export");
  i("gracetime", 9);
  s("growisofsPath", usrBin + "growisofs");
  s("growisofsSimulationPath", bin + "growisofs-dummy");
  s("httpDir", configDir_ + "http");
  s("logDir", "/var/log/REDodorud");
  i("logLevel", 1);
  s("logoURL", "http://@SERVER@:@PORT@/penguin.png");
  s("lumbrinDir", "Lumbrin");
  i("maxMBytesInSpoolDir", 4000);
  i("maxMBytesPerSession", 800);
  i("maxOpenConnections", 10);
  i("maxOpenSessions", 3);
  s("mkisofsPath", bin + "mkisofs");
  b("MP3decoding", true);
  s("mpg123Path", "/usr/bin/mpg123");
  s("ogg123Path", "/usr/bin/ogg123");
  b("oggDecoding", true);
  b("overburnSupport", false);
  s("overburnSupportArgs", "-dao -overburn");
  s("password", "");
  i("portNo", 12411);
  i("reservedMBytes", 10);
  s("setSchedulerPath", "/usr/bin/setScheduler");
  b("showUsers", true);
  b("simulation", false);
  s("soxPath", "/usr/bin/sox");
  s("spoolDir", "/var/spool/REDodorud");
  b("useUTF8", false);
  b("verify", true);
  s("verifyPath", usrBin + "QVNverify");
  s("verifySimulationPath", usrBin + "QVNverify-dummy");
  b("writeProtection", true);
  impl_->refreshCache();

  // The default names need not exist on this machine: an unresolved name
  // stays at id -1 and becomes the configuration error of `reload` if the
  // files do not name an account that exists.
  resolveAccounts();

  try {
    load();
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    theLog.print(1, STR + "Config: " + e->getMessage());
    impl_->recordError(e->getMessage().str(), e->getHelp().str());
  }
  try {
    ensurePassword();
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    theLog.print(1, STR + "Config: " + e->getMessage());
  }
}

Config::~Config() = default;

void Config::resolveAccounts() {
  Plain p = plain();
  int uid = -1, gid = -1;
  if (p.userId == static_cast<uid_t>(-1)) {
    try {
      uid = userId(p.user);
    } catch (Exception* e) {
      std::unique_ptr<Exception> owned(e);
    }
  }
  if (p.groupId == static_cast<gid_t>(-1)) {
    try {
      gid = groupId(p.group);
    } catch (Exception* e) {
      std::unique_ptr<Exception> owned(e);
    }
  }
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Only fill in what is still unresolved for the same name.
  if (uid != -1 && impl_->plain.userId == static_cast<uid_t>(-1) && impl_->plain.user == p.user)
    impl_->plain.userId = static_cast<uid_t>(uid);
  if (gid != -1 && impl_->plain.groupId == static_cast<gid_t>(-1) && impl_->plain.group == p.group)
    impl_->plain.groupId = static_cast<gid_t>(gid);
}

// ---------------------------------------------------------------- accessors

String Config::getActiveValue(const char* name) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return valueAs<String>(impl_->item(name).activeValue(), "String",
                         "invalid item in getActiveValue");
}

int Config::getActiveInt(const char* name) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->activeInt(name);
}

bool Config::getActiveBoolean(const char* name) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return valueAs<Boolean>(impl_->item(name).activeValue(), "Boolean",
                          "invalid item in getActiveBoolean")
      .value();
}

String Config::getDefaultValue(const char* name) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return valueAs<String>(impl_->item(name).defaultValue(), "String",
                         "invalid item in getDefaultValue");
}

bool Config::getEditorBoolean(const char* name) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return valueAs<Boolean>(impl_->item(name).editorValue(), "Boolean",
                          "invalid item in getEditorBoolean")
      .value();
}

String Config::getEditorText(const char* name) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::unique_ptr<String> text(impl_->item(name).editorValue().toString());
  return *text;
}

String Config::toolPath(const char* tool) const {
  std::string simulation = std::string(tool) + "SimulationPath";
  if (getActiveBoolean("simulation") && findItem(simulation.c_str()) >= 0)
    return getActiveValue(simulation.c_str());
  return getActiveValue((std::string(tool) + "Path").c_str());
}

Config::Plain Config::plain() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->plain;
}

std::string Config::cachedDebug() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->cachedDebug;
}
int Config::cachedLogLevel() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->cachedLogLevel;
}
int Config::cachedMaxMBytesInSpoolDir() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->cachedMaxMBytesInSpoolDir;
}
int Config::cachedMaxMBytesPerSession() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->cachedMaxMBytesPerSession;
}
int Config::cachedReservedMBytes() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->cachedReservedMBytes;
}

// ---------------------------------------------------------------- registry

int Config::findItem(const char* name) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->find(String(name));
}

void Config::addItem(std::unique_ptr<ConfigItem> item) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->add(std::move(item));
}

void Config::ensureIntItem(const std::string& name, int value) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->find(String(name)) >= 0) return;
  impl_->add(std::make_unique<ConfigItem>(String(name), Integer(value)));
}

int Config::itemCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return static_cast<int>(impl_->items.size());
}

ConfigItem Config::itemCopy(int index) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (index < 0 || index >= static_cast<int>(impl_->items.size()))
    throw new Exception("Config::itemCopy: index %d out of range", index);
  return *impl_->items[index];
}

std::vector<ConfigItem> Config::items() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<ConfigItem> copies;
  copies.reserve(impl_->items.size());
  for (const auto& item : impl_->items) copies.push_back(*item);
  return copies;
}

void Config::setFileValueInt(const char* name, int value) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  ConfigItem& item = impl_->item(name);
  valueAs<Integer>(item.fileValue(), "Integer", "invalid item in setFileValueInt");
  item.setFileValue(Integer(value));
}

// ---------------------------------------------------------------- editor

void Config::setEditorValue(const char* name, const String& text) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  ConfigItem& item = impl_->item(name);
  const Object& current = item.editorValue();
  if (current.instanceOf("Boolean"))
    item.setEditorValue(Boolean(ConfigReader::parseBoolean(text.str())));
  else if (current.instanceOf("Integer"))
    item.setEditorValue(Integer(ConfigReader::parseInteger(text.str())));
  else
    item.setEditorValue(text);
}

void Config::setMessage(const char* name, const String& message) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->item(name).setMessage(message);
}

void Config::commitEditorValues() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // The typed password is never stored.
  for (auto& item : impl_->items)
    if (!item->name().equals("password")) item->setFileValue(item->editorValue());
}

void Config::resetEditorValues() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (auto& item : impl_->items) {
    item->setEditorValue(item->fileValue());
    item->setMessage(String());
  }
}

// ---------------------------------------------------------------- reload state

Config::ReloadState Config::reloadState() const {
  std::lock_guard<std::mutex> lock(impl_->stateMutex);
  return impl_->state;
}

void Config::pinActiveInt(const char* name, int value) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  ConfigItem& item = impl_->item(name);
  valueAs<Integer>(item.activeValue(), "Integer", "invalid item in pinActiveInt");
  item.setActiveValue(Integer(value));
  for (auto& entry : impl_->pinned)
    if (entry.first == name) {
      entry.second = value;
      return;
    }
  impl_->pinned.emplace_back(name, value);
}

void Config::recordError(const std::string& status, const std::string& hint) {
  theLog.print(1, STR + "Config: " + status.c_str());
  impl_->recordError(status, hint);
}

void Config::setPending() {
  std::lock_guard<std::mutex> lock(impl_->stateMutex);
  if (impl_->state.state >= 95) return;
  impl_->state.state = 95;
  impl_->state.status = kPending;
  impl_->state.hint = kPendingHint;
}

void Config::setReloadChecks(std::function<void(Config&)> checks) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->reloadChecks = std::move(checks);
}

// ---------------------------------------------------------------- writers

std::vector<Writer> Config::writers() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->writers;
}

int Config::writerCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return static_cast<int>(impl_->writers.size());
}

bool Config::copyPossible() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->copyPossible;
}

void Config::setWriters(std::vector<Writer> writers, bool copyPossible, int maxSpeed) {
  if (static_cast<int>(writers.size()) > kMaxWriters) {
    theLog.printf(1, "Config::setWriters: %d writers, only the first %d are used",
                  static_cast<int>(writers.size()), kMaxWriters);
    writers.resize(kMaxWriters);
  }
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->writers = std::move(writers);
  impl_->copyPossible = copyPossible;
  impl_->plain.maxSpeed = maxSpeed;
}

void Config::setWriterDescription(int writer, const std::string& description) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (writer < 0 || writer >= static_cast<int>(impl_->writers.size()))
    throw new Exception("Config::setWriterDescription: no writer %d", writer);
  impl_->writers[writer].description = description;
}

std::string Config::toolVersion(const std::string& tool) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto at = impl_->toolVersions.find(tool);
  return at == impl_->toolVersions.end() ? std::string() : at->second;
}

void Config::setToolVersion(const std::string& tool, const std::string& version) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->toolVersions[tool] = version;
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

  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    int index = impl_->find(key);
    if (index >= 0) {
      ConfigItem& item = *impl_->items[index];
      if (item.line() >= 0) throw new Exception(STR + key + " already set in line " + item.line());
      const Object& active = item.activeValue();
      if (active.instanceOf("Boolean"))
        item.setFileValue(Boolean(ConfigReader::parseBoolean(v)));
      else if (active.instanceOf("Integer"))
        item.setFileValue(Integer(ConfigReader::parseInteger(v)));
      else
        item.setFileValue(String(v));
      item.setLine(line);
      return;
    }
    if (key.startsWith("device.")) {
      int32_t number = ConfigReader::parseInteger(v);
      impl_->add(std::make_unique<ConfigItem>(key, Integer(number)));
      return;
    }
  }

  const std::string k = key.str();
  Plain& p = impl_->plain;
  auto setText = [&](std::string Plain::*field) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    p.*field = v;
  };
  auto setFlag = [&](bool Plain::*field) {
    bool flag = ConfigReader::parseBoolean(v);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    p.*field = flag;
  };
  auto setNumber = [&](int Plain::*field) {
    int number = ConfigReader::parseDecimal(v);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    p.*field = number;
  };
  // logRequests, logSubProcess, logVerbose: old switches that raise logLevel
  // when the previous load's level was at most `below`.
  auto raiseLogLevel = [&](int below, int level) {
    if (!ConfigReader::parseBoolean(v)) return;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->cachedLogLevel <= below) impl_->item("logLevel").setFileValue(Integer(level));
  };
  auto readingRoot = [&]() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return !impl_->readingMain;
  };

  if (k == "cdrecordArgs") {
    setText(&Plain::cdrecordArgs);
  } else if (k == "cdrecordDevArg" || k == "CDwriter" || k == "CDwriters") {
    theLog.print(2, "CDwriters line found");
  } else if (k == "CDROM" || k == "CDROMs") {
    theLog.print(2, "CDROMs line found");
  } else if (k == "defaultFilesDir") {
    setText(&Plain::defaultFilesDir);
  } else if (k == "defaultSpeed") {
    setNumber(&Plain::defaultSpeed);
  } else if (k == "eMailOnError") {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    p.eMailOnError = v;
    p.eMailOnErrorSet = true;
  } else if (k == "group") {
    if (!readingRoot()) return;
    int id = groupId(v);
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      p.group = v;
      p.groupId = static_cast<gid_t>(id);
    }
    theLog.print(2, STR + "group = " + v + ", gid = " + id);
  } else if (k == "homeDir") {
    setText(&Plain::homeDir);
    // The children's HOME; the server's own environment stays untouched,
    // since a reload runs while other threads read it.
    Process::setChildEnvironment("HOME", v);
  } else if (k == "imageFile") {
    throw new Exception("now internal, remove line");
  } else if (k == "imageOnTheFly") {
    setFlag(&Plain::imageOnTheFly);
  } else if (k == "laser") {
    setFlag(&Plain::laser);
  } else if (k == "logRequests") {
    raiseLogLevel(2, 3);
  } else if (k == "logSubProcess") {
    raiseLogLevel(3, 4);
  } else if (k == "logVerbose") {
    raiseLogLevel(4, 5);
  } else if (k == "maxCopies") {
    setNumber(&Plain::maxCopies);
  } else if (k == "maxStoreMBs") {
    throw new Exception(": use maxMBytesInSpoolDir (see REDodorud/config.eg)");
  } else if (k == "mkisofsArgs") {
    setText(&Plain::mkisofsArgs);
  } else if (k == "organization") {
    setText(&Plain::organization);
  } else if (k == "removeSessions") {
    setFlag(&Plain::removeSessions);
  } else if (k == "statusPortNo") {
    int number = ConfigReader::parseDecimal(v);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    p.statusPortNo = static_cast<unsigned short>(number);
  } else if (k == "user") {
    if (!readingRoot()) return;
    int id = userId(v);
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      p.user = v;
      p.userId = static_cast<uid_t>(id);
    }
    theLog.print(2, STR + "user = " + v + ", uid = " + id);
  } else if (k == "waitForCD") {
    setNumber(&Plain::waitForCD);
  } else {
    throw new Exception("unknown symbol");
  }
}

// ---------------------------------------------------------------- files

void Config::Impl::readStream(Config& self, std::FILE* file) {
  // One more byte than the longest line for fgets' terminating NUL; a longer
  // line arrives in pieces, each counted as a line.
  char buffer[ConfigReader::kMaxLine + 1];
  int number = 0;
  std::string key, value;
  while (std::fgets(buffer, sizeof buffer, file) != nullptr) {
    ++number;
    if (!ConfigReader::splitLine(buffer, key, value)) continue;
    try {
      self.setValue(number, String(key), String(value));
    } catch (Exception* e) {
      std::unique_ptr<Exception> owned(e);
      // The main file is named even for a line of the root file: the status
      // has always read so.
      std::string status = "Error in " + self.configFile_ + ": line " + std::to_string(number) +
                           ": \"" + key + "=" + value + "\": " + e->getMessage().str();
      bool first;
      {
        std::lock_guard<std::mutex> lock(stateMutex);
        first = state.state < 100;
        if (first) {
          state.state = 100;
          state.status = status;
        }
      }
      if (first) theLog.print(1, String(status));
    }
  }
}

void Config::readFile(const std::string& path) {
  File file = openForReading(path);
  if (!file) throw new Exception(STR + "Cannot open config file " + path);
  impl_->readStream(*this, file.get());
}

void Config::pushLogSettings() {
  std::string logDir = getActiveValue("logDir").str();
  theLog.configure(cachedLogLevel(), cachedDebug());
  theLog.setDirectory(logDir);
}

void Config::load() {
  if (missingOrEmpty(configFile_)) writeDefaultConfig();
  if (missingOrEmpty(greetingFile())) writeDefaultGreeting();
  if (missingOrEmpty(waitMessageFile())) writeDefaultWaitMessage();

  File main = openForReading(configFile_);
  if (!main) throw new Exception(STR + "Cannot open config file " + configFile_);
  theLog.print(2, STR + "Reading config file " + configFile_ + "...");
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (auto& item : impl_->items) item->setLine(-1);
    for (auto& item : impl_->items) {
      item->setEditorValue(item->fileValue());
      item->setMessage(String());
    }
  }
  impl_->readStream(*this, main.get());
  main.close();

  std::string rootPath = rootConfigFile();
  if (File root = openForReading(rootPath)) {
    theLog.print(2, STR + "Reading root config file " + rootPath + "...");
    struct RootReading {
      Impl& impl;
      explicit RootReading(Impl& i) : impl(i) { set(false); }
      ~RootReading() { set(true); }
      void set(bool main) {
        std::lock_guard<std::mutex> lock(impl.mutex);
        impl.readingMain = main;
      }
    } reading(*impl_);
    impl_->readStream(*this, root.get());
  }

  {
    // All active values change in one step, so a reader on another thread
    // sees the old configuration or the new one. The editor values follow
    // too: copied only before reading (as in step 4) they would hold the
    // previous load's values, and an editor save before any page reset them
    // would write those stale values back into the file.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (auto& item : impl_->items) {
      item->setActiveValue(item->fileValue());
      item->setEditorValue(item->fileValue());
    }
    for (const auto& [name, value] : impl_->pinned)
      impl_->item(name.c_str()).setActiveValue(Integer(value));
    impl_->refreshCache();
  }
  resolveAccounts();
  pushLogSettings();
}

void Config::reload() {
  theLog.print(1, "Config::reload() started");
  for (const ConfigItem& item : items()) {
    try {
      theLog.print(8, STR + "<" + item.name() + "> <" + render(item.activeValue()) + ">");
    } catch (Exception* e) {
      std::unique_ptr<Exception> owned(e);
      theLog.print(2, e->getMessage());
    }
  }
  {
    std::lock_guard<std::mutex> lock(impl_->stateMutex);
    ReloadState& s = impl_->state;
    if (s.state > 99 || s.status.find("pending") != std::string::npos) s = ReloadState();
  }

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
      std::lock_guard<std::mutex> lock(impl_->mutex);
      checks = impl_->reloadChecks;
    }
    if (checks) checks(*this);
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    theLog.print(1, STR + "Config::reload(): " + e->getMessage());
    impl_->recordError(e->getMessage().str(), e->getHelp().str());
  } catch (const std::exception& e) {
    // reload never throws: even a fault of a check becomes the error.
    std::string text = std::string("internal error in Config::reload: ") + e.what();
    theLog.print(1, String(text));
    impl_->recordError(text, "");
  }

  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->refreshCache();
  }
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
std::string Config::configPage() const { return ConfigWriter::configPage(*this); }
void Config::saveConfig() const { ConfigWriter::saveConfig(*this); }
void Config::writeDefaultGreeting() const { ConfigWriter::writeDefaultGreeting(greetingFile()); }
void Config::writeDefaultWaitMessage() const {
  ConfigWriter::writeDefaultWaitMessage(waitMessageFile());
}
void Config::writePassword(const std::string& password) const {
  Plain p = plain();
  ConfigWriter::writePassword(passwordFile(), password, p.userId, p.groupId);
}

// ---------------------------------------------------------------- password

std::string Config::getPassword() const {
  std::string text;
  try {
    text = std::string(os::readFile(passwordFile()).view());
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    return std::string();
  }
  size_t end = 0;
  // Bytes compare unsigned, so letters beyond ASCII stay part of the password.
  while (end < text.size() && static_cast<unsigned char>(text[end]) >= ' ') ++end;
  return text.substr(0, end);
}

void Config::ensurePassword() {
  if (!getPassword().empty()) return;
  // 26 * 9 = 234: bytes from 234 up are drawn again, so every letter is
  // equally likely.
  std::string password;
  while (password.size() < 8) {
    unsigned char bytes[16];
    if (!secureRandomBytes(bytes, sizeof bytes))
      throw new Exception("Config::ensurePassword: no secure random source");
    for (unsigned char b : bytes)
      if (b < 234 && password.size() < 8) password.push_back(static_cast<char>('A' + b % 26));
  }
  writePassword(password);
  theLog.print(1, STR + "Config: a new editor password was written to " + passwordFile());
}
