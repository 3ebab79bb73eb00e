// Small text routines shared by many modules. (The file and descriptor
// helpers are in os/Io.h.)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/String.h"

namespace util {

// The number written in decimal, padded on the left with "0" to `width`.
String zeroPadded(long long number, int width);

// Every ":" becomes "_" (the fields of the accounts file).
std::string colonsToUnderscores(std::string text);

// The text with & < > " written as HTML entities, for texts from outside
// that a page shows.
std::string escapeHtml(std::string_view text);

// The C library's error text for an errno value.
std::string errorText(int errnum);

}  // namespace util
