/*
 * Cuts a configuration line into key and value and converts value texts to booleans and integers.
 * `splitLine` moves one index from left to right and then trims the value from its end. The
 * converters are separate calls on a value text, and no state is kept between calls.
 */
#include "config/ConfigReader.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/Exception.h"

namespace {
bool isBlank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

bool ConfigReader::splitLine(const std::string& line, std::string& key, std::string& value) {
  key.clear();
  value.clear();
  // Tested before blanks are skipped, so " # x" is no comment: it gives key "#" and value "x".
  if (!line.empty() && line[0] == '#') return false;
  size_t at = 0, n = line.size();
  while (at < n && isBlank(line[at])) ++at;
  size_t keyStart = at;
  while (at < n && !isBlank(line[at]) && line[at] != '=' && line[at] != '\n') ++at;
  key.assign(line, keyStart, at - keyStart);
  while (at < n && (isBlank(line[at]) || line[at] == '=')) ++at;
  // "dir = /a b \n" gives key "dir" and value "/a b": inner blanks survive, trailing ones go.
  size_t valueEnd = line.find('\n', at);
  if (valueEnd == std::string::npos) valueEnd = n;
  while (valueEnd > at && isBlank(line[valueEnd - 1])) --valueEnd;
  value.assign(line, at, valueEnd - at);
  // "= 5" has an empty key but still returns true, so callers must expect one.
  return !key.empty() || !value.empty();
}

bool ConfigReader::parseBoolean(const std::string& value) {
  size_t begin = 0, end = value.size();
  while (begin < end && isBlank(value[begin])) ++begin;
  while (end > begin && isBlank(value[end - 1])) --end;
  std::string word = value.substr(begin, end - begin);
  // An empty or blank text matches neither list and throws, unlike in the integer parsers.
  if (word == "1" || word == "on" || word == "true") return true;
  if (word == "0" || word == "off" || word == "false") return false;
  throw new Exception("invalid boolean");
}

int32_t ConfigReader::parseInteger(const std::string& value) {
  size_t at = 0;
  while (at < value.size() && value[at] == ' ') ++at;
  bool negative = at < value.size() && value[at] == '-';
  if (negative) ++at;
  // Unsigned arithmetic wraps without undefined behaviour.
  uint32_t number = 0;
  for (; at < value.size(); ++at) {
    char c = value[at];
    if (c < '0' || c > '9') throw new Exception(STR + "invalid integer <" + value + ">");
    // "4294967297" wraps to 1.
    number = number * 10u + static_cast<uint32_t>(c - '0');
  }
  // For "-5" this gives 4294967291, which the cast turns into -5; a lone "-" gives 0.
  if (negative) number = 0u - number;
  return static_cast<int32_t>(number);
}

int ConfigReader::parseDecimal(const std::string& value) {
  if (value.empty()) return 0;
  const char* start = value.c_str();
  char* end = nullptr;
  errno = 0;
  long number = std::strtol(start, &end, 10);
  // Nothing converted ("+", "x") also leaves characters over.
  if (end == start || *end != '\0') throw new Exception("invalid integer value");
  // Out-of-range numbers are clamped here: "3000000000" gives 2147483647, where `parseInteger`
  // would wrap to -1294967296.
  if (number > INT_MAX) number = INT_MAX;
  if (number < INT_MIN) number = INT_MIN;
  return static_cast<int>(number);
}
