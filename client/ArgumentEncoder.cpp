/*
 * Turns text into a single printable ASCII word for the server's command line and back. Encoding
 * reads UTF-8 and writes a code point below 256 as %XX and a higher one as %uXXXX; decoding writes
 * the code points out as UTF-8 again.
 */
#include "client/ArgumentEncoder.h"

#include <cstdio>

#include "client/ClientFailure.h"

namespace {
// Length and code point of a valid UTF-8 sequence at `i`, or 0 when the
// bytes there are not one (overlong forms and surrogates count as invalid).
int utf8Sequence(std::string_view s, size_t i, unsigned& code) {
  // Plain char may be signed, so bytes from 0x80 up are compared as unsigned.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned c = b(i);
  // Lead bytes C0 and C1 could only begin overlong forms. C3 A9 gives 0xE9.
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
    code = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    code = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    if (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    code = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
           (b(i + 3) & 0x3F);
    if (code < 0x10000 || code > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// On false, value may hold a partial number and must not be used.
bool hexDigits(std::string_view s, size_t from, size_t count, unsigned& value) {
  if (from + count > s.size()) return false;
  value = 0;
  for (size_t k = from; k < from + count; ++k) {
    int h = hexValue(s[k]);
    if (h < 0) return false;
    value = value * 16 + h;
  }
  return true;
}
}  // namespace

std::string ArgumentEncoder::encode(std::string_view text) {
  std::string out;
  // No escape takes more than three characters per input byte, so this is enough for the whole
  // result.
  out.reserve(text.size() * 3);
  char escape[8];
  for (size_t i = 0; i < text.size();) {
    unsigned char c = text[i];
    if (c >= 33 && c <= 126 && c != '%') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    unsigned code = c;
    int length = c >= 0x80 ? utf8Sequence(text, i, code) : 1;
    // A lone byte E9 therefore becomes %E9, just like the valid pair C3 A9, and decodes to that
    // pair.
    if (length == 0) length = 1;  // a stray byte stands for itself
    if (code > 0xFFFF) {
      throw new ClientFailure(exitcode::kLocalFile,
                              "\"" + std::string(text) +
                                  "\" holds a character the server cannot receive (above U+FFFF)");
    }
    // A blank gives %20, and U+20AC gives %u20AC.
    if (code < 256)
      std::snprintf(escape, sizeof escape, "%%%02X", code);
    else
      std::snprintf(escape, sizeof escape, "%%u%04X", code);
    out += escape;
    i += length;
  }
  return out;
}

// Three bytes suffice, as decode reads at most four hex digits: 0x20AC becomes E2 82 AC.
void ArgumentEncoder::appendUTF8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

std::string ArgumentEncoder::decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    unsigned code = 0;
    // "u" is no hex digit, so the two escape forms cannot be confused.
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 'u' &&
        hexDigits(text, i + 2, 4, code)) {
      appendUTF8(out, code);
      i += 6;
    } else if (text[i] == '%' && hexDigits(text, i + 1, 2, code)) {
      appendUTF8(out, code);
      i += 3;
    } else {
      // A percent sign without a full escape is kept as it is: "100%" stays "100%".
      out += text[i++];
    }
  }
  return out;
}
