// The process-wide configuration: the registry of typed items, the plain
// fields, the reload state, and the writer table.
//
// Readers on any thread call the accessors at each use; an item's value is
// replaced whole under the registry mutex and readers receive copies, so a
// reader never sees half a value while a reload runs on another thread.
//
// The implementation of this header belongs to the configuration module;
// other modules rely only on what is declared here.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/ConfigItem.h"
#include "config/Writer.h"
#include "core/String.h"

class Config {
 public:
  static constexpr int kMaxItems = 200;
  static constexpr int kMaxWriters = 20;

  // Builds the process-wide object: paths from REDodorudConfig (read at this
  // moment), the items, the first load, the editor password. Replaces an
  // earlier one (tests). A failure of the first load or of the password does
  // not end the process: it becomes the configuration error (state 100) and
  // is logged, so the pages can show it. Both calls are thread-safe.
  //
  // Lifetime: a replaced object is kept alive (never destroyed) until the
  // process exits, because other threads may still hold references from
  // `get()`. Only tests replace the object, so the cost is a few objects.
  static Config& create();
  // The object `create` built; creates it on first use.
  static Config& get();

  // ---- accessors (Exception*: name + " does not exist", "invalid item in ...")
  String getActiveValue(const char* name) const;
  int getActiveInt(const char* name) const;
  bool getActiveBoolean(const char* name) const;
  String getDefaultValue(const char* name) const;
  bool getEditorBoolean(const char* name) const;

  // The path of tool `tool` ("cdrecord", "verify", ...): its SimulationPath
  // item while `simulation` is on and such an item exists, else its Path item.
  String toolPath(const char* tool) const;

  // ---- the derived paths
  const std::string& configFile() const { return configFile_; }
  const std::string& configDir() const { return configDir_; }  // ends with "/"
  std::string accountsFile() const { return configDir_ + "accounts"; }
  std::string greetingFile() const { return configDir_ + "greeting"; }
  std::string waitMessageFile() const { return configDir_ + "waitForCD"; }
  std::string passwordFile() const { return configDir_ + "password"; }
  std::string rootConfigFile() const { return configFile_ + "-root"; }

  // ---- plain fields (set only by the configuration files)
  struct Plain {
    std::string cdrecordArgs;
    std::string defaultFilesDir = "/etc/REDodorud/default_files";
    int defaultSpeed = 4;
    bool eMailOnErrorSet = false;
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
  // A copy of the plain fields, taken under the registry mutex.
  Plain plain() const;

  // ---- cached copies of five active values, refreshed at every load
  std::string cachedDebug() const;
  int cachedLogLevel() const;
  int cachedMaxMBytesInSpoolDir() const;
  int cachedMaxMBytesPerSession() const;
  int cachedReservedMBytes() const;

  // ---- load and reload
  void load();
  // load, the user/group check, then the checks hook; never throws: the
  // first failure becomes the configuration error (state 100).
  void reload();
  // Installation checks and writer detection, run by `reload` inside its
  // guarded block after the user/group check. The daemon installs them.
  void setReloadChecks(std::function<void(Config&)> checks);
  // Applies one line (Exception* on a bad line).
  void setValue(int line, const String& key, const String& value);
  // Reads one configuration file line by line into the registry; a bad line
  // becomes the first configuration error ("Error in " + configFile + ...)
  // and reading goes on. Exception* "Cannot open config file " + path when
  // the file cannot be opened.
  void readFile(const std::string& path);

  // ---- reload state: 0 normal, 95 pending, 100 configuration error
  struct ReloadState {
    int state = 0;
    std::string status;
    std::string hint;
  };
  ReloadState reloadState() const;
  bool inError() const { return reloadState().state >= 100; }
  // The editor's pending step: when the state is below 95, status
  // "Reload config pending", hint "Close all connections to REDodorud!", 95.
  void setPending();
  // Records a failure that follows a reload (rebuilding the services from
  // it) as the configuration error, unless an error is recorded already.
  void recordError(const std::string& status, const std::string& hint);

  // ---- the writer table (rebuilt by detection at every reload)
  std::vector<Writer> writers() const;
  int writerCount() const;
  bool copyPossible() const;
  void setWriters(std::vector<Writer> writers, bool copyPossible, int maxSpeed);
  void setWriterDescription(int writer, const std::string& description);

  // ---- tool version texts (set by the installation checks)
  std::string toolVersion(const std::string& tool) const;
  void setToolVersion(const std::string& tool, const std::string& version);

  // ---- registry access for detection, the writer and the editor
  int findItem(const char* name) const;  // index or -1
  // Inserts at its sorted place; Exception* name + " already exists"; a
  // registry that holds kMaxItems throws "too many configuration items".
  void addItem(std::unique_ptr<ConfigItem> item);
  // Creates an Integer item with all four values `value` unless it exists.
  void ensureIntItem(const std::string& name, int value);
  int itemCount() const;
  // A snapshot copy of item i (values copied), for listings and the editor.
  ConfigItem itemCopy(int index) const;
  // Snapshot copies of every item in registry order, taken under one lock.
  std::vector<ConfigItem> items() const;
  // `toString` of an item's editorValue (value placeholders of the pages);
  // Exception* name + " does not exist".
  String getEditorText(const char* name) const;
  void setFileValueInt(const char* name, int value);  // e.g. the gracetime check
  // Fixes the active value of an Integer item for the life of the process,
  // over every later load: `portNo` 0 asks for any free port, and the port
  // the listener got is what the pages and replies must name.
  void pinActiveInt(const char* name, int value);
  // The editor: set editorValue from a submitted text / copy editor into file
  // values / set a message / reset editor values to file values.
  void setEditorValue(const char* name, const String& text);
  void setMessage(const char* name, const String& message);
  void commitEditorValues();
  void resetEditorValues();

  // ---- account lookups in /etc/passwd and /etc/group
  static int userId(const std::string& name);   // Exception* "Unknown user: " + name
  static int groupId(const std::string& name);  // Exception* "Unknown group: " + name
  static std::string userName(int id);          // the decimal id when unknown
  static std::string groupName(int id);

  // ---- writing files (all of them replace the file atomically: a new file
  // beside it, then rename, so a failure never leaves a truncated file)
  // The annotated default main file (mode 0644); "Cannot create configFile ".
  void writeDefaultConfig() const;
  // The settings listing as the HTML page "/config.html".
  std::string configPage() const;
  // Updates configFile in place from the fileValues, keeping comments and
  // line order. Exception* "Cannot open " + configFile / "Cannot write " +
  // configFile; on either the old file stays as it was.
  void saveConfig() const;
  // Default greeting and reservation message files; "Cannot create " + path.
  void writeDefaultGreeting() const;
  void writeDefaultWaitMessage() const;
  // The password file, mode 0600, no line feed; owned by the configured user
  // and group. Exception* "Cannot write password to " + path.
  void writePassword(const std::string& password) const;

  // ---- the editor password (the file "password" in configDir)
  // The file's characters up to the first one below the blank; "" when there
  // is no password file. "" means no password is set: it must match nothing.
  std::string getPassword() const;
  // Draws 8 letters A-Z from the secure random source and writes them when
  // no password (or an empty one) is set.
  void ensurePassword();

  ~Config();

 private:
  Config();
  // Fills in the ids of user and group names still unresolved (-1); never
  // throws, a name that stays unresolved is reported by `reload`.
  void resolveAccounts();
  // theLog.configure(cachedLogLevel, cachedDebug) and setDirectory(logDir).
  void pushLogSettings();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string configFile_;
  std::string configDir_;
};
