#include "config/PlainSettings.h"

#include <cstdlib>
#include <functional>
#include <map>

#include "config/ConfigReader.h"
#include "config/ConfigRegistry.h"
#include "config/SystemAccounts.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "os/Process.h"

namespace {

int userIdOf(const std::string& name) {
  return SystemAccounts::idOf(SystemAccounts::kPasswdFile, name, "Unknown user: ");
}
int groupIdOf(const std::string& name) {
  return SystemAccounts::idOf(SystemAccounts::kGroupFile, name, "Unknown group: ");
}

// What a rule may touch besides the line's value.
struct Line {
  const std::string& value;
  bool fromRootFile;
  ConfigRegistry& registry;
  std::mutex& mutex;  // guards `values`
  PlainValues& values;

  void setText(std::string PlainValues::*field) const {
    std::lock_guard<std::mutex> lock(mutex);
    values.*field = value;
  }
  void setFlag(bool PlainValues::*field) const {
    bool flag = ConfigReader::parseBoolean(value);
    std::lock_guard<std::mutex> lock(mutex);
    values.*field = flag;
  }
  void setNumber(int PlainValues::*field) const {
    int number = ConfigReader::parseDecimal(value);
    std::lock_guard<std::mutex> lock(mutex);
    values.*field = number;
  }
  // `user` and `group` count only from the root file; the name must be an
  // account of this machine (Exception* otherwise). A name the machine does
  // not know is kept, unresolved: the server must not run as the built-in
  // default account instead of the one the administrator wrote, so start-up
  // ends on it whether or not the default account exists.
  template <class Id>
  void setAccount(std::string PlainValues::*name, Id PlainValues::*id,
                  int (*idOf)(const std::string&), const char* nameText, const char* idText) const {
    if (!fromRootFile) return;
    int number = -1;
    try {
      number = idOf(value);
    } catch (Exception* e) {
      std::lock_guard<std::mutex> lock(mutex);
      values.*name = value;
      values.*id = static_cast<Id>(-1);
      throw;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      values.*name = value;
      values.*id = static_cast<Id>(number);
    }
    LOG_PRINT(2, STR + nameText + value + idText + number);
  }
  // logRequests, logSubProcess, logVerbose: old switches that raise logLevel
  // when the previous load's level was at most `below`.
  void raiseLogLevel(int below, int level) const {
    if (ConfigReader::parseBoolean(value)) registry.raiseLogLevel(below, level);
  }
};

using Rule = std::function<void(const Line&)>;

const std::map<std::string, Rule>& rules() {
  static const auto* table = new std::map<std::string, Rule>{
      {"cdrecordArgs", [](const Line& l) { l.setText(&PlainValues::cdrecordArgs); }},
      {"cdrecordDevArg", [](const Line&) { theLog.print(2, "CDwriters line found"); }},
      {"CDwriter", [](const Line&) { theLog.print(2, "CDwriters line found"); }},
      {"CDwriters", [](const Line&) { theLog.print(2, "CDwriters line found"); }},
      {"CDROM", [](const Line&) { theLog.print(2, "CDROMs line found"); }},
      {"CDROMs", [](const Line&) { theLog.print(2, "CDROMs line found"); }},
      {"defaultFilesDir", [](const Line& l) { l.setText(&PlainValues::defaultFilesDir); }},
      {"defaultSpeed", [](const Line& l) { l.setNumber(&PlainValues::defaultSpeed); }},
      {"emulatedDrives",
       [](const Line& l) {
         // A library loaded into every tool the server runs: only root's
         // file may name one.
         if (l.fromRootFile) l.setText(&PlainValues::emulatedDrives);
       }},
      {"eMailOnError",
       [](const Line& l) {
         std::lock_guard<std::mutex> lock(l.mutex);
         l.values.eMailOnError = l.value;
         l.values.eMailOnErrorSet = true;
       }},
      {"group",
       [](const Line& l) {
         l.setAccount(&PlainValues::group, &PlainValues::groupId, groupIdOf,
                      "group = ", ", gid = ");
       }},
      {"homeDir",
       [](const Line& l) {
         l.setText(&PlainValues::homeDir);
         // The children's HOME; the server's own environment stays
         // untouched, since a reload runs while other threads read it.
         Process::setChildEnvironment("HOME", l.value);
       }},
      {"imageFile", [](const Line&) { throw new Exception("now internal, remove line"); }},
      {"imageOnTheFly", [](const Line& l) { l.setFlag(&PlainValues::imageOnTheFly); }},
      {"laser", [](const Line& l) { l.setFlag(&PlainValues::laser); }},
      {"logRequests", [](const Line& l) { l.raiseLogLevel(2, 3); }},
      {"logSubProcess", [](const Line& l) { l.raiseLogLevel(3, 4); }},
      {"logVerbose", [](const Line& l) { l.raiseLogLevel(4, 5); }},
      {"maxCopies", [](const Line& l) { l.setNumber(&PlainValues::maxCopies); }},
      {"maxStoreMBs",
       [](const Line&) {
         throw new Exception(": use maxMBytesInSpoolDir (see REDodorud/config.eg)");
       }},
      {"mkisofsArgs", [](const Line& l) { l.setText(&PlainValues::mkisofsArgs); }},
      {"organization", [](const Line& l) { l.setText(&PlainValues::organization); }},
      {"removeSessions", [](const Line& l) { l.setFlag(&PlainValues::removeSessions); }},
      {"statusPortNo",
       [](const Line& l) {
         int number = ConfigReader::parseDecimal(l.value);
         std::lock_guard<std::mutex> lock(l.mutex);
         l.values.statusPortNo = static_cast<unsigned short>(number);
       }},
      {"user",
       [](const Line& l) {
         l.setAccount(&PlainValues::user, &PlainValues::userId, userIdOf, "user = ", ", uid = ");
       }},
      {"waitForCD", [](const Line& l) { l.setNumber(&PlainValues::waitForCD); }},
  };
  return *table;
}

}  // namespace

PlainValues PlainSettings::values() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_;
}

bool PlainSettings::apply(const std::string& key, const std::string& value, bool fromRootFile,
                          ConfigRegistry& registry) {
  auto rule = rules().find(key);  // the keys of plain settings are case-sensitive
  if (rule == rules().end()) return false;
  rule->second(Line{value, fromRootFile, registry, mutex_, values_});
  return true;
}

void PlainSettings::resolveAccounts() {
  // Works on a copy so that the account lookups run without the mutex; a line applied meanwhile is
  // noticed by the comparison of names at the end.
  PlainValues p = values();
  int uid = -1, gid = -1;
  if (p.userId == static_cast<uid_t>(-1)) {
    try {
      uid = userIdOf(p.user);
    } catch (Exception* e) {
      // The exception is freed and dropped; uid stays -1, so nothing is stored and a later call
      // tries again.
      std::unique_ptr<Exception> owned(e);
    }
  }
  if (p.groupId == static_cast<gid_t>(-1)) {
    try {
      gid = groupIdOf(p.group);
    } catch (Exception* e) {
      std::unique_ptr<Exception> owned(e);
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Only fill in what is still unresolved for the same name.
  if (uid != -1 && values_.userId == static_cast<uid_t>(-1) && values_.user == p.user)
    values_.userId = static_cast<uid_t>(uid);
  // If "cdwriter" was looked up and a line has set another group since, the names differ and the
  // id found is discarded.
  if (gid != -1 && values_.groupId == static_cast<gid_t>(-1) && values_.group == p.group)
    values_.groupId = static_cast<gid_t>(gid);
}

void PlainSettings::setMaxSpeed(int maxSpeed) {
  // No rule in the table sets maxSpeed, so a line in a file cannot change it.
  std::lock_guard<std::mutex> lock(mutex_);
  values_.maxSpeed = maxSpeed;
}
