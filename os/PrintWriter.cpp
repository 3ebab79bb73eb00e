/*
 * Sends text through os::sendAll on a private duplicate of a descriptor. The other write and print
 * forms end in the ranged write, which turns the outcome of a send into an exception, a trace line
 * or a byte count. An fd_ of -1 marks a closed or moved-from writer.
 */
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
#include "os/Io.h"

namespace {

constexpr const char* kPlace = "PrintWriter::write";

}  // namespace

PrintWriter::PrintWriter(int descriptor, std::chrono::milliseconds timeout)
    : fd_(-1), timeout_(timeout) {
  fd_ = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  if (fd_ < 0) {
    // Copied first, because building the exception may change errno.
    int error = errno;
    throw new Exception("PrintWriter::PrintWriter: dup %d %s", error,
                        util::errorText(error).c_str());
  }
}

PrintWriter::PrintWriter(PrintWriter&& other) noexcept
    : fd_(other.fd_),
      timeout_(other.timeout_),
      deadline_(other.deadline_),
      notSocket_(other.notSocket_) {
  // Otherwise both destructors would close the same descriptor number.
  other.fd_ = -1;
}

// The delegated move leaves *other at -1, so destroying it closes nothing.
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
  if (fd_ < 0 || !bytes || count <= 0) return 0;
  // Descriptors that are no sockets (the files the configuration writer
  // writes) take write(); notSocket_ remembers that.
  os::Sent sent = os::sendAll(fd_, bytes + offset, static_cast<size_t>(count), timeout_,
                              &notSocket_, deadline_);
  // The count in sent.bytes is lost here, so a caller cannot tell how much went out before the
  // time-out.
  if (sent.timedOut) throw new Exception("timeout");
  if (sent.error != 0)
    theLog.trace(kPlace, "write: errno = %d <%s>", sent.error, util::errorText(sent.error).c_str());
  return sent.bytes;
}

long long PrintWriter::write(const char* text) {
  if (!text) return 0;
  return write(text, 0, static_cast<long long>(strlen(text)));
}

long long PrintWriter::write(std::string_view text) {
  return write(text.data(), 0, static_cast<long long>(text.size()));
}

long long PrintWriter::print(TmpString text) {
  // Owned before writing, so the text is released even when write throws.
  std::unique_ptr<String> owned = String::adopt(text);
  return owned ? write(owned->view()) : 0;
}
