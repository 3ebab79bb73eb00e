// The plain settings: the keys of the configuration files that are no
// registry items, their values, and the rules by which a file line sets them.
//
// One mutex guards the values; `values` hands out a copy.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>

class ConfigRegistry;

struct PlainValues {
  std::string cdrecordArgs;
  std::string defaultFilesDir = "/etc/REDodorud/default_files";
  int defaultSpeed = 4;
  bool eMailOnErrorSet = false;
  // The emulated drives' preload library (root file only); "" when off.
  std::string emulatedDrives;
  std::string eMailOnError;
  std::string group = "cdwriter";
  gid_t groupId = static_cast<gid_t>(-1);  // -1 while the name is unresolved
  std::string homeDir = "/home/REDodorud";
  bool imageOnTheFly = true;
  bool laser = true;
  int maxCopies = 10;
  int maxSpeed = 8;
  std::string mkisofsArgs;
  std::string organization = "unknown";
  bool removeSessions = false;
  unsigned short statusPortNo = 0;
  std::string user = "cdwriter";
  uid_t userId = static_cast<uid_t>(-1);  // -1 while the name is unresolved
  int waitForCD = 10;
};

class PlainSettings {
 public:
  PlainValues values() const;

  // Applies the file line `key`=`value`; false when no rule knows the key.
  // `user` and `group` count only from the root file (`fromRootFile`) and
  // are resolved to ids at once; the old log switches raise the registry's
  // logLevel. Exception* for a bad value, an unknown account, or a key that
  // is no longer accepted ("now internal, remove line", ...).
  bool apply(const std::string& key, const std::string& value, bool fromRootFile,
             ConfigRegistry& registry);

  // Fills in the ids of user and group names still unresolved (-1); never
  // throws, a name that stays unresolved is reported by the reload.
  void resolveAccounts();
  // The fastest writing speed of the detected writers.
  void setMaxSpeed(int maxSpeed);

 private:
  mutable std::mutex mutex_;  // guards values_
  PlainValues values_;
};
