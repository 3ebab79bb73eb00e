/*
 * Matches type names exactly, with null matching nothing, and renders the flag as a new String.
 */
#include "config/Boolean.h"

#include <cstring>

#include "core/String.h"

bool Boolean::instanceOf(const char* typeName) const {
  return typeName != nullptr &&
         (std::strcmp(typeName, "Boolean") == 0 || std::strcmp(typeName, "Object") == 0);
}

String* Boolean::toString() const { return new String(value_ ? "true" : "false"); }
