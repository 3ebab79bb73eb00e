/*
 * Builds exception texts, either taken as they stand or formatted through a bounded buffer;
 * setHelp returns the object so that it can be chained into a throw.
 */
#include "core/Exception.h"

#include <cstdarg>
#include <cstdio>

namespace {
constexpr int kMaxFormatted = 4096;  // 4095 bytes and the terminating NUL

String formatted(const char* format, va_list args) {
  char text[kMaxFormatted];
  int n = vsnprintf(text, sizeof text, format, args);
  if (n < 0) n = 0;
  // vsnprintf returns the length the full text would have had: 10000 characters give 10000, but
  // only 4095 are in the buffer.
  if (n >= kMaxFormatted) n = kMaxFormatted - 1;
  return String(text, n);
}
}  // namespace

Exception::Exception(const char* format, ...) {
  va_list args;
  va_start(args, format);
  message_ = formatted(format, args);
  va_end(args);
}

Exception::Exception(const String& message) : message_(message) {}

Exception::Exception(TmpString message) : message_(message) {}

Exception* Exception::setHelp(const char* format, ...) {
  va_list args;
  va_start(args, format);
  help_ = formatted(format, args);
  va_end(args);
  return this;
}

Exception* Exception::setHelp(const String& help) {
  help_ = help;
  return this;
}

Exception* Exception::setHelp(TmpString help) {
  help_ = help;
  return this;
}
