/*
 * Resolves a path one component at a time, as the kernel would, but checks the owner of each link
 * before following it. The constructor records the root's owner and link-free path; reaches strips
 * the root's text from a name and hands the rest to reachesFrom, which keeps a link-free current
 * path and a queue of components still to visit.
 */
#include "os/TrustedLinks.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <deque>

namespace {

// Empty components vanish: "dir//file/" gives "dir" and "file".
std::deque<std::string> components(const std::string& path) {
  std::deque<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at) parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

}  // namespace

TrustedLinks::TrustedLinks(const std::string& root) : root_(withoutTrailingSlashes(root)) {
  struct stat st;
  char real[PATH_MAX];
  // stat follows links, so a root that is itself a link gets the owner of the directory it points
  // to.
  if (::stat(root_.c_str(), &st) == 0 && ::realpath(root_.c_str(), real)) {
    owner_ = st.st_uid;
    realRoot_ = real;
  }
}

bool TrustedLinks::reaches(const std::string& pathIn, std::string* real) const {
  if (realRoot_.empty()) return false;
  std::string path = withoutTrailingSlashes(pathIn);
  if (path == root_) {
    if (real) *real = realRoot_;
    return true;
  }
  // The added slash keeps "/exportx" from matching the root "/export".
  std::string prefix = root_ == "/" ? "/" : root_ + "/";
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  return reachesFrom(realRoot_, path.substr(prefix.size()), real);
}

bool TrustedLinks::reachesFrom(const std::string& directory, const std::string& relative,
                               std::string* real) const {
  std::string current = directory;
  std::deque<std::string> parts = components(relative);
  int linksLeft = kMaxLinks;
  while (!parts.empty()) {
    std::string part = std::move(parts.front());
    parts.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      // `current` never holds a link, so its text parent is the real one.
      current = parentOf(current);
      continue;
    }
    std::string next = current == "/" ? "/" + part : current + "/" + part;
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) return false;
    if (!S_ISLNK(st.st_mode)) {
      // Only a directory may have components after it, so "file/below" fails here.
      if (!parts.empty() && !S_ISDIR(st.st_mode)) return false;
      current = std::move(next);
      continue;
    }
    // The 40th link brings the counter to 0 and is still followed; the 41st makes it negative,
    // which also ends loops.
    if (!trusts(st) || --linksLeft < 0) return false;
    char target[PATH_MAX];
    ssize_t length = ::readlink(next.c_str(), target, sizeof target - 1);
    if (length <= 0) return false;
    std::string text(target, static_cast<size_t>(length));
    std::deque<std::string> more = components(text);
    // The target's components go before the rest: a link to "/a/b" with "c" pending leaves "a",
    // "b", "c". A relative target continues from the link's own directory, since current has not
    // moved.
    parts.insert(parts.begin(), more.begin(), more.end());
    if (text[0] == '/') current = "/";
  }
  if (real) *real = current;
  return true;
}
