#include "web/FileCache.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "core/Exception.h"
#include "core/StringBuffer.h"
#include "core/Util.h"
#include "os/Io.h"
#include "web/MessageTable.h"

namespace {

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  timespec modified = {0, 0};
  timespec changed = {0, 0};  // also a chmod or chown, which may forbid reading
  bool operator==(const Identity& o) const {
    return device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
  }
};

struct Entry {
  Identity identity;
  std::shared_ptr<const std::string> text;
  std::shared_ptr<const MessageTable> table;  // parsed on first use
};

std::mutex mutex_;
std::unordered_map<std::string, Entry> entries;  // guarded by mutex_

// The identity of `path`, or a failure like the file reader's.
Identity identify(const std::string& path, const struct stat* known = nullptr) {
  struct stat info;
  if (known) {
    info = *known;
  } else if (::stat(path.c_str(), &info) != 0) {
    throw new Exception(STR + "Cannot open " + path);
  }
  if (!S_ISREG(info.st_mode)) throw new Exception(STR + "Cannot open " + path);
  return {info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

// The cached entry when it is still valid; otherwise reads the file and
// stores the new entry. `withTable` also parses (and keeps) the table. A
// file larger than `maxSize` is not read: the entry comes back empty.
Entry lookup(const std::string& path, bool withTable, long long maxSize = -1,
             const struct stat* known = nullptr) {
  Identity now = identify(path, known);
  if (maxSize >= 0 && now.size > maxSize) return {};
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = entries.find(path);
    if (it != entries.end() && it->second.identity == now && (!withTable || it->second.table))
      return it->second;
  }
  Entry fresh;
  fresh.identity = now;
  fresh.text = std::make_shared<const std::string>(os::readFile(path).view());
  if (withTable) fresh.table = std::make_shared<const MessageTable>(*fresh.text);
  // A file that changed while it was read is stored under the identity seen
  // before: the next lookup then differs and reads it again.
  if (now.size <= FileCache::kMaxFileSize) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (entries.size() >= FileCache::kMaxEntries && entries.find(path) == entries.end())
      entries.clear();
    entries[path] = fresh;
  }
  return fresh;
}

}  // namespace

std::shared_ptr<const std::string> FileCache::read(const std::string& path) {
  return lookup(path, false).text;
}

std::shared_ptr<const std::string> FileCache::readSmall(const std::string& path, long long maxSize,
                                                        const struct stat* known) {
  return lookup(path, false, std::min(maxSize, kMaxFileSize), known).text;
}

std::shared_ptr<const MessageTable> FileCache::messages(const std::string& path) {
  return lookup(path, true).table;
}

void FileCache::clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  entries.clear();
}
