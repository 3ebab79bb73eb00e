// The little JSON the browser API speaks: quoting texts for the answers,
// and reading the flat request objects the page sends ({"name": value, ...}
// with texts, numbers, true, false and null as values; nothing nested).
#pragma once

#include <map>
#include <string>

namespace json {

// `text` as a JSON string literal. Bytes that do not form valid UTF-8 are
// written as U+FFFD, so an answer is always valid JSON whatever a file name
// or a tool printed.
std::string quote(const std::string& text);

// One member value: the text of a string, or the literal of a number, true,
// false or null as written.
struct Value {
  enum Kind { kString, kNumber, kBool, kNull } kind = kNull;
  std::string text;
};

// A flat object. Throws Exception* "invalid JSON: <why>" for anything else
// (nesting, trailing text, a duplicate name, bad escapes).
std::map<std::string, Value> parseObject(const std::string& body);

}  // namespace json
