/*
 * Builds a private copy of the job's input in a directory of the session, so the burn tools read
 * exactly the files that were judged when it was built. pinDirectory mirrors a whole data track
 * through mirror, and pinTrack handles a single track file; both hand each opened file to pin. pin
 * makes a hard link, a link to a descriptor kept open, or a real copy, in that order. Files are
 * judged and used through the same open descriptor, so a path changed in between has no effect.
 * The object must live until the tools have finished, because its destructor closes the held
 * descriptors and deletes the tree.
 */
#include "burn/LinkTree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "burn/LocalLink.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "os/Io.h"

namespace {

// Counts the descriptors held by all LinkTree objects of the process together. It is atomic so
// that jobs on several threads can share one budget.
std::atomic<int> descriptorsInUse{0};
// A negative value means that the limit of the process decides.
std::atomic<int> budgetForTests{-1};

// The names in the open directory `dir`, "." and ".." left out.
std::vector<std::string> namesIn(int dir) {
  std::vector<std::string> names;
  // Opening "." again gives a separate read position, and closedir closes this copy instead of the
  // caller's descriptor.
  int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return names;
  DIR* stream = ::fdopendir(copy);
  if (!stream) {
    ::close(copy);
    return names;
  }
  while (struct dirent* entry = ::readdir(stream))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  ::closedir(stream);
  return names;
}

// Deletes `name` in `parent` with everything below it, never following a
// link.
void removeAt(int parent, const char* name) {
  struct stat st;
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // If the directory was replaced by a link since the check above, O_NOFOLLOW makes the open
    // fail and nothing behind the link is deleted.
    FileDescriptor dir(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir)
      for (const std::string& entry : namesIn(dir.get())) removeAt(dir.get(), entry.c_str());
    ::unlinkat(parent, name, AT_REMOVEDIR);
    return;
  }
  ::unlinkat(parent, name, 0);
}

// "self" is the process that opens the path. A tool can read through such a link only if it
// inherited the descriptor under the same number.
std::string procPath(int fd) {
  char text[64];
  snprintf(text, sizeof text, "/proc/self/fd/%d", fd);
  return text;
}

bool sameObject(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Call this after the last change to a file or directory, as any later write or new entry moves
// the modification time again.
void keepTimes(int fd, const struct stat& st) {
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(fd, times);
}

// The log gets the reason; the exception carries only the general text.
[[noreturn]] void cannotMakeImage(const std::string& why) {
  LOG_PRINT(1, STR + "LinkTree: " + why);
  throw new Exception("can't make CD-image");
}

// "/s/track01" gives "track01", but "/s/track01/" gives "". pinDirectory therefore needs a path
// without a trailing slash: mkdirat fails on an empty name.
std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int LinkTree::descriptorBudget() {
  int forTests = budgetForTests.load();
  if (forTests >= 0) return forTests;
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 256;
  // A quarter of the soft limit, so 1024 allows 256 held files. The cap of 1048576 keeps the value
  // well inside an int.
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur / 4, 1 << 20));
}

void LinkTree::setDescriptorBudgetForTests(int budget) { budgetForTests = budget; }

bool LinkTree::takeDescriptor() {
  int budget = descriptorBudget();
  int used = descriptorsInUse.load();
  // A failed exchange loads the current count into `used`, so the budget is tested again before
  // the next try. Each success must be given back once: by pin when its link fails, otherwise by
  // the destructor.
  while (used < budget)
    if (descriptorsInUse.compare_exchange_weak(used, used + 1)) return true;
  return false;
}

LinkTree::LinkTree(const std::string& sessionDir, const std::vector<std::string>& exportDirs)
    : root_(sessionDir + "/" + kDirectoryName) {
  for (const std::string& dir : exportDirs) rules_.emplace_back(dir);
  FileDescriptor session(::open(sessionDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!session) cannotMakeImage("cannot open " + sessionDir);
  removeAt(session.get(), kDirectoryName);  // left by a server that stopped mid-job
  if (::mkdirat(session.get(), kDirectoryName, 0700) != 0)
    cannotMakeImage("cannot make " + root_ + ": " + std::strerror(errno));
  // From here on the tree is reached through this descriptor and no longer by its path. If the
  // constructor throws, no destructor runs; a directory left that way is removed by the next
  // LinkTree of the session.
  rootFd_.reset(
      ::openat(session.get(), kDirectoryName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!rootFd_) cannotMakeImage("cannot open " + root_);
}

LinkTree::~LinkTree() {
  // The links in the tree that point to these descriptors stop working here.
  for (int fd : held_) ::close(fd);
  descriptorsInUse -= static_cast<int>(held_.size());
  size_t slash = root_.rfind('/');
  FileDescriptor session(
      ::open(root_.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (session) removeAt(session.get(), kDirectoryName);
}

std::string LinkTree::pinDirectory(const std::string& trackDir) {
  std::string name = baseName(trackDir);
  FileDescriptor source(::open(trackDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (!source || ::fstat(source.get(), &st) != 0) cannotMakeImage("cannot open " + trackDir);
  // Fails when the name exists already, so two tracks with the same last path component cannot be
  // pinned in one tree.
  if (::mkdirat(rootFd_.get(), name.c_str(), 0700) != 0)
    cannotMakeImage("cannot make " + root_ + "/" + name + ": " + std::strerror(errno));
  FileDescriptor target(
      ::openat(rootFd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!target) cannotMakeImage("cannot open " + root_ + "/" + name);
  mirror(source.get(), target.get(), nullptr, ".");
  // `st` was read before the mirror was filled; the times are set afterwards because each new
  // entry changes them.
  keepTimes(target.get(), st);
  // The counts belong to the object and add up over several calls.
  theLog.printf3("LinkTree: %s: %ld hard links, %ld held open, %ld copied, %ld left out",
                 trackDir.c_str(), counts_.linked, counts_.held, counts_.copied, counts_.leftOut);
  return root_ + "/" + name;
}

std::string LinkTree::pinTrack(const std::string& track) {
  struct stat st;
  // A track the session stored lies in the server's own directory.
  if (::lstat(track.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return track;
  char text[PATH_MAX];
  ssize_t length = ::readlink(track.c_str(), text, sizeof text - 1);
  std::string linked = length > 0 ? std::string(text, static_cast<size_t>(length)) : "";
  FileDescriptor file;
  std::string name = linked;  // as the client gave it to linkTrack
  for (const TrustedLinks& rule : rules_) {
    std::string prefix = rule.root() == "/" ? "/" : rule.root() + "/";
    if (linked.compare(0, prefix.size(), prefix) != 0) continue;
    // The first matching directory decides the name for the message, even if a later rule is the
    // one that opens the file.
    if (name == linked) name = linked.substr(prefix.size());
    FileDescriptor path(rule.open(linked));
    file.reset(TrustedLinks::reopen(path.get()));
    if (file) break;
  }
  // fstat replaces the data of the link with that of the opened target, which pin needs for the
  // owner and the identity.
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    LOG_PRINT(3, STR + "LinkTree: track " + track + " -> " + linked + ": link not trusted");
    throw new Exception(STR + "Track " + name + " does not exist on the server");
  }
  std::string base = baseName(track);
  pin(std::move(file), st, rootFd_.get(), base);
  return root_ + "/" + base;
}

// `rule` receives the rule that admitted the link, or null for a local file. The caller judges
// everything below a linked directory by it.
FileDescriptor LinkTree::openSessionLink(int dir, const std::string& name,
                                         const TrustedLinks** rule) {
  char text[PATH_MAX];
  ssize_t length = ::readlinkat(dir, name.c_str(), text, sizeof text - 1);
  if (length <= 0) return FileDescriptor();
  std::string linked(text, static_cast<size_t>(length));
  for (const TrustedLinks& candidate : rules_) {
    FileDescriptor path(candidate.open(linked));
    if (!path) continue;
    *rule = &candidate;
    return FileDescriptor(TrustedLinks::reopen(path.get()));
  }
  // Not into an export directory: a file linked from the server machine
  // itself, whose rule must still hold for the file opened now. The files
  // of a project mostly share directories: the last one walked is kept (it
  // was judged when it was walked; what is opened in it is judged anew).
  *rule = nullptr;
  size_t slash = linked.rfind('/');
  if (slash == std::string::npos) return FileDescriptor();
  // "/a/b.wav" has the parent "/a", while "/b.wav" has "/" rather than an empty string.
  std::string parent = slash == 0 ? "/" : linked.substr(0, slash);
  if (!localDir_ || parent != localDirPath_) {
    localDir_.reset(LocalLink::openLinkableDirectory(parent));
    localDirPath_ = parent;
  }
  return FileDescriptor(LocalLink::openLinkableIn(localDir_.get(), linked.substr(slash + 1)));
}

// Works on open directories and names relative to them, so renaming a parent meanwhile does not
// lead it elsewhere. A null `rule` means the session's own tree.
void LinkTree::mirror(int source, int target, const TrustedLinks* rule, const std::string& shown) {
  struct stat self;
  if (::fstat(source, &self) != 0) return;
  auto key = std::make_pair(self.st_dev, self.st_ino);
  // The caller has already made the target directory, so a loop shows up in the mirror as an empty
  // directory.
  if (!onPath_.insert(key).second) return;  // a directory that contains itself
  for (const std::string& name : namesIn(source)) {
    std::string shownPath = shown + "/" + name;
    struct stat st;
    if (::fstatat(source, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    FileDescriptor entry;
    const TrustedLinks* entryRule = rule;
    if (S_ISLNK(st.st_mode)) {
      if (rule) {
        FileDescriptor path(rule->openFrom(source, name));
        entry.reset(TrustedLinks::reopen(path.get()));
      } else {
        entry = openSessionLink(source, name, &entryRule);
      }
    } else if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) {
      // O_NOFOLLOW: an entry that became a link since is judged no further.
      entry.reset(::openat(source, name.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                               (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0)));
    }
    // The type is taken again from what was really opened. Pipes, sockets and devices were never
    // opened and also end here as left out.
    if (!entry || ::fstat(entry.get(), &st) != 0 ||
        (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))) {
      LOG_PRINT(3, STR + "ImageMaker: " + shownPath + " left out: link not trusted");
      ++counts_.leftOut;
      continue;
    }
    if (S_ISREG(st.st_mode)) {
      pin(std::move(entry), st, target, name);
      continue;
    }
    if (::mkdirat(target, name.c_str(), 0700) != 0)
      cannotMakeImage("cannot make " + shownPath + ": " + std::strerror(errno));
    FileDescriptor made(
        ::openat(target, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made) cannotMakeImage("cannot open " + shownPath);
    mirror(entry.get(), made.get(), entryRule, shownPath);
    keepTimes(made.get(), st);
  }
  // Only directories on the current path count as a loop; the same one may appear again in another
  // branch.
  onPath_.erase(key);
}

void LinkTree::pin(FileDescriptor file, const struct stat& st, int target,
                   const std::string& name) {
  const std::string proc = procPath(file.get());
  // Only files of the server's own user are hard linked. Linking through the /proc path with
  // AT_SYMLINK_FOLLOW takes the open file itself, whatever its old name now means. The call fails
  // across file systems, and the next way is tried.
  if (st.st_uid == ::geteuid() &&
      ::linkat(AT_FDCWD, proc.c_str(), target, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    struct stat made;
    if (::fstatat(target, name.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0 && sameObject(made, st)) {
      ++counts_.linked;
      return;
    }
    ::unlinkat(target, name.c_str(), 0);
  }
  // The place in the budget is taken before the link is made and returned if that fails. After
  // release() the descriptor belongs to held_ and stays open until the destructor.
  if (takeDescriptor()) {
    if (::symlinkat(proc.c_str(), target, name.c_str()) == 0) {
      held_.push_back(file.release());
      ++counts_.held;
      return;
    }
    --descriptorsInUse;
  }
  copy(file.get(), st, target, name);
  ++counts_.copied;
}

void LinkTree::copy(int file, const struct stat& st, int target, const std::string& name) {
  // O_EXCL refuses a name that exists already. The copy starts private with 0600 and gets the
  // source's permission bits at the end, plus read for the owner: 0040 becomes 0440.
  FileDescriptor out(
      ::openat(target, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) cannotMakeImage("cannot make a copy of " + name + ": " + std::strerror(errno));
  bool plain = false;  // copy_file_range refused: read and write
  for (;;) {
    ssize_t n = -1;
    if (!plain) {
      // Null offsets make the call use and advance the positions of both files. If it is refused,
      // the read and write loop therefore continues where the data stopped. One call moves at most
      // 1 GiB, hence the loop.
      n = ::copy_file_range(file, nullptr, out.get(), nullptr, 1 << 30, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        plain = true;
        continue;
      }
    } else {
      char buffer[65536];
      ssize_t got = static_cast<ssize_t>(os::readSome(file, buffer, sizeof buffer));
      if (got <= 0) {
        n = got;
      } else {
        n = os::writeAll(out.get(), buffer, static_cast<size_t>(got)) ? got : -1;
      }
    }
    if (n == 0) break;
    if (n < 0) cannotMakeImage("cannot copy " + name + ": " + std::strerror(errno));
  }
  ::fchmod(out.get(), (st.st_mode & 0777) | 0400);
  keepTimes(out.get(), st);
  // The result of close is checked because some file systems report a failed write only then.
  if (!out.close()) cannotMakeImage("cannot copy " + name + ": " + std::strerror(errno));
}
