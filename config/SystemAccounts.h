// Lookups of user and group ids in the system's own files ("/etc/passwd",
// "/etc/group"), read directly line by line: no other name service is asked,
// so the answer is the same inside and outside a chroot and never blocks on
// a network directory.
#pragma once

#include <string>

class SystemAccounts {
 public:
  static constexpr const char* kPasswdFile = "/etc/passwd";
  static constexpr const char* kGroupFile = "/etc/group";

  // Field 2 of the first line whose field 0 is `name`, by the integer rule.
  // Exception* `unknownPrefix` + name when no line matches or the file cannot
  // be opened; "invalid integer <...>" when the id field is no number.
  static int idOf(const std::string& file, const std::string& name, const char* unknownPrefix);
  // Field 0 of the first line whose field 2 is the decimal `id`; the decimal
  // id itself when no line matches.
  static std::string nameOf(const std::string& file, int id);
};
