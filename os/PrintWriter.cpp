#include "os/PrintWriter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/Exception.h"
#include "core/Log.h"
#include "core/Util.h"

namespace {

constexpr const char* kPlace = "PrintWriter::write";

// 1 writable, 0 time-out, -1 failed (errno set); restarts after
// interruptions with the time that is left.
int waitWritable(int fd, std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    struct pollfd p = {fd, POLLOUT, 0};
    int n = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : (n > 0 ? 1 : 0);
  }
}

}  // namespace

PrintWriter::PrintWriter(int descriptor, std::chrono::milliseconds timeout)
    : fd_(-1), timeout_(timeout) {
  fd_ = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  if (fd_ < 0) {
    int error = errno;
    throw new Exception("PrintWriter::PrintWriter: dup %d %s", error,
                        util::errorText(error).c_str());
  }
}

PrintWriter::PrintWriter(PrintWriter&& other) noexcept
    : fd_(other.fd_), timeout_(other.timeout_), notSocket_(other.notSocket_) {
  other.fd_ = -1;
}

PrintWriter::PrintWriter(std::unique_ptr<PrintWriter> other) : PrintWriter(std::move(*other)) {
  other.reset();
}

PrintWriter::~PrintWriter() { close(); }

void PrintWriter::close() {
  if (fd_ < 0) return;
  ::close(fd_);  // not retried: the descriptor is gone even after EINTR
  fd_ = -1;
}

long long PrintWriter::write(const char* bytes, long long offset, long long count) {
  long long written = 0;
  if (fd_ < 0 || !bytes) return 0;
  while (count > 0) {
    int ready = waitWritable(fd_, timeout_);
    if (ready == 0) throw new Exception("timeout");
    if (ready < 0) {
      int error = errno;
      theLog.trace(kPlace, "select: errno = %d <%s>", error, util::errorText(error).c_str());
    }
    ssize_t n;
    for (;;) {
      size_t chunk = static_cast<size_t>(count);
      // send() with MSG_NOSIGNAL: a vanished peer gives EPIPE instead of a
      // signal. MSG_DONTWAIT: a blocking send of a large block would wait
      // until all of it is queued, past the time-out; without it the poll
      // above decides how long we wait. Descriptors that are no sockets
      // (the files the configuration writer writes) take write().
      if (!notSocket_) {
        n = ::send(fd_, bytes + offset, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == ENOTSOCK) {
          notSocket_ = true;
          continue;
        }
      } else {
        n = ::write(fd_, bytes + offset, chunk);
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;  // wait again
    if (n < 0) {
      int error = errno;
      theLog.trace(kPlace, "write: errno = %d <%s>", error, util::errorText(error).c_str());
      return written;
    }
    if (n == 0) return written;
    offset += n;
    count -= n;
    written += n;
  }
  return written;
}

long long PrintWriter::write(const char* text) {
  if (!text) return 0;
  return write(text, 0, static_cast<long long>(strlen(text)));
}

long long PrintWriter::write(std::string_view text) {
  return write(text.data(), 0, static_cast<long long>(text.size()));
}

long long PrintWriter::print(TmpString text) {
  std::unique_ptr<String> owned = String::adopt(text);
  return owned ? write(owned->view()) : 0;
}
