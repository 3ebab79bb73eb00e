/*
 * Decides whether a program can be trusted by walking its path from "/" and judging the
 * directories, the links and the final file by owner and mode. examine hands the path and the
 * accepted owners to a Walk, whose run method keeps a queue of components to visit and `current`,
 * the link-free directory reached so far. A link's target is put back into that queue, so it meets
 * the same checks. The first check that fails ends the walk with a Verdict naming the culprit.
 */
#include "os/TrustedProgram.h"

#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

namespace {

using Verdict = TrustedProgram::Verdict;

Verdict refused(const std::string& culprit, const std::string& problem) {
  Verdict v;
  v.culprit = culprit;
  v.problem = problem;
  return v;
}

std::string userName(uid_t uid) {
  struct passwd entry, *found = nullptr;
  char buffer[1024];
  // For an account without an entry the call can return 0 with `found` null, so both are tested;
  // the number then stands in for the name.
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
    return "user " + std::string(found->pw_name);
  return "user id " + std::to_string(uid);
}

// The components of `path`, empty ones dropped.
std::deque<std::string> components(const std::string& path) {
  std::deque<std::string> parts;
  size_t at = 0;
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at) parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

std::string join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string parentOf(const std::string& dir) {
  size_t slash = dir.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

// One walk over one path. It keeps a reference to the owners, so the list must outlive it; examine
// uses it within a single expression.
class Walk {
 public:
  explicit Walk(const std::vector<uid_t>& owners) : owners_(owners) {}

  Verdict run(const std::string& path) {
    if (path.empty()) return refused(path, "an empty path names no program");
    std::deque<std::string> todo = components(path);
    if (path[0] != '/') {
      char cwd[PATH_MAX];
      if (!getcwd(cwd, sizeof cwd))
        return refused(path, "the working directory cannot be examined");
      // The working directory is judged too: "tool" run from /opt/x becomes opt, x, tool.
      std::deque<std::string> base = components(cwd);
      todo.insert(todo.begin(), base.begin(), base.end());
    }
    std::string current = "/";
    struct stat st;
    if (lstat("/", &st) != 0) return refused("/", "/ cannot be examined");
    bool stickyCurrent = false;
    // A pass is an empty problem, not a true Verdict: judgeDirectory leaves `trusted` false, and
    // just the finished file sets it.
    if (Verdict v = judgeDirectory("/", st, stickyCurrent); !v.problem.empty()) return v;
    int links = 0;
    while (!todo.empty()) {
      std::string name = std::move(todo.front());
      todo.pop_front();
      if (name == ".") continue;
      if (name == "..") {
        // `current` has no links in it: its parent is the one already judged.
        current = parentOf(current);
        // `st` and stickyCurrent still describe the directory being left, so both are taken anew.
        if (lstat(current.c_str(), &st) != 0) return refused(current, current + " is gone");
        stickyCurrent = (st.st_mode & S_ISVTX) && writableByOthers(st);
        continue;
      }
      std::string next = join(current, name);
      if (lstat(next.c_str(), &st) != 0)
        return refused(next, next + (errno == ENOENT
                                         ? " does not exist"
                                         : " cannot be examined: " + std::string(strerror(errno))));
      bool last = todo.empty();
      if (S_ISLNK(st.st_mode)) {
        // Its directory may not be a sticky one that others write to: they
        // could add a link there, or replace theirs.
        if (stickyCurrent) return refused(current, current + " is writable by others");
        if (!trusted(st.st_uid))
          return refused(next, "the link " + next + " belongs to " + userName(st.st_uid));
        // Counted over the whole walk: 40 links are followed and the 41st is refused, which ends a
        // loop.
        if (++links > TrustedProgram::kMaxLinks)
          return refused(path, "too many symbolic links in " + path);
        // One byte more than the size lstat gave: a target of 4 characters gets 5, and a read that
        // fills all 5 may have been cut, so it is refused. Some links, as in /proc, report size 0
        // and get room for PATH_MAX.
        std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
        ssize_t n = readlink(next.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<size_t>(n) >= target.size())
          return refused(next, "the link " + next + " cannot be read");
        target.resize(static_cast<size_t>(n));
        std::deque<std::string> parts = components(target);
        // Target first, then the rest of the path. For a relative target, `current` and
        // stickyCurrent stay as they are, since it starts in the link's directory.
        todo.insert(todo.begin(), parts.begin(), parts.end());
        if (!target.empty() && target[0] == '/') {
          current = "/";
          lstat("/", &st);
          stickyCurrent = (st.st_mode & S_ISVTX) && writableByOthers(st);
        }
        continue;
      }
      // This is what makes passing through a sticky /tmp acceptable: the entry below it must have
      // a trusted owner.
      if (!trusted(st.st_uid)) return refused(next, next + " belongs to " + userName(st.st_uid));
      if (last) {
        // The file's own directory: no sticky exception.
        if (stickyCurrent) return refused(current, current + " is writable by others");
        if (!S_ISREG(st.st_mode)) return refused(next, next + " is not a regular file");
        if (Verdict v = judgeWrite(next, st); !v.problem.empty()) return v;
        Verdict ok;
        ok.trusted = true;
        return ok;
      }
      if (!S_ISDIR(st.st_mode)) return refused(next, next + " is not a directory");
      // Overwrites stickyCurrent for the next component, so it must come after the checks that use
      // the old value.
      if (Verdict v = judgeDirectory(next, st, stickyCurrent); !v.problem.empty()) return v;
      current = next;
    }
    // The path ended in a directory ("/usr/bin/" or "..").
    return refused(path, path + " is not a regular file");
  }

 private:
  bool trusted(uid_t uid) const {
    return std::find(owners_.begin(), owners_.end(), uid) != owners_.end();
  }
  static bool writableByOthers(const struct stat& st) {
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  }
  static Verdict judgeWrite(const std::string& path, const struct stat& st) {
    if (st.st_mode & S_IWOTH) return refused(path, path + " is writable by others");
    if (st.st_mode & S_IWGRP) return refused(path, path + " is writable by its group");
    return {};
  }
  // A directory writable by others passes only when root's and sticky;
  // `sticky` then tells the next step that entries in it need a trusted
  // owner and that it cannot hold the file itself.
  Verdict judgeDirectory(const std::string& path, const struct stat& st, bool& sticky) const {
    if (!trusted(st.st_uid)) return refused(path, path + " belongs to " + userName(st.st_uid));
    sticky = false;
    if (!writableByOthers(st)) return {};
    if ((st.st_mode & S_ISVTX) && st.st_uid == 0) {
      sticky = true;
      return {};
    }
    // Never a pass here: a write bit is known to be set, and judgeWrite picks the wording.
    return judgeWrite(path, st);
  }

  const std::vector<uid_t>& owners_;
};

}  // namespace

TrustedProgram::Verdict TrustedProgram::examine(const std::string& path) {
  return examine(path, trustedOwners());
}

TrustedProgram::Verdict TrustedProgram::examine(const std::string& path,
                                                const std::vector<uid_t>& owners) {
  return Walk(owners).run(path);
}

uid_t TrustedProgram::installationOwner() {
  struct stat st;
  return stat("/proc/self/exe", &st) == 0 ? st.st_uid : 0;
}

std::vector<uid_t> TrustedProgram::trustedOwners() {
  uid_t owner = installationOwner();
  if (owner == 0) return {0};
  return {0, owner};
}
