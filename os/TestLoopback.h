// Test helper: connections to this machine's loopback address, the only
// address any test talks to.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace loopback {

// A connection to 127.0.0.1:`port` (close-on-exec), or -1. With `noDelay`
// a short write is sent at once instead of waiting for the peer's delayed
// acknowledgement (TCP_NODELAY), as lumbrin does. A `receiveBuffer` above 0
// sets the socket's receive buffer (SO_RCVBUF) before the connection, for
// tests of a peer that reads slowly.
inline int connect(int port, bool noDelay = false, int receiveBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  if (noDelay) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  return fd;
}

// The same from another loopback address (`source`, such as "127.0.0.2"):
// to the server a second host, while the traffic stays on this machine.
inline int connectFrom(const char* source, int port, int receiveBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (::inet_pton(AF_INET, source, &local.sin_addr) != 1 ||
      (ntohl(local.sin_addr.s_addr) >> 24) != 127 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// A loopback port that was free a moment ago (the kernel's choice for port 0).
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// One exchange with a server on 127.0.0.1:`port`: sends `request`, ends the
// sending side when `endRequest` is set (the server then sees the end of its
// input), and reads until the server closes. "connect failed" when there is
// no connection.
inline std::string talk(int port, const std::string& request, bool endRequest = false) {
  int fd = connect(port, true);
  if (fd < 0) return "connect failed";
  ssize_t written = ::write(fd, request.data(), request.size());
  (void)written;
  if (endRequest) ::shutdown(fd, SHUT_WR);
  std::string answer;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) answer.append(chunk, static_cast<size_t>(n));
  ::close(fd);
  return answer;
}

}  // namespace loopback
