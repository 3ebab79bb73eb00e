// Owns one open directory stream (DIR*) and closes it when destroyed; reads
// the names of its entries.
#pragma once

#include <dirent.h>

#include <string>
#include <utility>

class Directory {
 public:
  // Opens `path`; check with isOpen.
  explicit Directory(const std::string& path);
  // Takes over an open descriptor of a directory (fdopendir); the descriptor
  // is closed with the stream, or at once when it cannot be read as one.
  static Directory fromDescriptor(int fd);
  Directory(Directory&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
  Directory& operator=(Directory&&) = delete;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory();

  bool isOpen() const { return dir_ != nullptr; }
  // The next entry, "." and ".." included; nullptr at the end. Valid until
  // the next call.
  const struct dirent* next();
  // The next entry's name other than "." and ".."; false at the end.
  bool nextName(std::string& name);

  // Creates each leading component of `path` (not the last one) with mode
  // 0700; failures are ignored.
  static void makeParents(const std::string& path);

 private:
  explicit Directory(DIR* dir) : dir_(dir) {}
  DIR* dir_ = nullptr;
};
