// The one exception type: always thrown as a pointer to a heap object and
// caught by pointer. The catcher owns it at once:
//
//     catch (Exception* e) { std::unique_ptr<Exception> owned(e); ... }
//
// It carries the user-visible message and a help text (empty unless the
// thrower sets it; the installation checks put an HTML fragment or the path
// of a help page there).
#pragma once

#include <memory>

#include "core/String.h"

class Exception {
 public:
  // printf-style, formatted into at most 4095 bytes.
  explicit Exception(const char* format, ...) __attribute__((format(printf, 2, 3)));
  explicit Exception(const String& message);
  // Copies a temporary text and releases it.
  explicit Exception(TmpString message);
  virtual ~Exception() = default;

  const String& getMessage() const { return message_; }
  const String& getHelp() const { return help_; }
  const char* what() const { return message_.c_str(); }

  Exception* setHelp(const char* format, ...) __attribute__((format(printf, 2, 3)));
  Exception* setHelp(const String& help);
  Exception* setHelp(TmpString help);

 private:
  String message_;
  String help_;
};

// Builds an exception whose message is taken as it stands, never as a format
// (for texts that come from outside: file names, tool output, client input).
inline Exception* plainException(const char* message) { return new Exception(String(message)); }
