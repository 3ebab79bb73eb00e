/*
 * Hands printf-style arguments on to standard error through a va_list.
 */
#include "sim/ToolMessages.h"

#include <cstdarg>
#include <cstdio>

namespace sim {

void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fflush(stderr);
}

}  // namespace sim
