/*
 * Answers type queries by exact name, its own or its base's, and renders the value in decimal.
 */
#include "config/Integer.h"

#include <cstring>

#include "core/String.h"

bool Integer::instanceOf(const char* typeName) const {
  return typeName != nullptr &&
         (std::strcmp(typeName, "Integer") == 0 || std::strcmp(typeName, "Object") == 0);
}

String* Integer::toString() const { return new String(static_cast<int>(value_)); }
