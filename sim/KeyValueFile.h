// A small text file of "key=value" lines, the format of the simulated drives'
// description and state files. Lines starting with "#" and blank lines are
// comments; they are not kept when the file is written back. The value is
// everything after the first "=", taken as it stands (blanks included), so a
// model name such as "CD-R   PX-W1210A" keeps its padding.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace sim {

class KeyValueFile {
 public:
  KeyValueFile() = default;

  // Reads `path`; a file that does not exist gives an empty set. A file that
  // exists but cannot be read throws Exception*.
  static KeyValueFile read(const std::string& path);

  // Writes all entries in their order into `path` through a temporary file
  // that is renamed over it, so a reader never sees half a file. Throws
  // Exception* on failure.
  void write(const std::string& path) const;

  bool has(const std::string& key) const;
  std::string get(const std::string& key, const std::string& fallback = "") const;
  // The value as a decimal number; `fallback` when missing or not a number.
  long long getInt(const std::string& key, long long fallback) const;
  // Replaces the value of `key`, or appends the entry.
  void set(const std::string& key, const std::string& value);
  void setInt(const std::string& key, long long value) { set(key, std::to_string(value)); }
  void remove(const std::string& key);
  // Removes every entry whose key begins with `prefix`.
  void removePrefix(const std::string& prefix);

  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

}  // namespace sim
