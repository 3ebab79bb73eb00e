#include "config/FileRights.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <utility>
#include <vector>

#include "os/Directory.h"

namespace {

// The entry names of a directory except "." and ".."; false when it cannot
// be read.
bool entries(const std::string& path, std::vector<std::string>& names) {
  Directory dir(path);
  if (!dir.isOpen()) return false;
  for (std::string name; dir.nextName(name);) names.push_back(name);
  return true;
}

bool hasRights(const struct stat& st, uid_t user, gid_t group) {
  if (st.st_uid == user) return (st.st_mode & (S_IRUSR | S_IWUSR)) == (S_IRUSR | S_IWUSR);
  if (st.st_gid == group) return (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
  return (st.st_mode & (S_IROTH | S_IWOTH)) == (S_IROTH | S_IWOTH);
}

using Visited = std::set<std::pair<dev_t, ino_t>>;

bool readWritableBelow(const std::string& path, uid_t user, gid_t group, int depth,
                       Visited& visited, bool top) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    // Gone between reading its directory and looking at it (a log being
    // rotated): nothing to judge. A dangling link still fails.
    struct stat link;
    return !top && lstat(path.c_str(), &link) != 0 && errno == ENOENT;
  }
  if (!hasRights(st, user, group)) return false;
  if (!S_ISDIR(st.st_mode) || depth <= 0) return true;
  if (!visited.insert({st.st_dev, st.st_ino}).second) return true;
  std::vector<std::string> names;
  if (!entries(path, names)) return false;
  for (const std::string& name : names)
    if (!readWritableBelow(path + "/" + name, user, group, depth - 1, visited, false)) return false;
  return true;
}

bool ownedBelow(const std::string& path, uid_t user, bool top) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return !top && errno == ENOENT;
  if (st.st_uid != user) return false;
  if (!S_ISDIR(st.st_mode)) return true;
  std::vector<std::string> names;
  if (!entries(path, names)) return false;
  for (const std::string& name : names)
    if (!ownedBelow(path + "/" + name, user, false)) return false;
  return true;
}

}  // namespace

bool FileRights::readWritable(const std::string& path, uid_t user, gid_t group, int depth) {
  Visited visited;
  return readWritableBelow(path, user, group, depth, visited, true);
}

bool FileRights::ownedBy(const std::string& path, uid_t user) {
  return ownedBelow(path, user, true);
}

std::string FileRights::withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}
