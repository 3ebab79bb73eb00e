// The registry of typed configuration items: each item's default, file,
// active and editor values, kept sorted by name without regard to letter
// case, and the cached copies of five active values that the log and the
// spool store read often.
//
// One mutex guards the items and the cache. An item's value is replaced
// whole under it and readers receive copies, so a reader never sees half a
// value; `activate` switches every active value in one step.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/ConfigItem.h"
#include "core/String.h"

class ConfigRegistry {
 public:
  // The built-in items and ten speed items for each of the 20 writers
  // (Config::kMaxWriters) fit, with room to spare.
  static constexpr int kMaxItems = 256;

  // The cached active values, refreshed by `activate` and `refreshCache`.
  struct Cached {
    std::string debug;
    int logLevel = 1;
    int maxMBytesInSpoolDir = 4000;
    int maxMBytesPerSession = 800;
    int reservedMBytes = 10;
  };

  // ---- accessors (Exception*: name + " does not exist", "invalid item in ...")
  String getActiveValue(const char* name) const;
  int getActiveInt(const char* name) const;
  bool getActiveBoolean(const char* name) const;
  String getDefaultValue(const char* name) const;
  bool getEditorBoolean(const char* name) const;
  // `toString` of an item's editorValue.
  String getEditorText(const char* name) const;
  Cached cached() const;

  // ---- the items
  int findItem(const char* name) const;  // index or -1
  // Inserts at its sorted place; Exception* name + " already exists"; a
  // registry that holds kMaxItems throws "too many configuration items".
  void addItem(std::unique_ptr<ConfigItem> item);
  // Creates an Integer item with all four values `value` unless it exists.
  void ensureIntItem(const std::string& name, int value);
  int itemCount() const;
  // A snapshot copy of item i (values copied).
  ConfigItem itemCopy(int index) const;
  // Snapshot copies of every item in registry order, taken under one lock.
  std::vector<ConfigItem> items() const;
  void setFileValueInt(const char* name, int value);
  // Fixes the active value of an Integer item for the life of the process,
  // over every later load: `portNo` 0 asks for any free port, and the port
  // the listener got is what the pages and replies must name.
  void pinActiveInt(const char* name, int value);

  // ---- the editor: set editorValue from a submitted text, set a message,
  // copy editor into file values (never the typed password), reset editor
  // values to file values.
  void setEditorValue(const char* name, const String& text);
  void setMessage(const char* name, const String& message);
  void commitEditorValues();
  void resetEditorValues();
  // Editor values back to the file values; the messages stay.
  void revertEditorValues();

  // ---- loading the files
  // Before the first line: no item has a line, editor values are the file
  // values, messages are cleared.
  void beginLoad();
  // A file line for an item: its file value, parsed by the item's type, and
  // its line number; a "device.*" key unknown so far becomes a new Integer
  // item. False when `key` names no item (the line is for someone else).
  // Exception* key + " already set in line " + n for a second line.
  bool applyLine(int line, const String& key, const std::string& value);
  // The old switches logRequests, logSubProcess, logVerbose: logLevel's file
  // value becomes `level` when the cached level is at most `below`.
  void raiseLogLevel(int below, int level);
  // After the last line: active and editor values become the file values
  // and the cache follows, in one step.
  void activate();
  void refreshCache();

 private:
  // Callers hold mutex_.
  int find(const String& name) const;
  ConfigItem& item(const char* name) const;
  void add(std::unique_ptr<ConfigItem> item);
  int activeInt(const char* name) const;
  void refreshLocked();

  mutable std::mutex mutex_;  // guards items_ and cached_
  std::vector<std::unique_ptr<ConfigItem>> items_;
  Cached cached_;
  std::vector<std::pair<std::string, int>> pinned_;  // pinActiveInt's items
};
