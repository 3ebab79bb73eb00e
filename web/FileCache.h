// The process-wide cache of the web directory's small text files: the page
// templates, the includes ("head", "header", "footer", ...) and the parsed
// message tables. Building a page reads half a dozen of them; without the
// cache every request would open, read and (for the message tables) parse
// them again.
//
// Every lookup checks the file with one stat() against what was cached
// (device, inode, size, modification and change times in nanoseconds), so
// an edited, replaced or newly forbidden file is read afresh by the next
// request; nothing has to be told to reload. The connection front serves
// small static files from it too. Files above kMaxFileSize are read but not
// kept, and the whole cache is emptied when it would grow beyond kMaxEntries paths (a web
// directory has a few dozen files; the bound only stops a flood of distinct
// URIs from growing it).
//
// Locks: `mutex_` (inside the .cpp) guards the map; files are read and
// parsed outside it. The returned objects are immutable and shared, so a
// caller may keep them while another thread replaces the entry.
#pragma once

#include <memory>
#include <string>

class MessageTable;
struct stat;

class FileCache {
 public:
  static constexpr long long kMaxFileSize = 1 << 20;
  static constexpr size_t kMaxEntries = 512;

  // The whole file; throws Exception* "Cannot open " + path.
  static std::shared_ptr<const std::string> read(const std::string& path);
  // The same for a file of at most `maxSize` bytes (and kMaxFileSize);
  // null, without reading it, for a larger one. `known` is the path's stat()
  // when the caller has just taken it (it is not taken again).
  static std::shared_ptr<const std::string> readSmall(const std::string& path, long long maxSize,
                                                      const struct stat* known = nullptr);
  // The file as a parsed message table; throws as read().
  static std::shared_ptr<const MessageTable> messages(const std::string& path);
  // Forgets everything (tests).
  static void clear();
};
