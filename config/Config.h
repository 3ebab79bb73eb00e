// The process-wide configuration: the paths it derives from REDodorudConfig,
// the pieces it is made of, and the load and reload that fill them.
//
// The pieces, each with its own mutex and its own header:
//   ConfigRegistry  the typed items with their default, file, active and
//                   editor values, and five cached active values;
//   PlainSettings   the keys that are no items (user, group, homeDir, ...);
//   ReloadStatus    normal, reload pending, or the configuration error;
//   WriterTable     the drives detection found;
//   ToolVersions    the tool version texts the installation checks found;
//   EditorPassword  the configuration editor's password file.
// The file reader (`readFile`, `setValue`) sends each line to the registry or
// the plain settings; ConfigWriter writes the files.
//
// Readers on any thread call the accessors at each use; an item's value is
// replaced whole under the registry mutex and readers receive copies, so a
// reader never sees half a value while a reload runs on another thread. The
// members below that only pass a call on to a piece are kept for the many
// callers; new code may as well call the piece.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/ConfigItem.h"
#include "config/ConfigRegistry.h"
#include "config/EditorPassword.h"
#include "config/PlainSettings.h"
#include "config/ReloadStatus.h"
#include "config/Settings.h"
#include "config/ToolVersions.h"
#include "config/Writer.h"
#include "config/WriterTable.h"
#include "core/String.h"

class Config {
 public:
  static constexpr int kMaxItems = ConfigRegistry::kMaxItems;
  static constexpr int kMaxWriters = WriterTable::kMaxWriters;
  using Plain = PlainValues;
  using ReloadState = ReloadStatus::State;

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
  String getActiveValue(const char* name) const { return registry_.getActiveValue(name); }
  int getActiveInt(const char* name) const { return registry_.getActiveInt(name); }
  bool getActiveBoolean(const char* name) const { return registry_.getActiveBoolean(name); }
  String getDefaultValue(const char* name) const { return registry_.getDefaultValue(name); }
  bool getEditorBoolean(const char* name) const { return registry_.getEditorBoolean(name); }

  // The active value of a named setting (config/Settings.h).
  bool active(Setting<bool> setting) const { return getActiveBoolean(setting.name); }
  int active(Setting<int> setting) const { return getActiveInt(setting.name); }
  String active(Setting<String> setting) const { return getActiveValue(setting.name); }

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

  // ---- the pieces
  ConfigRegistry& registry() { return registry_; }
  const ConfigRegistry& registry() const { return registry_; }
  const PlainSettings& plainSettings() const { return plain_; }
  ReloadStatus& reloadStatus() { return reloadStatus_; }
  const ReloadStatus& reloadStatus() const { return reloadStatus_; }
  WriterTable& writerTable() { return writers_; }
  const WriterTable& writerTable() const { return writers_; }
  ToolVersions& toolVersions() { return toolVersions_; }
  const EditorPassword& editorPassword() const { return password_; }

  // ---- plain fields (set only by the configuration files): a copy
  Plain plain() const { return plain_.values(); }

  // ---- cached copies of five active values, refreshed at every load
  std::string cachedDebug() const { return registry_.cached().debug; }
  int cachedLogLevel() const { return registry_.cached().logLevel; }
  int cachedMaxMBytesInSpoolDir() const { return registry_.cached().maxMBytesInSpoolDir; }
  int cachedMaxMBytesPerSession() const { return registry_.cached().maxMBytesPerSession; }
  int cachedReservedMBytes() const { return registry_.cached().reservedMBytes; }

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
  ReloadState reloadState() const { return reloadStatus_.get(); }
  bool inError() const { return reloadStatus_.inError(); }
  void setPending() { reloadStatus_.setPending(); }
  // Records a failure that follows a reload (rebuilding the services from
  // it) as the configuration error, unless an error is recorded already.
  void recordError(const std::string& status, const std::string& hint);

  // ---- the writer table (rebuilt by detection at every reload); setWriters
  // also sets the plain maxSpeed
  std::vector<Writer> writers() const { return writers_.writers(); }
  int writerCount() const { return writers_.writerCount(); }
  bool copyPossible() const { return writers_.copyPossible(); }
  void setWriters(std::vector<Writer> writers, bool copyPossible, int maxSpeed);
  void setWriterSpeeds(int writer, const std::array<int, Writer::kSpeedCount>& speeds) {
    writers_.setWriterSpeeds(writer, speeds);
  }
  void setWriterDescription(int writer, const std::string& description) {
    writers_.setWriterDescription(writer, description);
  }

  // ---- tool version texts (set by the installation checks)
  std::string toolVersion(const std::string& tool) const { return toolVersions_.get(tool); }
  void setToolVersion(const std::string& tool, const std::string& version) {
    toolVersions_.set(tool, version);
  }

  // ---- registry access for detection, the writer and the editor
  int findItem(const char* name) const { return registry_.findItem(name); }
  void addItem(std::unique_ptr<ConfigItem> item) { registry_.addItem(std::move(item)); }
  void ensureIntItem(const std::string& name, int value) { registry_.ensureIntItem(name, value); }
  int itemCount() const { return registry_.itemCount(); }
  ConfigItem itemCopy(int index) const { return registry_.itemCopy(index); }
  std::vector<ConfigItem> items() const { return registry_.items(); }
  String getEditorText(const char* name) const { return registry_.getEditorText(name); }
  void setFileValueInt(const char* name, int value) { registry_.setFileValueInt(name, value); }
  void pinActiveInt(const char* name, int value) { registry_.pinActiveInt(name, value); }
  void setEditorValue(const char* name, const String& text) {
    registry_.setEditorValue(name, text);
  }
  void setMessage(const char* name, const String& message) { registry_.setMessage(name, message); }
  void commitEditorValues() { registry_.commitEditorValues(); }
  void resetEditorValues() { registry_.resetEditorValues(); }
  void revertEditorValues() { registry_.revertEditorValues(); }

  // ---- account lookups in /etc/passwd and /etc/group
  static int userId(const std::string& name);   // Exception* "Unknown user: " + name
  static int groupId(const std::string& name);  // Exception* "Unknown group: " + name
  static std::string userName(int id);          // the decimal id when unknown
  static std::string groupName(int id);

  // ---- writing files (all of them replace the file atomically: a new file
  // beside it, then rename, so a failure never leaves a truncated file)
  // The annotated default main file (mode 0644); "Cannot create configFile ".
  void writeDefaultConfig() const;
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
  std::string getPassword() const { return password_.get(); }
  void ensurePassword();

  ~Config();

 private:
  Config();
  // theLog.configure(cachedLogLevel, cachedDebug) and setDirectory(logDir).
  void pushLogSettings();
  // Reads one open configuration file line by line (see readFile).
  void readStream(std::FILE* file);

  std::string configFile_;
  std::string configDir_;
  ConfigRegistry registry_;
  PlainSettings plain_;
  ReloadStatus reloadStatus_;
  WriterTable writers_;
  ToolVersions toolVersions_;
  EditorPassword password_;
  std::atomic<bool> readingRoot_{false};  // true while the root file is read
  std::mutex checksMutex_;                // guards reloadChecks_
  std::function<void(Config&)> reloadChecks_;
};
