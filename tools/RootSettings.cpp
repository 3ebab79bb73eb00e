/*
 * Reads a key and value settings file, but only after ownership and mode of its directory and of
 * the opened file show that root alone controls it. A failed check ends the reading and returns
 * the reason in `problem`. The account read from the file later decides which user id
 * isServerUser() accepts besides root.
 */
#include "tools/RootSettings.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The server's line rule: key up to a blank or "=", then blanks and "="
// skipped, the value to the end of the line without trailing blanks.
void splitLine(const std::string& line, std::string& key, std::string& value) {
  // The caller reuses both strings, so they are emptied first; a comment line then matches no key.
  key.clear();
  value.clear();
  if (!line.empty() && line[0] == '#') return;
  size_t at = 0, n = line.size();
  while (at < n && isBlank(line[at])) ++at;
  size_t keyStart = at;
  while (at < n && !isBlank(line[at]) && line[at] != '=') ++at;
  key.assign(line, keyStart, at - keyStart);
  while (at < n && (isBlank(line[at]) || line[at] == '=')) ++at;
  // Blanks inside a value stay: "user = ab c " gives "user" and "ab c".
  size_t end = n;
  while (end > at && isBlank(line[end - 1])) --end;
  value.assign(line, at, end - at);
}

RootSettings untrusted(const std::string& problem) {
  RootSettings s;
  s.problem = problem;
  return s;
}

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

RootSettings RootSettings::read(const std::string& path) {
  struct stat dir;
  std::string parent = directoryOf(path);
  // lstat() does not follow a link, so a parent that is a symbolic link is refused.
  if (lstat(parent.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode))
    return untrusted(parent + " is no directory");
  if (dir.st_uid != 0) return untrusted(parent + " does not belong to root");
  // With the sticky bit set, other users cannot rename or remove root's file, so a directory of
  // mode 1777 passes.
  if ((dir.st_mode & (S_IWGRP | S_IWOTH)) && !(dir.st_mode & S_ISVTX))
    return untrusted(parent + " is writable by others");

  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return untrusted(path + " cannot be opened");
  // Checked on the descriptor, so the file examined is the one read.
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return untrusted(path + " is no regular file");
  }
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    close(fd);
    return untrusted(path + " does not belong to root alone");
  }
  // From here on the stream owns the descriptor, and fclose() closes it.
  FILE* file = fdopen(fd, "r");
  if (!file) {
    close(fd);
    return untrusted(path + " cannot be read");
  }
  RootSettings s;
  s.trusted = true;
  s.spoolDir = kDefaultSpoolDir;
  std::string line, key, value;
  // Runs once more at the end of the file while `line` holds text, so a last line without a
  // newline counts too.
  for (int c; (c = fgetc(file)) != EOF || !line.empty();) {
    if (c != EOF && c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    splitLine(line, key, value);
    line.clear();
    // A repeated key overrides the earlier value, and unknown keys are ignored.
    if (key == "user") s.user = value;
    if (key == "spoolDir") s.spoolDir = value;
    if (c == EOF) break;
  }
  fclose(file);
  while (s.spoolDir.size() > 1 && s.spoolDir.back() == '/') s.spoolDir.pop_back();
  return s;
}

bool RootSettings::isServerUser(uid_t uid) const {
  if (uid == 0) return true;
  if (!trusted || user.empty()) return false;
  struct passwd entry, *found = nullptr;
  char buffer[4096];
  // An unknown account and a failed lookup both refuse the user.
  if (getpwnam_r(user.c_str(), &entry, buffer, sizeof buffer, &found) != 0 || !found) return false;
  return found->pw_uid == uid;
}
