#include "web/ApiArgument.h"

#include "protocol/ArgumentCodec.h"

namespace {

// Length of the valid UTF-8 sequence at `i` and its code point, 0 when
// the bytes there are none (overlong forms and surrogates are none).
size_t utf8Sequence(const std::string& s, size_t i, unsigned& code) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned c = b(i);
  if (c < 0x80) {
    code = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
    code = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    code = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    return code < 0x800 || (code >= 0xD800 && code <= 0xDFFF) ? 0 : 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    code = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
           (b(i + 3) & 0x3F);
    return code < 0x10000 || code > 0x10FFFF ? 0 : 4;
  }
  return 0;
}

}  // namespace

std::string ApiArgument::refusal(const std::string& text, bool utf8Only) {
  for (size_t i = 0; i < text.size();) {
    unsigned code = 0;
    size_t length = utf8Sequence(text, i, code);
    if (length == 0) {
      if (utf8Only) return "holds bytes that are no UTF-8";
      code = static_cast<unsigned char>(text[i]);  // an old Latin-1 byte
      length = 1;
    }
    if (code < 32 || code == 127)
      return "holds a control character (code " + std::to_string(code) + ")";
    if (code > 0xFFFF) return "holds a character above U+FFFF, which the protocol cannot carry";
    i += length;
  }
  return "";
}

std::string ApiArgument::encode(const std::string& text) {
  // For text without control characters and characters above U+FFFF the
  // server's own name encoding is the protocol's argument encoding.
  return codec::encodeName(text);
}
