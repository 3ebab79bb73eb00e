// The password of the configuration editor: the file "password" in the
// configuration directory, mode 0600, owned by the server's user.
#pragma once

#include <sys/types.h>

#include <string>

class EditorPassword {
 public:
  explicit EditorPassword(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }
  // The file's characters up to the first one below the blank; "" when there
  // is no password file. "" means no password is set: it must match nothing.
  std::string get() const;
  // Draws 8 letters A-Z from the secure random source and writes them when
  // no password (or an empty one) is set. Exception* "Config::ensurePassword:
  // no secure random source", or the writer's.
  void ensure(uid_t user, gid_t group) const;
  // The file, no line feed; Exception* "Cannot write password to " + path.
  void write(const std::string& password, uid_t user, gid_t group) const;

 private:
  std::string path_;
};
