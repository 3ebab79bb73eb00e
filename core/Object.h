// The root of the typed values that the configuration registry holds
// (String here in core/, Boolean and Integer in config/).
#pragma once

class String;

class Object {
 public:
  virtual ~Object() = default;
  // True when this object is of the named type ("Object" always matches).
  // Type names are compared exactly.
  virtual bool instanceOf(const char* typeName) const = 0;
  // A new heap String rendering the value; the caller owns it.
  virtual String* toString() const = 0;

 protected:
  Object() = default;
  Object(const Object&) = default;
  Object& operator=(const Object&) = default;
};
