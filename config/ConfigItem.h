// One registry entry: a name and four values of one class (default, editor,
// file, active), the editor's message and the line that set it.
#pragma once

#include <memory>

#include "core/Object.h"
#include "core/String.h"

class ConfigItem {
 public:
  // All four values start as copies of `defaultValue`; the item owns them.
  ConfigItem(const String& name, const Object& defaultValue);
  ConfigItem(const ConfigItem& other);
  ConfigItem& operator=(const ConfigItem& other);

  const String& name() const { return name_; }
  const Object& defaultValue() const { return *default_; }
  const Object& editorValue() const { return *editor_; }
  const Object& fileValue() const { return *file_; }
  const Object& activeValue() const { return *active_; }
  const String& message() const { return message_; }
  int line() const { return line_; }

  // Each copies the value into this item's own object of the same class; a
  // value of another class throws Exception*.
  void setEditorValue(const Object& value);
  void setFileValue(const Object& value);
  void setActiveValue(const Object& value);
  void setMessage(const String& message) { message_ = message; }
  void setLine(int line) { line_ = line; }

 private:
  String name_;
  std::unique_ptr<Object> default_, editor_, file_, active_;
  String message_;
  int line_ = -1;
};
