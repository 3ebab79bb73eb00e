// Where a password comes from: a file (--password-file, first line), the
// environment (LUMBRIN_PASSWORD), or a prompt on the terminal with echo
// off. Never from the command line, where every user of the machine could
// read it in the process list.
#pragma once

#include <string>

class Password {
 public:
  // The login password. Throws ClientFailure (usage) when none of the
  // sources is there (no file, no variable, no terminal).
  static std::string forLogin(const std::string& file, const std::string& user);
  // A new password for `passwd`: from the file, or asked twice on the terminal.
  static std::string newPassword(const std::string& file);
  // The first line of a file, without its line end.
  static std::string firstLine(const std::string& path);
  // Asks on /dev/tty with echo off; false when there is no terminal.
  static bool prompt(const std::string& question, std::string& answer);
};
