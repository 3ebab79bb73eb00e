/*
 * Turns paths from the command line into a checked list of what to send: files and directories for
 * a data disc, tracks for audio, or one disc image. The three builders examine the file system and
 * pass entries to add(), which guards against name clashes and keeps the totals. For data and
 * audio, unreadable or unsuitable paths are first collected by problem(); settle() then drops the
 * skippable ones if asked and reports the rest in a single failure, so it has to run after the
 * paths have been gone through. An image fails at once.
 */
#include "client/UploadPlan.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "client/ClientFailure.h"
#include "core/DiscImage.h"
#include "core/Util.h"
#include "os/FileDescriptor.h"
#include "os/Io.h"

namespace {
ClientFailure* localFailure(const std::string& text) {
  return new ClientFailure(exitcode::kLocalFile, text);
}

// stat() that follows links; on failure a reason for the problem list
// ("a dangling link to X" when the path is a link whose target is gone).
bool examine(const std::string& path, struct stat& st, std::string& reason) {
  if (stat(path.c_str(), &st) == 0) return true;
  // Saved now, because lstat and readlink may overwrite errno.
  int error = errno;
  struct stat own;
  if (lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
    // readlink adds no terminator, so one byte is held back for it; on failure n is -1 and the
    // target becomes an empty string.
    char target[PATH_MAX];
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    target[n > 0 ? n : 0] = '\0';
    reason = "a dangling link to " + std::string(target);
  } else {
    reason = util::errorText(error);
  }
  return false;
}

// Whether this user may read the file (opened and closed at once, without
// waiting on a FIFO or device). `name` is relative to the directory `dirFd`
// (AT_FDCWD: a path).
bool readable(int dirFd, const std::string& name, std::string& reason) {
  int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    reason = "cannot be read: " + util::errorText(errno);
    return false;
  }
  close(fd);
  return true;
}

// The names in a directory, sorted; false (with the reason) when it cannot
// be read.
bool readNames(const std::string& path, std::vector<std::string>& names, std::string& reason) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
  if (!dir) {
    reason = "the directory cannot be read: " + util::errorText(errno);
    return false;
  }
  while (dirent* d = readdir(dir.get())) {
    std::string n = d->d_name;
    // "." is the directory itself, so walk() would take it for a link loop.
    if (n != "." && n != "..") names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return true;
}

std::string absolute(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr)
    throw localFailure(path + ": " + util::errorText(errno));
  return resolved;
}

std::string baseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "Song.MP3" gives "mp3". A dot followed later by a slash belongs to a directory, so "v1.2/song"
// gives "".
std::string lowerSuffix(const std::string& path) {
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return "";
  std::string suffix = path.substr(dot + 1);
  for (char& c : suffix) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return suffix;
}

UploadEntry fileEntry(const std::string& name, const std::string& local, const struct stat& st) {
  UploadEntry e{UploadEntry::Kind::kFile,
                name,
                local,
                static_cast<mode_t>(st.st_mode & 07777),
                st.st_mtime,
                static_cast<long long>(st.st_size)};
  return e;
}
}  // namespace

// Tracks are exempt from the name test, since their name is only a type and two MP3 files both
// carry "mp3". For the rest, a/x.txt and b/x.txt given side by side both become "x.txt"; this
// clash throws at once and cannot be skipped.
void UploadPlan::add(UploadEntry entry) {
  if (entry.kind != UploadEntry::Kind::kTrack) {
    auto [at, added] = names_.emplace(entry.name, entry.localPath);
    if (!added)
      throw localFailure(at->second + " and " + entry.localPath + " both give \"" + entry.name +
                         "\" on the disc");
  }
  if (entry.kind != UploadEntry::Kind::kDirectory) {
    totalBytes_ += entry.size;
    ++fileCount_;
  }
  entries_.push_back(std::move(entry));
}

// Counts the UTF-16 units of a UTF-8 name from the lead bytes, without validating the bytes that
// follow: the two bytes C3 A9 make 1 unit, a four-byte character makes 2. A stray byte, or a
// sequence cut off at the end, counts 1 per byte, so the loop always moves on and stays inside the
// string.
size_t UploadPlan::utf16Length(const std::string& utf8) {
  size_t units = 0;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + length > utf8.size()) length = 1;
    units += length == 4 ? 2 : 1;  // beyond the BMP: a surrogate pair
    i += length;
  }
  return units;
}

std::vector<std::string> UploadPlan::longJolietNames() const {
  std::vector<std::string> names;
  for (const UploadEntry& e : entries_) {
    if (e.kind == UploadEntry::Kind::kTrack) continue;
    size_t slash = e.name.rfind('/');
    std::string last = slash == std::string::npos ? e.name : e.name.substr(slash + 1);
    if (utf16Length(last) > kJolietLength) names.push_back(e.name);
  }
  return names;
}

void UploadPlan::problem(const std::string& path, const std::string& reason, bool skippable) {
  problems_.emplace_back(path + ": " + reason, skippable);
}

// Returns only when no problem is left that stops the project; otherwise throws one failure
// listing them. Problems left out go to skipped_, and without the option even skippable ones stop
// the project.
void UploadPlan::settle(bool skipUnreadable) {
  std::vector<std::string> stopping;
  bool anySkippable = false;
  int others = 0;  // problems --skip-unreadable does not leave out
  for (const auto& [text, skippable] : problems_) {
    if (skippable && skipUnreadable) {
      skipped_.push_back(text);
      continue;
    }
    stopping.push_back(skippable ? text : text + " (take it out of the project)");
    anySkippable = anySkippable || skippable;
    if (!skippable) ++others;
  }
  if (stopping.empty()) return;
  // Rounded up, so a small rest still shows: 1025 bytes give (1025 + 1023) >> 10 = 2 KB.
  std::string size = totalBytes_ < 1024 ? std::to_string(totalBytes_) + " bytes"
                     : totalBytes_ < (1LL << 20)
                         ? std::to_string((totalBytes_ + 1023) >> 10) + " KB"
                         : std::to_string((totalBytes_ + (1 << 20) - 1) >> 20) + " MB";
  std::string text = "nothing was sent: the project holds " + std::to_string(fileCount_) +
                     (fileCount_ == 1 ? " readable file (" : " readable files (") + size +
                     ") and " + std::to_string(stopping.size()) +
                     (stopping.size() == 1 ? " problem:" : " problems:");
  for (const std::string& line : stopping) text += "\n  " + line;
  // The option is suggested only for what it mends: a FIFO or a device
  // stops it as well, and a user told to retry with it would learn that
  // only from the second refusal.
  if (anySkippable && others == 0)
    text += "\n--skip-unreadable burns the project without the unreadable files and links";
  else if (anySkippable)
    text += "\n--skip-unreadable would leave out the unreadable files and links, but not the " +
            std::string(others == 1 ? "problem" : "problems") + " marked \"take it out\"";
  throw localFailure(text);
}

// Adds what lies below localDir, with disc names under `prefix`. `open` holds device and inode of
// the directories from the start down to this one; it is shared through the recursion, so each
// push needs its pop.
void UploadPlan::walk(const std::string& localDir, const std::string& prefix,
                      std::vector<std::pair<dev_t, ino_t>>& open) {
  std::vector<std::string> names;
  std::string reason;
  if (!readNames(localDir, names, reason)) {
    problem(localDir, reason, true);
    return;
  }
  // The entries are looked at relative to their directory: a tree of many
  // small files costs no walk along the whole path for each.
  FileDescriptor dir(::open(localDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int dirFd = dir ? dir.get() : AT_FDCWD;
  for (const std::string& n : names) {
    std::string local = localDir + "/" + n;
    std::string name = prefix.empty() ? n : prefix + "/" + n;
    // The form of the path that goes with dirFd: the bare name if the directory could be opened,
    // the full path with AT_FDCWD if not.
    const std::string& here = dir ? n : local;
    struct stat st;
    // Follows links, as the image tool does; a failure is examined again
    // by its path for the reason.
    if (fstatat(dirFd, here.c_str(), &st, 0) != 0 && !examine(local, st, reason)) {
      problem(local, reason, true);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // Only ancestors are compared, so two links to the same directory side by side are both
      // followed. A link to an ancestor would lead round in circles, so it throws at once,
      // whatever skipUnreadable says.
      for (const auto& [dev, ino] : open) {
        if (dev == st.st_dev && ino == st.st_ino)
          throw localFailure(local + ": a link loop back to a parent directory");
      }
      std::vector<std::string> inside;
      // A trial reading whose names are thrown away: a directory that cannot be read is reported
      // here and gets no entry on the disc.
      if (!readNames(local, inside, reason)) {
        problem(local, reason, true);
        continue;
      }
      add({UploadEntry::Kind::kDirectory, name, local, static_cast<mode_t>(st.st_mode & 07777),
           st.st_mtime, 0});
      open.emplace_back(st.st_dev, st.st_ino);
      walk(local, name, open);
      open.pop_back();
    } else if (S_ISREG(st.st_mode)) {
      if (readable(dirFd, here, reason))
        add(fileEntry(name, local, st));
      else
        problem(local, reason, true);
    } else {
      problem(local, "not a regular file or directory", false);
    }
  }
}

// A directory's contents land at the root of the disc, without the directory's own name; a file
// lands there under its base name. A plain file photos/a.jpg is therefore "a.jpg" whether `photos`
// or the file itself is given.
UploadPlan UploadPlan::forData(const std::vector<std::string>& paths, bool skipUnreadable) {
  UploadPlan plan;
  std::string reason;
  for (const std::string& path : paths) {
    struct stat st;
    if (!examine(path, st, reason)) {
      plan.problem(path, reason, true);
      continue;
    }
    // From here on links are resolved, so a link to a file, given directly, lands under the name
    // of its target.
    std::string local = absolute(path);
    if (S_ISDIR(st.st_mode)) {
      std::vector<std::pair<dev_t, ino_t>> open{{st.st_dev, st.st_ino}};
      plan.walk(local, "", open);
    } else if (S_ISREG(st.st_mode)) {
      if (readable(AT_FDCWD, local, reason))
        plan.add(fileEntry(baseName(local), local, st));
      else
        plan.problem(path, reason, true);
    } else {
      plan.problem(path, "not a regular file or directory", false);
    }
  }
  // Comes before the test for an empty plan, so that unreadable paths are named instead of being
  // called empty directories.
  plan.settle(skipUnreadable);
  if (plan.entries_.empty()) throw localFailure("nothing to burn: the given directories are empty");
  return plan;
}

// Keeps the tracks in the order of `paths`. The first failing test decides the reason: a missing
// notes.txt is reported as not an audio track. The suffix alone decides the type, and it becomes
// the entry's name.
UploadPlan UploadPlan::forAudio(const std::vector<std::string>& paths, bool skipUnreadable) {
  UploadPlan plan;
  std::string reason;
  for (const std::string& path : paths) {
    std::string type = lowerSuffix(path);
    struct stat st;
    if (type != "wav" && type != "mp3" && type != "ogg")
      plan.problem(path, "not an audio track (.wav, .mp3 or .ogg)", false);
    else if (!examine(path, st, reason))
      plan.problem(path, reason, true);
    else if (!S_ISREG(st.st_mode))
      plan.problem(path, "not a regular file", false);
    else if (st.st_size == 0)
      plan.problem(path, "the file is empty", false);
    else if (!readable(AT_FDCWD, path, reason))
      plan.problem(path, reason, true);
    else
      plan.add({UploadEntry::Kind::kTrack, type, absolute(path),
                static_cast<mode_t>(st.st_mode & 07777), st.st_mtime,
                static_cast<long long>(st.st_size)});
  }
  plan.settle(skipUnreadable);
  if (plan.entries_.empty()) throw localFailure("nothing to burn: no track is left");
  return plan;
}

UploadPlan UploadPlan::forImage(const std::string& path) {
  UploadPlan plan;
  struct stat st;
  std::string reason;
  if (!examine(path, st, reason)) throw localFailure(path + ": " + reason);
  if (!S_ISREG(st.st_mode)) throw localFailure(path + ": not a regular file");
  if (st.st_size == 0) throw localFailure(path + ": the image is empty");
  if (!readable(AT_FDCWD, path, reason)) throw localFailure(path + ": " + reason);
  // Written byte for byte: anything but an image would waste the disc.
  FileDescriptor image(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string header(discimage::kHeaderBytes, '\0');
  size_t got = image ? os::readFull(image.get(), header.data(), header.size()) : 0;
  // Cut to what was read, so refusal() does not judge padding zeros; if the file could not be
  // opened it gets an empty header.
  header.resize(got);
  std::string notImage = discimage::refusal(header);
  if (!notImage.empty()) throw localFailure(path + " " + notImage + "; nothing was sent");
  // As a track, the image counts with its exact size in leastImageBytes(), not rounded to blocks.
  plan.add({UploadEntry::Kind::kTrack, "iso", absolute(path),
            static_cast<mode_t>(st.st_mode & 07777), st.st_mtime,
            static_cast<long long>(st.st_size)});
  return plan;
}
