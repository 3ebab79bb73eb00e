/*
 * Keeps four values behind pointers to the base class Object and makes sure each stays of the
 * class its default had. The constructors fill the pointers through `cloneValue`; the setters go
 * through `copyValue`, which writes into the object already there. Assignment between items is the
 * one path that swaps the objects, and with them possibly the class. Nothing here locks, so an
 * item shared between threads needs a lock held by its user.
 */
#include "config/ConfigItem.h"

#include "config/Boolean.h"
#include "config/Integer.h"
#include "core/Exception.h"

namespace {

// The three value classes the registry knows; anything else is a programming
// fault of the caller and is refused rather than sliced.
std::unique_ptr<Object> cloneValue(const Object& value) {
  if (auto* b = dynamic_cast<const Boolean*>(&value)) return std::make_unique<Boolean>(*b);
  if (auto* i = dynamic_cast<const Integer*>(&value)) return std::make_unique<Integer>(*i);
  if (auto* s = dynamic_cast<const String*>(&value)) return std::make_unique<String>(*s);
  throw new Exception("ConfigItem: unknown value class");
}

// Copies `from` into the existing object `to`; both must be of one class, so
// an item never changes its type.
void copyValue(const String& name, Object& to, const Object& from) {
  // `to` picks the branch and `from` must then match it. A mismatch falls through to the throw at
  // the end with `to` unchanged.
  if (auto* b = dynamic_cast<Boolean*>(&to)) {
    if (auto* src = dynamic_cast<const Boolean*>(&from)) {
      b->set(src->value());
      return;
    }
  } else if (auto* i = dynamic_cast<Integer*>(&to)) {
    if (auto* src = dynamic_cast<const Integer*>(&from)) {
      i->set(src->value());
      return;
    }
  } else if (auto* s = dynamic_cast<String*>(&to)) {
    if (auto* src = dynamic_cast<const String*>(&from)) {
      *s = *src;
      return;
    }
  }
  throw new Exception(STR + "ConfigItem: value of another class for " + name);
}

}  // namespace

ConfigItem::ConfigItem(const String& name, const Object& defaultValue)
    : name_(name),
      default_(cloneValue(defaultValue)),
      editor_(cloneValue(defaultValue)),
      file_(cloneValue(defaultValue)),
      active_(cloneValue(defaultValue)) {}

// The declared copy operations suppress implicit moves, so `std::move` on an item still clones all
// four values.
ConfigItem::ConfigItem(const ConfigItem& other)
    : name_(other.name_),
      default_(cloneValue(*other.default_)),
      editor_(cloneValue(*other.editor_)),
      file_(cloneValue(*other.file_)),
      active_(cloneValue(*other.active_)),
      message_(other.message_),
      line_(other.line_) {}

ConfigItem& ConfigItem::operator=(const ConfigItem& other) {
  if (this != &other) {
    // Cloning first means that a throw there leaves this item untouched. The moves below destroy
    // the old value objects, so references obtained earlier from `activeValue()` and its siblings
    // dangle after an assignment.
    ConfigItem copy(other);
    name_ = copy.name_;
    default_ = std::move(copy.default_);
    editor_ = std::move(copy.editor_);
    file_ = std::move(copy.file_);
    active_ = std::move(copy.active_);
    message_ = copy.message_;
    line_ = copy.line_;
  }
  return *this;
}

// The object stays in place, so a reference from `editorValue()` remains valid and shows the new
// value.
void ConfigItem::setEditorValue(const Object& value) { copyValue(name_, *editor_, value); }
void ConfigItem::setFileValue(const Object& value) { copyValue(name_, *file_, value); }
void ConfigItem::setActiveValue(const Object& value) { copyValue(name_, *active_, value); }
