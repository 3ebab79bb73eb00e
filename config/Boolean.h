// A flag value of the configuration registry: "true" or "false".
#pragma once

#include "core/Object.h"

class Boolean : public Object {
 public:
  explicit Boolean(bool value = false) : value_(value) {}
  Boolean(const Boolean&) = default;
  Boolean& operator=(const Boolean&) = default;

  bool value() const { return value_; }
  void set(bool value) { value_ = value; }

  // True for "Boolean" and "Object".
  bool instanceOf(const char* typeName) const override;
  // A new heap String "true" or "false"; the caller owns it.
  String* toString() const override;

 private:
  bool value_;
};
