/*
 * Turns a command line into argument words and names back into a form that fits in one word. A
 * line is split first and each word decoded afterwards, so an escaped blank stays inside its
 * argument. Protocols below 4 use backslash escapes, later ones percent escapes. A separate check
 * refuses paths that climb to a parent directory.
 */
#include "protocol/ArgumentCodec.h"

#include <cctype>
#include <cstdio>

#include "core/Exception.h"

namespace codec {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `count` hex digits at `at`; -1 when they are not all there and hex.
int hexDigits(const std::string& word, size_t at, int count) {
  // Tested before any digit is read, so an escape cut off by the end of the word counts as
  // malformed.
  if (at + count > word.size()) return -1;
  int value = 0;
  for (int i = 0; i < count; ++i) {
    int digit = hexValue(word[at + i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Code 0 becomes "_", so no NUL byte can cut the argument short. With utf8, 0xE9 is written as C3
// A9; three bytes are enough because four hex digits end at 0xFFFF. Without it, codes from 256 up
// have no single byte and become "_".
void appendCode(std::string& out, int code, bool utf8) {
  if (code == 0) {
    out += '_';
  } else if (code < 128) {
    out += static_cast<char>(code);
  } else if (utf8) {
    if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  } else {
    out += code < 256 ? static_cast<char>(code) : '_';
  }
}

// "a\_b" gives "a b", and a doubled backslash gives one. A lone backslash at the end is dropped.
void decodeBackslashes(std::string& word) {
  std::string out;
  out.reserve(word.size());
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '\\') {
      out += word[i];
    } else if (i + 1 < word.size()) {
      ++i;
      out += word[i] == '_' ? ' ' : word[i];
    }
  }
  word.swap(out);
}

void decodePercent(std::string& word, bool utf8) {
  std::string out;
  out.reserve(word.size());
  size_t i = 0;
  while (i < word.size()) {
    if (word[i] != '%') {
      out += word[i++];
      continue;
    }
    if (i + 1 == word.size()) break;  // a final "%" is dropped
    bool wide = word[i + 1] == 'u';
    size_t digits = i + (wide ? 2 : 1);
    int code = hexDigits(word, digits, wide ? 4 : 2);
    if (code < 0) {
      // The escape and its first digit position become one "_".
      out += '_';
      // "%zz" therefore gives "_z". After a bare "%u" the index passes the end of the word, which
      // the loop condition allows.
      i = digits + 1;
      continue;
    }
    appendCode(out, code, utf8);
    i = digits + (wide ? 4 : 2);
  }
  word.swap(out);
}

}  // namespace

std::vector<std::string> splitWords(const char* line, size_t maxWords) {
  std::vector<std::string> words;
  // Words beyond maxWords are dropped, not joined to the last one.
  for (const char* p = line; *p && words.size() < maxWords;) {
    while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
    const char* start = p;
    while (*p && !std::isspace(static_cast<unsigned char>(*p))) ++p;
    // Blanks at the end of the line leave an empty range, which is no word.
    if (p > start) words.emplace_back(start, p);
  }
  return words;
}

void decodeArgument(std::string& word, int protocol, bool utf8) {
  if (protocol < 4)
    decodeBackslashes(word);
  else
    decodePercent(word, utf8);
}

// Two- and three-byte UTF-8 sequences are read as one code: C3 A9 gives "%E9", and E2 82 AC gives
// "%u20AC". Bytes that form no such sequence are escaped one by one.
std::string encodeName(const std::string& name) {
  std::string out;
  out.reserve(name.size() + 8);
  size_t i = 0;
  while (i < name.size()) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    int code = c;
    size_t length = 1;
    auto continuation = [&](size_t at) {
      return at < name.size() && (static_cast<unsigned char>(name[at]) & 0xC0) == 0x80;
    };
    if ((c & 0xE0) == 0xC0 && continuation(i + 1)) {
      int value = ((c & 0x1F) << 6) | (name[i + 1] & 0x3F);
      // Overlong forms are not combined: C0 AF would mean "/", so it stays two bytes, "%C0%AF".
      if (value >= 0x80) code = value, length = 2;
    } else if ((c & 0xF0) == 0xE0 && continuation(i + 1) && continuation(i + 2)) {
      int value = ((c & 0x0F) << 12) | ((name[i + 1] & 0x3F) << 6) | (name[i + 2] & 0x3F);
      if (value >= 0x800) code = value, length = 3;
    }
    char escaped[8];
    // The blank (32) is left out because it would split the word, and "%" because it starts an
    // escape.
    if (code >= 33 && code <= 126 && code != '%') {
      out += static_cast<char>(code);
    } else if (code < 256) {
      snprintf(escaped, sizeof escaped, "%%%02X", code);
      out += escaped;
    } else {
      snprintf(escaped, sizeof escaped, "%%u%04X", code);
      out += escaped;
    }
    i += length;
  }
  return out;
}

void checkFileName(const std::string& path) {
  size_t at = 0;
  // Compares whole components, so "a/.." is refused but "a..b" and "..." pass. An empty path or a
  // final "/" gives an empty component, which passes too.
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (path.compare(at, end - at, "..") == 0 && end - at == 2)
      throw new Exception("file name contains /../");
    at = end + 1;
  }
}

}  // namespace codec
