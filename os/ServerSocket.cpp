/*
 * Opens a listening IPv4 socket and turns waiting connections into owned objects or plain
 * descriptors. The constructor creates, binds and listens, retrying the bind while the port is
 * busy. After that, accept serves a blocking caller and acceptReady serves event loops, once
 * setNonBlocking has been called. Both pass a failed accept4 to classify, which decides whether to
 * try again at once, to pause or to throw.
 */
#include "os/ServerSocket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/Exception.h"
#include "core/Log.h"
#include "core/Timeouts.h"
#include "core/Util.h"

ServerSocket::ServerSocket(int port) : ServerSocket(port, kBindAttempts, kBindPause) {}

ServerSocket::ServerSocket(int port, int bindAttempts, std::chrono::milliseconds bindPause)
    : port_(port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw new Exception("socket() failed");

  int on = 1;
  // Lets the bind succeed while old connections of the port are still in TIME_WAIT. A failure is
  // only logged, since the bind may work without it.
  if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0) {
    theLog.print(1, "SO_REUSEADDR activated");
  } else {
    // Saved first, because building and printing the message may change errno.
    int error = errno;
    LOG_PRINT(1, STR + "set SO_REUSEADDR: errno = " + error + " <" + util::errorText(error) + ">");
  }

  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  // Keeps the low 16 bits: 65616 becomes port 80.
  address.sin_port = htons(static_cast<uint16_t>(port & 0xffff));
  bool bound = false;
  int error = 0;
  for (int attempt = 1; attempt <= bindAttempts; ++attempt) {
    if (::bind(fd_, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0) {
      bound = true;
      break;
    }
    error = errno;
    // One line, so that a start-up that waits for a busy port explains itself.
    if (attempt == 1)
      LOG_PRINT(1, STR + "ServerSocket: bind to port " + port + " failed: errno = " + error + " <" +
                       util::errorText(error) + ">, retrying");
    // No pause follows the last attempt, so 3 attempts have 2 pauses and the default 600 wait
    // about ten minutes in all.
    if (attempt < bindAttempts) std::this_thread::sleep_for(bindPause);
  }
  // listen is tried only after a successful bind. The socket is closed by hand because the
  // destructor does not run for an object whose constructor throws.
  if (!bound || ::listen(fd_, kBacklog) != 0) {
    ::close(fd_);
    fd_ = -1;
    if (!bound)
      throw new Exception("cannot bind socket to port %d: %s", port,
                          util::errorText(error).c_str());
    throw new Exception("listen() failed");
  }
}

ServerSocket::~ServerSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// Asks the kernel, so it gives the real port even when 0 was requested; -1 when the query fails.
int ServerSocket::localPort() const {
  struct sockaddr_in address = {};
  socklen_t length = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<struct sockaddr*>(&address), &length) != 0) return -1;
  return ntohs(address.sin_port);
}

namespace {

// Skip tries again at once, Short calls for a pause first, and Fatal ends in an exception.
enum class AcceptError { Skip, Short, Fatal };

// What a failed accept4 means for the listener.
AcceptError classify(int error) {
  switch (error) {
    case EINTR:
    // The connection went away before we took it, or a network error of
    // that one connection is pending (accept(2) passes these on): the
    // next connection is unaffected.
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return AcceptError::Skip;
    // Short of descriptors or memory: connections end and free them, so
    // wait a moment instead of ending the daemon.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      LOG_PRINT(1, STR + "ServerSocket::accept: errno = " + error + " <" + util::errorText(error) +
                       ">, retrying");
      return AcceptError::Short;
    // EAGAIN lands here too, so a caller on a non-blocking socket must test for it before
    // classify.
    default:
      return AcceptError::Fatal;
  }
}

}  // namespace

std::unique_ptr<Socket> ServerSocket::accept() {
  for (;;) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      // The drain times are read anew for each connection.
      const Timeouts& t = Timeouts::get();
      return std::make_unique<Socket>(fd, t.drainSilence, t.drainTotal);
    }
    switch (classify(errno)) {
      case AcceptError::Skip:
        continue;
      case AcceptError::Short:
        // The waiting connection stays queued, so without this pause the loop would spin and log
        // the same error continuously.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      case AcceptError::Fatal:
        throw new Exception("accept() failed on port %d", port_);
    }
  }
}

void ServerSocket::setNonBlocking() {
  // The present flags are read first so that only O_NONBLOCK is added.
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0)
    throw new Exception("accept() failed on port %d", port_);
}

int ServerSocket::acceptReady(struct sockaddr_in& peer) {
  for (;;) {
    // accept4 overwrites the length, so it is set again for each try.
    socklen_t length = sizeof peer;
    int fd = ::accept4(fd_, reinterpret_cast<struct sockaddr*>(&peer), &length,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return fd;
    int error = errno;
    // An empty queue is the normal end of a round of accepts, not an error.
    if (error == EAGAIN || error == EWOULDBLOCK) return kNone;
    switch (classify(error)) {
      case AcceptError::Skip:
        continue;
      case AcceptError::Short:
        // Returns instead of sleeping, which would hold up the other connections of the event
        // loop.
        return kShort;
      case AcceptError::Fatal:
        throw new Exception("accept() failed on port %d", port_);
    }
  }
}
