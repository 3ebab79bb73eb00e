// The browser API's request bodies through the flat-object reader, and the
// quoting of texts in its answers: whatever bytes a text holds, its quoted
// form reads back (as the text itself when the text is valid UTF-8); a
// number the reader accepts is a JSON number; and whatever it accepts can be
// written again and read back the same.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/Exception.h"
#include "fuzz/FuzzInput.h"
#include "web/Json.h"

namespace {

using Members = std::map<std::string, json::Value>;

bool validUtf8(const std::string& s) {
  for (size_t at = 0; at < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[at]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || at + n > s.size() || (n == 2 && c < 0xC2)) return false;
    for (size_t i = 1; i < n; ++i)
      if ((static_cast<unsigned char>(s[at + i]) & 0xC0) != 0x80) return false;
    at += n;
  }
  return true;
}

// The number grammar of JSON: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
bool isNumber(const std::string& s) {
  size_t at = 0;
  auto digits = [&] {
    size_t from = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    return at > from;
  };
  if (at < s.size() && s[at] == '-') ++at;
  if (at < s.size() && s[at] == '0') {
    ++at;
  } else if (!digits()) {
    return false;
  }
  if (at < s.size() && s[at] == '.') {
    ++at;
    if (!digits()) return false;
  }
  if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
    ++at;
    if (at < s.size() && (s[at] == '+' || s[at] == '-')) ++at;
    if (!digits()) return false;
  }
  return at == s.size();
}

std::optional<Members> parse(const std::string& text) {
  try {
    return json::parseObject(text);
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    fuzz::check(std::string(e->what()).rfind("invalid JSON: ", 0) == 0);
    return std::nullopt;
  }
}

std::string literal(const json::Value& v) {
  return v.kind == json::Value::kString ? json::quote(v.text) : v.text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  // Any text, quoted, is one JSON string the reader takes back.
  std::optional<Members> quoted = parse("{\"t\":" + json::quote(input) + "}");
  fuzz::check(quoted && quoted->size() == 1 && quoted->at("t").kind == json::Value::kString);
  if (validUtf8(input)) fuzz::check(quoted->at("t").text == input);

  std::optional<Members> members = parse(input);
  if (!members) return 0;
  for (const auto& [name, value] : *members) {
    if (value.kind == json::Value::kNumber) fuzz::check(isNumber(value.text));
    if (value.kind == json::Value::kBool)
      fuzz::check(value.text == "true" || value.text == "false");
    if (value.kind == json::Value::kNull) fuzz::check(value.text == "null");
  }
  // Written again (the members in valid UTF-8: quoting replaces the rest),
  // they read back the same.
  Members valid;
  for (const auto& [name, value] : *members)
    if (validUtf8(name) && validUtf8(value.text)) valid.emplace(name, value);
  std::string again = "{";
  for (const auto& [name, value] : valid)
    again += (again.size() > 1 ? "," : "") + json::quote(name) + ":" + literal(value);
  again += "}";
  std::optional<Members> back = parse(again);
  fuzz::check(back && back->size() == valid.size());
  for (const auto& [name, value] : valid) {
    auto found = back->find(name);
    fuzz::check(found != back->end());
    fuzz::check(found->second.kind == value.kind && found->second.text == value.text);
  }
  return 0;
}
