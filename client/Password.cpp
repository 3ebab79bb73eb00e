/*
 * Gets a password from a file, the environment or the terminal. forLogin() and newPassword() both
 * take a named file first and otherwise end at prompt(); only forLogin() tries LUMBRIN_PASSWORD in
 * between. An empty first line or an empty variable still counts as an answer, so a caller that
 * needs a non-empty password must test for it.
 */
#include "client/Password.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "client/ClientFailure.h"
#include "core/Util.h"
#include "os/Io.h"

std::string Password::firstLine(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw new ClientFailure(exitcode::kUsage,
                            "cannot read " + path + ": " + util::errorText(errno));
  std::string text;
  char chunk[256];
  ssize_t n;
  // Stops at the first newline or once 4096 bytes are held, so a long file is not read whole.
  // Without a newline the text read so far is the line.
  while (text.find('\n') == std::string::npos && text.size() < 4096 &&
         (n = os::readSome(fd, chunk, sizeof chunk)) > 0)
    text.append(chunk, n);
  close(fd);
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

bool Password::prompt(const std::string& question, std::string& answer) {
  int fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  termios saved;
  bool isTerminal = tcgetattr(fd, &saved) == 0;
  if (isTerminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also drops input typed before the echo went off, so it cannot become part of the
    // answer.
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  os::writeAll(fd, question.data(), question.size());
  answer.clear();
  char c;
  ssize_t n;
  while ((n = os::readSome(fd, &c, 1)) == 1) {
    if (c == '\n' || c == '\r') break;
    answer += c;
  }
  if (isTerminal) tcsetattr(fd, TCSAFLUSH, &saved);
  os::writeAll(fd, "\n", 1);
  close(fd);
  return isTerminal;
}

std::string Password::forLogin(const std::string& file, const std::string& user) {
  if (!file.empty()) return firstLine(file);
  if (const char* env = std::getenv("LUMBRIN_PASSWORD")) return env;
  std::string answer;
  if (prompt("Password for " + user + ": ", answer)) return answer;
  throw new ClientFailure(exitcode::kUsage, "no password for " + user +
                                                ": use --password-file FILE or LUMBRIN_PASSWORD");
}

std::string Password::newPassword(const std::string& file) {
  if (!file.empty()) return firstLine(file);
  std::string first, second;
  // The second question is asked only if the first found a terminal.
  if (!prompt("New password: ", first) || !prompt("Again: ", second))
    throw new ClientFailure(
        exitcode::kUsage, "no terminal to ask for the new password: use --new-password-file FILE");
  if (first != second)
    throw new ClientFailure(exitcode::kUsage, "the two passwords differ; nothing was changed");
  return first;
}
