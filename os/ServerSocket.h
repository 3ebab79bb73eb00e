// The listening TCP socket of a server port (the main port and the status
// port).
//
// The constructor creates an IPv4 stream socket (close-on-exec), sets
// SO_REUSEADDR, binds it to the wildcard address and the port, and listens
// with a backlog of 5. A port that is still busy (an old instance that is
// going down, a socket in TIME_WAIT) is retried after a pause, up to 600
// attempts a second apart, before start-up gives up with
// "cannot bind socket to port " + port + ": " + the reason of the last
// attempt ("Address already in use"). Failures throw Exception*; the daemon
// does not catch them.
//
// accept() hands each connection over as a new Socket that the caller owns.
// Only the accepting thread uses the object, except for the event loops'
// acceptReady, which any number of threads may call at once.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>

#include "os/Socket.h"

class ServerSocket {
 public:
  static constexpr int kBindAttempts = 600;
  static constexpr std::chrono::milliseconds kBindPause{1000};
  // Connections the kernel queues before accept takes them. Five turned
  // out too few: with 32 browsers at once the kernel dropped connection
  // attempts, which the clients retried after a second.
  static constexpr int kBacklog = SOMAXCONN;

  // Only the low 16 bits of `port` are used; 0 picks a free port (see
  // localPort). Throws Exception* "socket() failed",
  // "cannot bind socket to port " + port + ": " + reason, or "listen() failed".
  explicit ServerSocket(int port);
  // The same with another number of bind attempts and pause between them.
  ServerSocket(int port, int bindAttempts, std::chrono::milliseconds bindPause);
  ServerSocket(const ServerSocket&) = delete;
  ServerSocket& operator=(const ServerSocket&) = delete;
  ~ServerSocket();

  // Waits for the next connection and returns it; the caller owns it.
  // Transient failures that concern only one connection (it was reset
  // before we took it, a pending network error, descriptors or memory
  // short for a moment) are retried, so a misbehaving client cannot end the
  // daemon; other failures throw Exception* "accept() failed on port " + port.
  std::unique_ptr<Socket> accept();

  // Makes accept() return at once when no connection waits; for event
  // loops, which call it before they share the socket. Throws Exception*
  // "accept() failed on port " + port.
  void setNonBlocking();
  // The event loop's accept, on a non-blocking socket. Returns the connection's descriptor
  // (non-blocking, close-on-exec; `peer` gets its address), or kNone when no connection waits, or
  // kShort when descriptors or memory are short (the caller pauses before it asks again). One
  // connection's own failures are skipped as in accept(); others throw Exception* "accept() failed
  // on port " + port.
  static constexpr int kNone = -1;
  static constexpr int kShort = -2;
  int acceptReady(struct sockaddr_in& peer);

  int port() const { return port_; }
  // The port the socket is bound to (the chosen one when constructed with 0).
  int localPort() const;
  int descriptor() const { return fd_; }

 private:
  int port_;
  int fd_ = -1;
};
