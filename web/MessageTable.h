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
//
// The constructor indexes every line once (a continuation line too, since a
// key may match it as well), so a lookup is a hash probe and not a scan of
// the file; keys that contain "=" or end in a blank keep the scan, as they
// can match a line in ways the index does not record. Immutable after construction.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class MessageTable {
 public:
  explicit MessageTable(std::string text);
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
  static void translate(std::string& page, const std::vector<const MessageTable*>& tables,
                        int limit = 1000);

 private:
  // The value of the entry whose name ends at the "=" at `p`, from `p` on.
  std::string valueAt(size_t p, size_t end) const;
  std::optional<std::string> scan(std::string_view key) const;

  std::string text_;
  std::unordered_map<std::string, std::string> index_;  // name -> value, first line wins
};
