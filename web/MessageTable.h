// The message tables behind "<i18n>key</i18n>": plain text files with one
// "key = value" entry per line, read whole.
//
// A line matches a key when it begins with exactly the key's characters
// followed by any number of blanks and "="; the value starts after the "="
// and the blanks after it and runs to the line feed. A backslash directly
// before a line feed joins the next line to the value (both characters
// dropped, the next line's leading blanks kept). No other escapes exist; a
// carriage return before the line feed belongs to the value. The first
// matching line wins.
#pragma once

#include <optional>
#include <string>
#include <vector>

class MessageTable {
 public:
  explicit MessageTable(std::string text) : text_(std::move(text)) {}
  // Reads the file (Exception* "Cannot open " + path).
  static MessageTable fromFile(const std::string& path);

  // The value of the first line for `key`; nullopt when no line matches.
  std::optional<std::string> lookup(std::string_view key) const;

  // Replaces, at most `limit` times, the first "<i18n>key</i18n>" of `page`
  // by the value of the first table in `tables` that knows the key, or by
  // the key itself when none does. An opening tag without a closing one is
  // dropped and ends the translation.
  static void translate(std::string& page, const std::vector<MessageTable>& tables,
                        int limit = 1000);

 private:
  std::string text_;
};
