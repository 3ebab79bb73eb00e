// The line syntax of the configuration files and the conversion rules of
// their values. Pure functions: no registry, no I/O, so they are tested with
// tables of lines.
#pragma once

#include <cstdint>
#include <string>

class ConfigReader {
 public:
  // The longest line the reader takes at once; a longer line is read as
  // several lines (each counted), as the files have always been read.
  static constexpr int kMaxLine = 1023;

  // Splits one line (its line feed may still be attached). A line whose first
  // character is "#" is a comment; leading spaces and tabs are skipped; the
  // key runs to the first space, tab, "=" or line feed; then spaces, tabs and
  // "=" are skipped; the value is the rest up to the line feed without
  // trailing spaces and tabs. Returns false for comments and for lines whose
  // key and value are both empty.
  static bool splitLine(const std::string& line, std::string& key, std::string& value);

  // Boolean rule: "1", "on", "true" / "0", "off", "false" (exact, lower case)
  // between optional spaces and tabs; else Exception* "invalid boolean".
  static bool parseBoolean(const std::string& value);

  // Integer rule (registry items, device keys, account ids): leading spaces,
  // an optional "-", then digits only, else Exception*
  // "invalid integer <" + value + ">". No range check: the number wraps to 32
  // bits as it always has. An empty value gives 0.
  static int32_t parseInteger(const std::string& value);

  // Strict decimal rule (plain integer fields): strtol base 10 (leading white
  // space and a sign allowed); anything left over throws Exception*
  // "invalid integer value". An empty value gives 0.
  static int parseDecimal(const std::string& value);
};
