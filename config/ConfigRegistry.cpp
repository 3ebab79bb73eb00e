/*
 * Looks up, converts and moves the values of named items. A load runs beginLoad, then applyLine
 * for each line, then activate, which turns file values into active ones; an editor save goes from
 * setEditorValue through commitEditorValues into the file values. The mutex is not recursive, so
 * the public methods lock it and call only the private helpers, which expect it held; a public
 * method called from another would deadlock.
 */
#include "config/ConfigRegistry.h"

#include "config/Boolean.h"
#include "config/ConfigReader.h"
#include "config/Integer.h"
#include "core/Exception.h"

namespace {

// The type name is checked at run time before the static_cast, so T and typeName must name the
// same class. The result refers into the item, so callers copy from it before they release the
// lock. The message goes through "%s" so that a percent sign in it is not read as a format.
template <class T>
const T& valueAs(const Object& value, const char* typeName, const char* message) {
  if (!value.instanceOf(typeName)) throw new Exception("%s", message);
  return static_cast<const T&>(value);
}

}  // namespace

// ---------------------------------------------------------------- lookup

int ConfigRegistry::find(const String& name) const {
  // Bisection over the sorted names.
  int low = 0, high = static_cast<int>(items_.size()) - 1;
  // With five items the first probe is index 2; a smaller name continues in 0 to 1, a larger one
  // in 3 to 4. An empty registry starts with high at -1 and skips the loop. The search relies on
  // the order that add keeps, so both must compare names the same way.
  while (low <= high) {
    int mid = (low + high) / 2;
    int c = name.compareIgnoreCase(items_[mid]->name());
    if (c == 0) return mid;
    if (c < 0)
      high = mid - 1;
    else
      low = mid + 1;
  }
  return -1;
}

ConfigItem& ConfigRegistry::item(const char* name) const {
  int i = find(String(name));
  // Unlike find, an unknown name is an error here, so callers need no check of their own.
  if (i < 0) throw new Exception(STR + name + " does not exist");
  return *items_[i];
}

void ConfigRegistry::add(std::unique_ptr<ConfigItem> item) {
  if (find(item->name()) >= 0) throw new Exception(STR + item->name() + " already exists");
  if (static_cast<int>(items_.size()) >= kMaxItems)
    throw new Exception("too many configuration items");
  // Stops at the first name that is not smaller. Equal names were refused above, so the order
  // stays strict and bisection finds one match at most.
  auto at = items_.begin();
  while (at != items_.end() && (*at)->name().compareIgnoreCase(item->name()) < 0) ++at;
  items_.insert(at, std::move(item));
}

int ConfigRegistry::activeInt(const char* name) const {
  return valueAs<Integer>(item(name).activeValue(), "Integer", "invalid item in getActiveInt")
      .value();
}

// ---------------------------------------------------------------- accessors

String ConfigRegistry::getActiveValue(const char* name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The returned String is built before the lock is released, so a later change of the item cannot
  // reach the caller.
  return valueAs<String>(item(name).activeValue(), "String", "invalid item in getActiveValue");
}

int ConfigRegistry::getActiveInt(const char* name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return activeInt(name);
}

bool ConfigRegistry::getActiveBoolean(const char* name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return valueAs<Boolean>(item(name).activeValue(), "Boolean", "invalid item in getActiveBoolean")
      .value();
}

String ConfigRegistry::getDefaultValue(const char* name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return valueAs<String>(item(name).defaultValue(), "String", "invalid item in getDefaultValue");
}

bool ConfigRegistry::getEditorBoolean(const char* name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return valueAs<Boolean>(item(name).editorValue(), "Boolean", "invalid item in getEditorBoolean")
      .value();
}

String ConfigRegistry::getEditorText(const char* name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // toString hands over a new String, which the unique_ptr frees after it has been copied into the
  // result.
  std::unique_ptr<String> text(item(name).editorValue().toString());
  return *text;
}

ConfigRegistry::Cached ConfigRegistry::cached() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cached_;
}

// ---------------------------------------------------------------- items

int ConfigRegistry::findItem(const char* name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return find(String(name));
}

void ConfigRegistry::addItem(std::unique_ptr<ConfigItem> item) {
  std::lock_guard<std::mutex> lock(mutex_);
  add(std::move(item));
}

void ConfigRegistry::ensureIntItem(const std::string& name, int value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (find(String(name)) >= 0) return;
  add(std::make_unique<ConfigItem>(String(name), Integer(value)));
}

int ConfigRegistry::itemCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(items_.size());
}

ConfigItem ConfigRegistry::itemCopy(int index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // An index from findItem is only good until the next insertion, which shifts the items behind
  // it; a loop over indexes can therefore skip or repeat items, while items() copies them under
  // one lock.
  if (index < 0 || index >= static_cast<int>(items_.size()))
    throw new Exception("Config::itemCopy: index %d out of range", index);
  return *items_[index];
}

std::vector<ConfigItem> ConfigRegistry::items() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ConfigItem> copies;
  copies.reserve(items_.size());
  for (const auto& item : items_) copies.push_back(*item);
  return copies;
}

void ConfigRegistry::setFileValueInt(const char* name, int value) {
  std::lock_guard<std::mutex> lock(mutex_);
  ConfigItem& target = item(name);
  // Called only for its check: an item of another type throws before anything changes. The new
  // number reaches the active value at the next activate.
  valueAs<Integer>(target.fileValue(), "Integer", "invalid item in setFileValueInt");
  target.setFileValue(Integer(value));
}

void ConfigRegistry::pinActiveInt(const char* name, int value) {
  std::lock_guard<std::mutex> lock(mutex_);
  ConfigItem& target = item(name);
  valueAs<Integer>(target.activeValue(), "Integer", "invalid item in pinActiveInt");
  target.setActiveValue(Integer(value));
  for (auto& entry : pinned_)
    if (entry.first == name) {
      entry.second = value;
      return;
    }
  // Remembered so that activate can set the value again after it has copied the file values. The
  // cache is not refreshed here.
  pinned_.emplace_back(name, value);
}

// ---------------------------------------------------------------- editor

void ConfigRegistry::setEditorValue(const char* name, const String& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  ConfigItem& target = item(name);
  // The type of the present value decides how the text is read, so an item keeps its type. Parsing
  // comes before the assignment: a refused text throws and leaves the old editor value in place.
  const Object& current = target.editorValue();
  if (current.instanceOf("Boolean"))
    target.setEditorValue(Boolean(ConfigReader::parseBoolean(text.str())));
  else if (current.instanceOf("Integer"))
    target.setEditorValue(Integer(ConfigReader::parseInteger(text.str())));
  else
    target.setEditorValue(text);
}

void ConfigRegistry::setMessage(const char* name, const String& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  item(name).setMessage(message);
}

// Changes file values only; the active ones stay as they are until activate runs.
void ConfigRegistry::commitEditorValues() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The typed password is never stored.
  for (auto& entry : items_)
    if (!entry->name().equals("password")) entry->setFileValue(entry->editorValue());
}

void ConfigRegistry::resetEditorValues() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : items_) {
    entry->setEditorValue(entry->fileValue());
    entry->setMessage(String());
  }
}

void ConfigRegistry::revertEditorValues() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : items_) entry->setEditorValue(entry->fileValue());
}

// ---------------------------------------------------------------- loading

void ConfigRegistry::beginLoad() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A line of -1 means "not set in this load"; applyLine takes 0 or more as a duplicate, so
  // without this reset a second load would refuse its first lines.
  for (auto& entry : items_) entry->setLine(-1);
  for (auto& entry : items_) {
    entry->setEditorValue(entry->fileValue());
    entry->setMessage(String());
  }
}

bool ConfigRegistry::applyLine(int line, const String& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  int index = find(key);
  if (index >= 0) {
    ConfigItem& target = *items_[index];
    if (target.line() >= 0)
      throw new Exception(STR + key + " already set in line " + target.line());
    const Object& active = target.activeValue();
    if (active.instanceOf("Boolean"))
      target.setFileValue(Boolean(ConfigReader::parseBoolean(value)));
    else if (active.instanceOf("Integer"))
      target.setFileValue(Integer(ConfigReader::parseInteger(value)));
    else
      target.setFileValue(String(value));
    // Recorded only after the value was parsed and stored, so a line that failed to parse does not
    // count as having set the item.
    target.setLine(line);
    return true;
  }
  if (key.startsWith("device.")) {
    int32_t number = ConfigReader::parseInteger(value);
    add(std::make_unique<ConfigItem>(key, Integer(number)));
    return true;
  }
  return false;
}

void ConfigRegistry::raiseLogLevel(int below, int level) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Compares the cached level, which is the one in force, not a file value set earlier in the same
  // load. With below 1 and level 3, a cached 1 gives file value 3 and a cached 2 changes nothing.
  if (cached_.logLevel <= below) item("logLevel").setFileValue(Integer(level));
}

void ConfigRegistry::activate() {
  // The editor values follow too: copied only before reading they would hold
  // the previous load's values, and an editor save before any page reset
  // them would write those stale values back into the file.
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : items_) {
    entry->setActiveValue(entry->fileValue());
    entry->setEditorValue(entry->fileValue());
  }
  // Must follow the loop, which has just overwritten the pinned active values, and precede the
  // refresh, so that the cache sees them.
  for (const auto& [name, value] : pinned_) item(name.c_str()).setActiveValue(Integer(value));
  refreshLocked();
}

void ConfigRegistry::refreshCache() {
  std::lock_guard<std::mutex> lock(mutex_);
  refreshLocked();
}

// The five items have to exist with these types before the first refresh, or item or valueAs
// throws.
void ConfigRegistry::refreshLocked() {
  cached_.debug =
      valueAs<String>(item("debug").activeValue(), "String", "invalid item in getActiveValue")
          .str();
  cached_.logLevel = activeInt("logLevel");
  cached_.maxMBytesInSpoolDir = activeInt("maxMBytesInSpoolDir");
  cached_.maxMBytesPerSession = activeInt("maxMBytesPerSession");
  cached_.reservedMBytes = activeInt("reservedMBytes");
}
