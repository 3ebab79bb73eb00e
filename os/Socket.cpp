/*
 * Ends connections in one of two ways: the destructor sends end-of-data and drains the peer within
 * limits of silence, time and bytes, while abandon closes at once and leaves a negative descriptor
 * that tells the destructor to do nothing.
 */
#include "os/Socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/Util.h"
#include "os/Io.h"

Socket::Socket(int descriptor, std::chrono::milliseconds drainWait,
               std::chrono::milliseconds drainTotal)
    : fd_(descriptor),
      drainWait_(drainWait),
      drainTotal_(drainTotal),
      input_(std::make_unique<InputStream>(descriptor, kBufferSize)) {}

Socket::~Socket() {
  input_.reset();
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_WR);
  char chunk[4096];
  long long drained = 0;
  const auto deadline = std::chrono::steady_clock::now() + drainTotal_;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The byte limit is tested before a read, so the last chunk may pass it by up to 4095 bytes.
    if (drained >= kMaxDrain || left.count() <= 0) break;
    // With the default waits, 15 s into the drain only 5 s are left, and that replaces the 10 s
    // silence wait.
    if (os::waitReadable(fd_, std::min(drainWait_, left)) <= 0) break;
    ssize_t n = os::readSome(fd_, chunk, sizeof chunk);
    if (n <= 0) break;
    drained += n;
  }
  // Not retried on EINTR: Linux releases the descriptor even then, and a
  // second close could hit a descriptor another thread has just opened.
  ::close(fd_);
}

void Socket::abandon() {
  input_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

const String& Socket::peerName() {
  struct sockaddr_in address = {};
  socklen_t length = sizeof address;
  if (::getpeername(fd_, reinterpret_cast<struct sockaddr*>(&address), &length) == 0 &&
      address.sin_family == AF_INET) {
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof text)) peerName_ = text;
  }
  return peerName_;
}
