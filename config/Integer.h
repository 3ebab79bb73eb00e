// A signed 32-bit number of the configuration registry.
#pragma once

#include <cstdint>

#include "core/Object.h"

class Integer : public Object {
 public:
  explicit Integer(int32_t value = 0) : value_(value) {}
  Integer(const Integer&) = default;
  Integer& operator=(const Integer&) = default;

  int32_t value() const { return value_; }
  void set(int32_t value) { value_ = value; }

  // True for "Integer" and "Object".
  bool instanceOf(const char* typeName) const override;
  // A new heap String with the decimal number ("-" in front when negative).
  String* toString() const override;

 private:
  int32_t value_;
};
