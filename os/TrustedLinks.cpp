/*
 * Resolves a path below a guarded root one component at a time and gives up at a link whose owner
 * the rule does not accept. Two walks do this: reachesFrom keeps the place reached as link-free
 * text, openFrom as a descriptor, and both push a link's target back into the queue of components.
 * reaches and open first compare the path with root_ as text, then start the matching walk from
 * realRoot_. A descriptor from open only names its object; reopen gives one that can be read.
 */
#include "os/TrustedLinks.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <deque>

#include "os/FileDescriptor.h"

namespace {

// Empty parts are dropped, so "dir//file/" gives dir and file. A leading slash is lost too, so the
// walks look at a link target's first character themselves.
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
  // Both calls follow links, so the owner is that of the directory behind root_, not of a link to
  // it. If either fails, realRoot_ stays empty and reaches and open refuse everything.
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
  // The slash at the end keeps a sibling out: with root "/export", "/exportx/dir" does not start
  // with "/export/".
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
      // Nothing can follow a non-directory. This also stops "file/..", which text alone would turn
      // into the file's own directory.
      if (!parts.empty() && !S_ISDIR(st.st_mode)) return false;
      current = std::move(next);
      continue;
    }
    // Forty links may be followed and the 41st fails, so a link to itself ends the walk.
    if (!trusts(st) || --linksLeft < 0) return false;
    char target[PATH_MAX];
    ssize_t length = ::readlink(next.c_str(), target, sizeof target - 1);
    if (length <= 0) return false;
    std::string text(target, static_cast<size_t>(length));
    std::deque<std::string> more = components(text);
    // The target goes in front of what is left: with "b" still to walk, a link to "x/y" leaves x,
    // y, b. A relative target starts in `current`, the link's directory.
    parts.insert(parts.begin(), more.begin(), more.end());
    if (text[0] == '/') current = "/";
  }
  if (real) *real = current;
  return true;
}

int TrustedLinks::open(const std::string& pathIn) const {
  if (realRoot_.empty()) return -1;
  std::string path = withoutTrailingSlashes(pathIn);
  std::string prefix = root_ == "/" ? "/" : root_ + "/";
  if (path != root_ && path.compare(0, prefix.size(), prefix) != 0) return -1;
  // The root itself is the administrator's: taken as it is, links and all.
  FileDescriptor root(::open(realRoot_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return -1;
  if (path == root_) return root.release();
  return openFrom(root.get(), path.substr(prefix.size()));
}

int TrustedLinks::openFrom(int dirFd, const std::string& relative) const {
  // A copy, so the caller keeps dirFd; numbers below 3 are left to the standard streams.
  FileDescriptor current(::fcntl(dirFd, F_DUPFD_CLOEXEC, 3));
  if (!current) return -1;
  std::deque<std::string> parts = components(relative);
  int linksLeft = kMaxLinks;
  struct stat st;
  if (::fstat(current.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
  while (!parts.empty()) {
    std::string part = std::move(parts.front());
    parts.pop_front();
    if (part == ".") continue;
    // ".." of a directory descriptor is its real parent, as `reachesFrom`
    // takes the text parent of a path without links.
    FileDescriptor next(::openat(current.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    // O_PATH with O_NOFOLLOW opens a link itself instead of failing, so fstat sees the link's
    // owner.
    if (!next || ::fstat(next.get(), &st) != 0) return -1;
    if (!S_ISLNK(st.st_mode)) {
      if (!parts.empty() && !S_ISDIR(st.st_mode)) return -1;
      current = std::move(next);
      continue;
    }
    // The link judged is the link read: both through its own descriptor.
    if (!trusts(st) || --linksLeft < 0) return -1;
    char target[PATH_MAX];
    ssize_t length = ::readlinkat(next.get(), "", target, sizeof target - 1);
    if (length <= 0) return -1;
    std::string text(target, static_cast<size_t>(length));
    std::deque<std::string> more = components(text);
    parts.insert(parts.begin(), more.begin(), more.end());
    if (text[0] == '/') {
      current = FileDescriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!current) return -1;
    }
  }
  return current.release();
}

int TrustedLinks::reopen(int pathFd) {
  struct stat st;
  if (pathFd < 0 || ::fstat(pathFd, &st) != 0) return -1;
  // Tested before the real open, since opening a device can have effects of its own.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return -1;
  // Through /proc the descriptor's own object is opened, not a path; the
  // rights are checked again as for any open.
  char name[64];
  snprintf(name, sizeof name, "/proc/self/fd/%d", pathFd);
  int fd =
      ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0));
  struct stat opened;
  if (fd >= 0 &&
      (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)) {
    ::close(fd);
    return -1;
  }
  return fd;
}
