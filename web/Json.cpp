/*
 * Writes texts as JSON string literals and reads flat JSON objects. Writing goes through the text
 * one UTF-8 sequence at a time and escapes or replaces what cannot stand as it is. Reading moves a
 * single cursor forward over the body: the object loop calls the string and value readers, and
 * each leaves the cursor just behind what it took. The first error throws, so a caller gets a
 * complete map or none.
 */
#include "web/Json.h"

#include <cstdio>

#include "core/Exception.h"

namespace json {

namespace {

// The length of the UTF-8 sequence at `at`, or 0 when it is not valid.
size_t utf8Length(const std::string& s, size_t at) {
  unsigned char c = static_cast<unsigned char>(s[at]);
  // The high bits of the first byte give the length: 0xC3 is 110xxxxx, so 2. A continuation byte
  // (0x80 to 0xBF) or one from 0xF8 up fits no pattern and gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  // Must come before the loop, which would otherwise read past the end of a sequence that is cut
  // off.
  if (n == 0 || at + n > s.size()) return 0;
  for (size_t i = 1; i < n; ++i)
    if ((static_cast<unsigned char>(s[at + i]) & 0xC0) != 0x80) return 0;
  if (n == 2 && c < 0xC2) return 0;  // overlong
  return n;
}

// Throws a pointer, so handlers catch `Exception*` and have to delete it. The noreturn mark lets
// callers go on without a branch for the failed case.
[[noreturn]] void invalid(const char* why) { throw new Exception("invalid JSON: %s", why); }

class Reader {
 public:
  explicit Reader(const std::string& s) : s_(s) {}

  std::map<std::string, Value> object() {
    std::map<std::string, Value> out;
    blanks();
    expect('{');
    blanks();
    // The empty object is handled apart from the loop, so that a name is required after each comma
    // and `{"a":1,}` fails.
    if (peek() == '}') {
      ++at_;
    } else {
      for (;;) {
        blanks();
        std::string name = string();
        blanks();
        expect(':');
        blanks();
        Value value = scalar();
        // emplace keeps the earlier entry and reports false when the name is already there.
        if (!out.emplace(name, value).second) invalid("duplicate name");
        blanks();
        if (peek() == ',') {
          ++at_;
          continue;
        }
        expect('}');
        break;
      }
    }
    blanks();
    if (at_ != s_.size()) invalid("text after the object");
    return out;
  }

 private:
  // Gives NUL at the end of the text, so callers can compare without a bounds check; none of them
  // looks for NUL, so the end matches nothing.
  char peek() const { return at_ < s_.size() ? s_[at_] : '\0'; }
  void expect(char c) {
    if (peek() != c) invalid("unexpected character");
    ++at_;
  }
  // Skips a run of digits; false when there was none.
  bool digits() {
    size_t from = at_;
    while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
    return at_ > from;
  }
  void blanks() {
    while (at_ < s_.size() &&
           (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r'))
      ++at_;
  }
  // Each continuation byte carries six bits. U+00E9 takes two bytes: 0xC0 | 3 = 0xC3 and 0x80 |
  // 0x29 = 0xA9. The caller has already joined or refused surrogates.
  static void appendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  // Expects the cursor behind the "u" and takes exactly four digits of either case.
  unsigned hex4() {
    if (at_ + 4 > s_.size()) invalid("short \\u escape");
    unsigned code = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[at_++];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) invalid("bad \\u escape");
      code = code * 16 + static_cast<unsigned>(d);
    }
    return code;
  }
  std::string string() {
    expect('"');
    std::string out;
    for (;;) {
      if (at_ >= s_.size()) invalid("unterminated string");
      // Unsigned, so that bytes from 0x80 up do not turn negative and count as control characters
      // below.
      unsigned char c = static_cast<unsigned char>(s_[at_++]);
      if (c == '"') return out;
      if (c < 0x20) invalid("control character in a string");
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (at_ >= s_.size()) invalid("unterminated string");
      char e = s_[at_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned code = hex4();
          if (code >= 0xD800 && code < 0xDC00) {
            if (at_ + 2 > s_.size() || s_[at_] != '\\' || s_[at_ + 1] != 'u')
              invalid("lone surrogate");
            at_ += 2;
            unsigned low = hex4();
            if (low < 0xDC00 || low >= 0xE000) invalid("lone surrogate");
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          } else if (code >= 0xDC00 && code < 0xE000) {
            invalid("lone surrogate");
          }
          appendUtf8(out, code);
          break;
        }
        default:
          invalid("bad escape");
      }
    }
  }
  Value scalar() {
    Value v;
    char c = peek();
    if (c == '"') {
      v.kind = Value::kString;
      v.text = string();
      return v;
    }
    for (const char* word : {"true", "false", "null"}) {
      std::string w(word);
      // Compares just the word's own length: for "truex" the "x" stays unread, and object()
      // refuses it as it is neither a comma nor a brace.
      if (s_.compare(at_, w.size(), w) == 0) {
        at_ += w.size();
        v.kind = w == "null" ? Value::kNull : Value::kBool;
        v.text = w;
        return v;
      }
    }
    // A number as JSON writes it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
    // The callers read the text with their own converters, so "1-5" or
    // "." must not get through as a number.
    size_t start = at_;
    if (peek() == '-') ++at_;
    // A leading zero stands alone: "01" is read as 0, and object() then stops at the 1. Nested
    // objects and arrays also get this far and fail with "value expected".
    if (peek() == '0') {
      ++at_;
    } else if (!digits()) {
      invalid("value expected");
    }
    if (peek() == '.') {
      ++at_;
      if (!digits()) invalid("bad number");
    }
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (peek() == '+' || peek() == '-') ++at_;
      if (!digits()) invalid("bad number");
    }
    v.kind = Value::kNumber;
    v.text = s_.substr(start, at_ - start);
    return v;
  }

  const std::string& s_;
  size_t at_ = 0;
};

}  // namespace

std::string quote(const std::string& text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (size_t at = 0; at < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[at]);
    size_t n = utf8Length(text, at);
    // Replaces one byte and tries again at the next, so a broken sequence does not swallow the
    // readable text behind it.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++at;
      continue;
    }
    if (n > 1) {
      out.append(text, at, n);
      at += n;
      continue;
    }
    ++at;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7F) {
      char escape[8];
      snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The Reader keeps a reference to `body`, not a copy, and is gone when the call returns. The map
// is sorted by name, not in the order of the body.
std::map<std::string, Value> parseObject(const std::string& body) { return Reader(body).object(); }

}  // namespace json
