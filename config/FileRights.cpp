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

// Both walks keep their own list of paths to look at instead of recursing,
// so a deep tree costs heap, not the stack of the thread that reloads.
struct Pending {
  std::string path;
  int depth;
};

}  // namespace

bool FileRights::readWritable(const std::string& path, uid_t user, gid_t group, int depth) {
  std::set<std::pair<dev_t, ino_t>> visited;
  std::vector<Pending> pending = {{path, depth}};
  bool top = true;
  while (!pending.empty()) {
    Pending next = std::move(pending.back());
    pending.pop_back();
    struct stat st;
    if (stat(next.path.c_str(), &st) != 0) {
      // Gone between reading its directory and looking at it (a log being
      // rotated): nothing to judge. A dangling link still fails.
      struct stat link;
      if (top || lstat(next.path.c_str(), &link) == 0 || errno != ENOENT) return false;
      continue;
    }
    top = false;
    if (!hasRights(st, user, group)) return false;
    if (!S_ISDIR(st.st_mode) || next.depth <= 0) continue;
    // Each directory once: a link back up the tree ends there.
    if (!visited.insert({st.st_dev, st.st_ino}).second) continue;
    std::vector<std::string> names;
    if (!entries(next.path, names)) return false;
    for (const std::string& name : names)
      pending.push_back({next.path + "/" + name, next.depth - 1});
  }
  return true;
}

bool FileRights::ownedBy(const std::string& path, uid_t user) {
  std::vector<Pending> pending = {{path, 0}};
  bool top = true;
  while (!pending.empty()) {
    Pending next = std::move(pending.back());
    pending.pop_back();
    struct stat st;
    if (lstat(next.path.c_str(), &st) != 0) {
      if (top || errno != ENOENT) return false;
      continue;
    }
    top = false;
    if (st.st_uid != user) return false;
    if (!S_ISDIR(st.st_mode)) continue;
    std::vector<std::string> names;
    if (!entries(next.path, names)) return false;
    for (const std::string& name : names) pending.push_back({next.path + "/" + name, 0});
  }
  return true;
}

std::string FileRights::withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}
