/*
 * Wraps reading, writing and polling of descriptors so that a signal in mid-call leads to a repeat
 * instead of an error. Sequential reads share readSome, transfers at an offset share transferAt,
 * and both waits share waitFor. sendAll joins waiting and writing for output that must keep to
 * time limits. Nothing is remembered here between calls; results tell the caller how far a
 * transfer got or whether it completed.
 */
#include "os/Io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/Exception.h"
#include "os/FileDescriptor.h"

namespace os {

namespace {

// Returns 1 when poll reports an event, 0 on time-out and -1 on failure. A hang-up or error on the
// descriptor also gives 1, so the caller's next read or write meets it.
int waitFor(int fd, short events, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  // Fixed once, so that repeated signals cannot stretch the wait.
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    struct pollfd p = {fd, events, 0};
    // A time already used up becomes 0, which still looks at the descriptor once without blocking.
    int n = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : (n > 0 ? 1 : 0);
  }
}

// pread or pwrite until `count` bytes went at `offset`; false when the end
// of the file or an error comes first.
template <class Bytes, class Call>
bool transferAt(int fd, Bytes* bytes, size_t count, off_t offset, Call call) {
  while (count > 0) {
    ssize_t n = call(fd, bytes, count, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<size_t>(n);
    // After 4 of 10 bytes at offset 100, the next call asks for 6 at 104. The descriptor's own
    // file position is not moved.
    offset += n;
  }
  return true;
}

}  // namespace

// One read, which may bring fewer bytes than asked; 0 is the end and -1 an error with errno set.
ssize_t readSome(int fd, void* bytes, size_t count) {
  for (;;) {
    ssize_t n = ::read(fd, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// Repeats short reads, as pipes and sockets give them. A result below count means the end or an
// error, without telling which.
size_t readFull(int fd, void* bytes, size_t count) {
  char* at = static_cast<char*>(bytes);
  size_t got = 0;
  while (got < count) {
    ssize_t n = readSome(fd, at + got, count - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

bool readAll(int fd, std::string& out) {
  char chunk[8192];
  for (;;) {
    ssize_t n = readSome(fd, chunk, sizeof chunk);
    // What was appended before the error stays in out.
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(chunk, static_cast<size_t>(n));
  }
}

ssize_t writeSome(int fd, const void* bytes, size_t count) {
  for (;;) {
    ssize_t n = ::write(fd, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool writeAll(int fd, const void* bytes, size_t count) {
  const char* p = static_cast<const char*>(bytes);
  while (count > 0) {
    ssize_t n = ::write(fd, p, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool readAllAt(int fd, void* bytes, size_t count, off_t offset) {
  return transferAt(fd, static_cast<char*>(bytes), count, offset, ::pread);
}

bool writeAllAt(int fd, const void* bytes, size_t count, off_t offset) {
  return transferAt(fd, static_cast<const char*>(bytes), count, offset, ::pwrite);
}

// Reads and discards instead of seeking, so it also works on pipes and sockets. Skipping 20000
// bytes takes at least two reads, of at most 16384 and then the rest.
long long skipBytes(int fd, long long count) {
  char chunk[16384];
  long long skipped = 0;
  while (skipped < count) {
    size_t want = static_cast<size_t>(std::min<long long>(count - skipped, sizeof chunk));
    ssize_t n = readSome(fd, chunk, want);
    if (n <= 0) break;
    skipped += n;
  }
  return skipped;
}

int waitReadable(int fd, std::chrono::milliseconds timeout) { return waitFor(fd, POLLIN, timeout); }

int waitWritable(int fd, std::chrono::milliseconds timeout) {
  return waitFor(fd, POLLOUT, timeout);
}

// timeout limits each single wait, while deadline limits the whole call; time_point::max() means
// no deadline. notSocket may be null; otherwise it carries the finding that fd is no socket to the
// caller's next call.
Sent sendAll(int fd, const char* bytes, size_t count, std::chrono::milliseconds timeout,
             bool* notSocket, std::chrono::steady_clock::time_point deadline) {
  Sent sent;
  bool plain = notSocket && *notSocket;
  while (count > 0) {
    std::chrono::milliseconds wait = timeout;
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      // Rounded up, so that 0.4 ms left counts as 1 ms and not as time run out.
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        sent.timedOut = true;
        break;
      }
      wait = std::min(wait, left);
    }
    // A failed wait is not final: the send below reports the real error.
    if (waitWritable(fd, wait) == 0) {
      sent.timedOut = true;
      break;
    }
    ssize_t n;
    for (;;) {
      if (!plain) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE, and MSG_DONTWAIT
        // keeps a full buffer from blocking beyond the time limits.
        n = ::send(fd, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == ENOTSOCK) {
          plain = true;
          if (notSocket) *notSocket = true;
          // Nothing was sent yet, so the same bytes go out again through write.
          continue;
        }
      } else {
        n = ::write(fd, bytes, count);
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    // Back to the top, where the deadline is checked again but timeout starts anew.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;  // wait again
    if (n < 0) {
      sent.error = errno;
      break;
    }
    if (n == 0) break;
    bytes += n;
    count -= static_cast<size_t>(n);
    sent.bytes += n;
  }
  return sent;
}

StringBuffer readFile(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Throws a pointer, so a handler has to catch Exception*.
  if (!fd) throw new Exception(STR + "Cannot open " + path);
  struct stat info;
  // The reported size only goes to the buffer's constructor. The loop reads to the end regardless,
  // so files that report 0, such as those under /proc, still deliver their contents.
  int size = (fstat(fd.get(), &info) == 0 && info.st_size > 0) ? static_cast<int>(info.st_size) : 0;
  StringBuffer buffer(size);
  char chunk[4094];
  for (;;) {
    ssize_t n = readSome(fd.get(), chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<int>(n));
  }
  return buffer;
}

void setCloseOnExec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  // Adds to the flags just read, so others stay set; when they cannot be read, nothing is changed.
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace os
