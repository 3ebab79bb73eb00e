/*
 * Keeps the entries in a plain vector searched from the front, so the order of a file survives
 * reading, changing and writing back. Reading adds lines through set(), which keeps keys unique,
 * and the lookups rely on that by stopping at the first match. Changes stay in memory until
 * write() is called.
 */
#include "sim/KeyValueFile.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/Exception.h"

namespace sim {

KeyValueFile KeyValueFile::read(const std::string& path) {
  KeyValueFile file;
  std::ifstream in(path);
  if (!in) {
    // Only a missing file counts as empty; one that exists but will not open is an error.
    if (access(path.c_str(), F_OK) != 0) return file;
    throw plainException(("Cannot read " + path).c_str());
  }
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // A repeated key keeps its first position and takes the last value; "a=b=c" gives key "a" and
    // value "b=c".
    file.set(line.substr(0, eq), line.substr(eq + 1));
  }
  return file;
}

void KeyValueFile::write(const std::string& path) const {
  // Placed beside the target so the rename stays within one file system; the process id keeps two
  // writing processes apart.
  std::string tmp = path + ".tmp" + std::to_string(getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) throw plainException(("Cannot write " + tmp).c_str());
    for (const auto& [key, value] : entries_) out << key << '=' << value << '\n';
    // Brings out a late write error, such as a full disk, before the old file is replaced.
    out.flush();
    if (!out) {
      std::remove(tmp.c_str());
      throw plainException(("Cannot write " + tmp).c_str());
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    throw plainException(("Cannot replace " + path).c_str());
  }
}

bool KeyValueFile::has(const std::string& key) const {
  for (const auto& entry : entries_)
    if (entry.first == key) return true;
  return false;
}

std::string KeyValueFile::get(const std::string& key, const std::string& fallback) const {
  for (const auto& entry : entries_)
    if (entry.first == key) return entry.second;
  return fallback;
}

long long KeyValueFile::getInt(const std::string& key, long long fallback) const {
  std::string text = get(key);
  if (text.empty()) return fallback;
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(text.c_str(), &end, 10);
  // Rejects out-of-range numbers, text without digits and trailing characters: "12x" gives the
  // fallback.
  if (errno != 0 || end == text.c_str() || *end != '\0') return fallback;
  return value;
}

void KeyValueFile::set(const std::string& key, const std::string& value) {
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = value;
      return;
    }
  }
  entries_.emplace_back(key, value);
}

void KeyValueFile::remove(const std::string& key) {
  std::erase_if(entries_, [&](const auto& entry) { return entry.first == key; });
}

void KeyValueFile::removePrefix(const std::string& prefix) {
  // Matches only at position 0; an empty prefix removes every entry.
  std::erase_if(entries_, [&](const auto& entry) { return entry.first.rfind(prefix, 0) == 0; });
}

}  // namespace sim
