#include "config/EditorPassword.h"

#include <fcntl.h>
#include <sys/random.h>

#include <cerrno>

#include "config/ConfigWriter.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "os/FileDescriptor.h"
#include "os/Io.h"

namespace {

// A bounded read of the secure random source: getrandom(2), or /dev/urandom
// on kernels without it.
bool secureRandomBytes(unsigned char* out, size_t count) {
  size_t got = 0;
  while (got < count) {
    ssize_t n = ::getrandom(out + got, count - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == count) return true;
  FileDescriptor fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  return fd && os::readFull(fd.get(), out, count) == count;
}

}  // namespace

std::string EditorPassword::get() const {
  std::string text;
  try {
    text = std::string(os::readFile(path_).view());
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    return std::string();
  }
  size_t end = 0;
  // Bytes compare unsigned, so letters beyond ASCII stay part of the password.
  while (end < text.size() && static_cast<unsigned char>(text[end]) >= ' ') ++end;
  return text.substr(0, end);
}

void EditorPassword::ensure(uid_t user, gid_t group) const {
  if (!get().empty()) return;
  // 26 * 9 = 234: bytes from 234 up are drawn again, so every letter is
  // equally likely.
  std::string password;
  while (password.size() < 8) {
    unsigned char bytes[16];
    if (!secureRandomBytes(bytes, sizeof bytes))
      throw new Exception("Config::ensurePassword: no secure random source");
    for (unsigned char b : bytes)
      if (b < 234 && password.size() < 8) password.push_back(static_cast<char>('A' + b % 26));
  }
  write(password, user, group);
  theLog.print(1, STR + "Config: a new editor password was written to " + path_);
}

void EditorPassword::write(const std::string& password, uid_t user, gid_t group) const {
  ConfigWriter::writePassword(path_, password, user, group);
}
