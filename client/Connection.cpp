/*
 * Opens an IPv4 connection with a bounded wait, works out whether the server is on this machine,
 * then carries lines and raw bytes. Sending loops until the whole block is handed to the system.
 * Reading goes through buffer_ and start_, which readLine and hasLine share: complete lines are
 * served from there first, and the socket is polled only when none is left. Broken connections are
 * thrown as ClientFailure pointers, while time-outs and Ctrl-C during a read are return values.
 */
#include "client/Connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "client/ClientFailure.h"
#include "client/Interrupt.h"
#include "core/Util.h"

namespace {
ClientFailure* connectionFailure(const std::string& text) {
  return new ClientFailure(exitcode::kConnection, text);
}

bool sameHostName(const std::string& host) {
  if (strcasecmp(host.c_str(), "localhost") == 0) return true;
  // Zeroed and filled to one byte less than its size, so the name is terminated even if it was
  // cut.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return false;
  if (strcasecmp(host.c_str(), name) == 0) return true;
  // "pc7" and "pc7.example.org" name the same machine.
  std::string own = name;
  size_t dot = host.find('.');
  return dot != std::string::npos && strcasecmp(host.substr(0, dot).c_str(), own.c_str()) == 0;
}
}  // namespace

Connection::Connection(const ServerAddress& address, int connectTimeoutSeconds)
    : address_(address) {
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(address.host.c_str(), std::to_string(address.port).c_str(), &hints, &found);
  if (rc != 0 || found == nullptr)
    throw connectionFailure("cannot find the server " + address.host + ": " + gai_strerror(rc));
  // Just the first address found is tried. It is copied because freeaddrinfo releases the list it
  // points into.
  sockaddr_in peer;
  std::memcpy(&peer, found->ai_addr, sizeof peer);
  freeaddrinfo(found);

  // Non-blocking for the time of the connect, so that the wait can be bounded by poll instead of
  // the system's own limit.
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) throw connectionFailure("socket: " + util::errorText(errno));
  rc = connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p = {fd_, POLLOUT, 0};
    int ready;
    do {
      ready = poll(&p, 1, connectTimeoutSeconds * 1000);
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof error;
    if (ready == 0) {
      // poll also reports the socket writable when connecting failed; SO_ERROR holds the actual
      // outcome.
      error = ETIMEDOUT;
    } else if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      error = errno;
    }
    // Puts the delayed result into rc and errno, so one test below covers both an immediate and a
    // delayed failure.
    rc = error == 0 ? 0 : -1;
    errno = error;
  }
  if (rc != 0) {
    // Saved first because close may change errno. The socket is closed by hand, as the destructor
    // does not run when a constructor throws.
    int error = errno;
    close(fd_);
    fd_ = -1;
    throw connectionFailure("cannot connect to " + address.text() + ": " + util::errorText(error));
  }
  // Back to blocking: writes of a megabyte block should simply wait.
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  int on = 1;
  setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  // Every command is sent whole and then answered before the next one, so
  // there is nothing for Nagle's algorithm to gather; it would only hold a
  // block's bytes back behind its "putFileContinue" line until the server's
  // delayed acknowledgement (tens of milliseconds for every file).
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  sockaddr_in own = {};
  socklen_t ownLength = sizeof own;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&own), &ownLength);
  bool loopback = (ntohl(peer.sin_addr.s_addr) >> 24) == 127;
  local_ = loopback || own.sin_addr.s_addr == peer.sin_addr.s_addr || sameHostName(address.host);
  fromLoopback_ = ntohl(own.sin_addr.s_addr) == INADDR_LOOPBACK;
}

Connection::~Connection() {
  if (fd_ >= 0) close(fd_);
}

// Joined into one string first, so the newline goes out in the same send as the text.
void Connection::sendLine(const std::string& line) { sendRaw(line + "\n"); }

void Connection::sendRaw(const char* data, size_t count) {
  while (count > 0) {
    // send may take only part of the block, hence the loop. MSG_NOSIGNAL makes a lost connection
    // an error return instead of a SIGPIPE that would end the program.
    ssize_t n = send(fd_, data, count, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      throw connectionFailure("connection to " + address_.text() +
                              " lost: " + util::errorText(errno));
    data += n;
    count -= n;
  }
}

bool Connection::hasLine() const { return buffer_.find('\n', start_) != std::string::npos; }

// Looks in the buffer before it checks the time or the interrupt. With a time-out of 0 it
// therefore returns a line that is already buffered, or kTimeout without touching the socket.
Connection::Read Connection::readLine(std::string& line, int timeoutMillis, bool watchInterrupt) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMillis);
  for (;;) {
    size_t end = buffer_.find('\n', start_);
    if (end != std::string::npos) {
      // Lines are taken from the front without moving the rest: a batch of
      // replies that came in one read costs no copy per line.
      line.assign(buffer_, start_, end - start_);
      start_ = end + 1;
      if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return Read::kLine;
    }
    // What is left holds no newline, so it is the start of a line. After "abc\nde" has given
    // "abc", start_ is 4; the four used bytes go and "de" waits for its end.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    pollfd p[2] = {{fd_, POLLIN, 0}, {Interrupt::fd(), POLLIN, 0}};
    int count = watchInterrupt && Interrupt::fd() >= 0 ? 2 : 1;
    int wait = -1;
    if (timeoutMillis >= 0) {
      // Measured against the fixed deadline, so signals and partial lines do not lengthen the
      // wait.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Read::kTimeout;
      wait = static_cast<int>(left.count());
    }
    int ready = poll(p, count, wait);
    if (ready < 0 && errno == EINTR) {
      // SA_RESTART does not restart poll; the pipe tells whether it was Ctrl-C.
      continue;
    }
    if (ready < 0) throw connectionFailure("poll: " + util::errorText(errno));
    if (ready == 0) return Read::kTimeout;
    // Ctrl-C comes before data that arrived at the same time; that data stays unread in the
    // socket. Draining keeps the same key press from ending the next read too.
    if (count == 2 && (p[1].revents & POLLIN)) {
      Interrupt::drain();
      return Read::kInterrupted;
    }
    char chunk[65536];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw connectionFailure("connection to " + address_.text() +
                              " lost: " + util::errorText(errno));
    if (n == 0) throw connectionFailure("connection closed by the server " + address_.text());
    buffer_.append(chunk, n);
  }
}
