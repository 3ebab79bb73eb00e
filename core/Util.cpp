#include "core/Util.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/Exception.h"

namespace util {

String zeroPadded(long long number, int width) {
  std::string digits = std::to_string(number < 0 ? -number : number);
  std::string text = number < 0 ? "-" : "";
  if (static_cast<int>(digits.size() + text.size()) < width)
    text.append(width - digits.size() - text.size(), '0');
  return String(text + digits);
}

StringBuffer readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw new Exception(STR + "Cannot open " + path);
  struct stat info;
  int size = (fstat(fd, &info) == 0 && info.st_size > 0) ? static_cast<int>(info.st_size) : 0;
  StringBuffer buffer(size);
  char chunk[4094];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<int>(n));
  }
  ::close(fd);
  return buffer;
}

long long skipBytes(int fd, long long count) {
  char chunk[16384];
  long long skipped = 0;
  while (skipped < count) {
    size_t want = static_cast<size_t>(std::min<long long>(count - skipped, sizeof chunk));
    ssize_t n = ::read(fd, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    skipped += n;
  }
  return skipped;
}

void makeDirectories(const std::string& path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    ::mkdir(path.substr(0, at).c_str(), 0700);
}

int waitReadable(int fd, int timeoutSeconds) {
  return waitReadable(fd, std::chrono::seconds(timeoutSeconds));
}

int waitReadable(int fd, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    struct pollfd p = {fd, POLLIN, 0};
    int n = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : (n > 0 ? 1 : 0);
  }
}

std::string colonsToUnderscores(std::string text) {
  for (char& c : text)
    if (c == ':') c = '_';
  return text;
}

std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string errorText(int errnum) {
  char buffer[256];
  return strerror_r(errnum, buffer, sizeof buffer);
}

void setCloseOnExec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

bool writeAll(int fd, const void* data, size_t count) {
  const char* p = static_cast<const char*>(data);
  while (count > 0) {
    ssize_t n = ::write(fd, p, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace util
