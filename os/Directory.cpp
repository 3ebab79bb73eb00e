/*
 * Reads directory entries through a stream that behaves as an empty directory when it could not be
 * opened, and creates the parents of a path.
 */
#include "os/Directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

Directory::Directory(const std::string& path) : dir_(::opendir(path.c_str())) {}

Directory Directory::fromDescriptor(int fd) {
  DIR* dir = ::fdopendir(fd);
  // fdopendir takes the descriptor over only on success, so after a failure it still has to be
  // closed here.
  if (!dir && fd >= 0) ::close(fd);
  return Directory(dir);
}

Directory::~Directory() {
  if (dir_) ::closedir(dir_);
}

const struct dirent* Directory::next() { return dir_ ? ::readdir(dir_) : nullptr; }

bool Directory::nextName(std::string& name) {
  while (const struct dirent* entry = next()) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    name = entry->d_name;
    return true;
  }
  return false;
}

void Directory::makeParents(const std::string& path) {
  // Starting at index 1 passes over a leading slash: "/a/b/c" creates "/a" and then "/a/b".
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    ::mkdir(path.substr(0, at).c_str(), 0700);
}
