/*
 * Small text helpers that build and return new strings, keeping no state between calls.
 */
#include "core/Util.h"

#include <cstring>

namespace util {

String zeroPadded(long long number, int width) {
  std::string digits = std::to_string(number < 0 ? -number : number);
  std::string text = number < 0 ? "-" : "";
  // The sign counts towards the width: -7 at width 4 gets two zeros and becomes "-007".
  if (static_cast<int>(digits.size() + text.size()) < width)
    text.append(width - digits.size() - text.size(), '0');
  return String(text + digits);
}

std::string colonsToUnderscores(std::string text) {
  for (char& c : text)
    if (c == ':') c = '_';
  return text;
}

// A single pass over the input, so the & of an entity just written is not escaped again.
std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string errorText(int errnum) {
  char buffer[256];
  return strerror_r(errnum, buffer, sizeof buffer);
}

}  // namespace util
