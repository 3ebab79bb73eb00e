// One TCP connection to the server, speaking lines and raw bytes.
//
// The connection switches to the client protocol with the request line
// "QVNP / HTTP/1.0", so the server greets at once instead of after ten
// silent seconds. Lines from the server are read through a buffer; a read
// can wait for a Ctrl-C at the same time (Interrupt::fd). Every failure is a
// ClientFailure with the connection status, never a hang: connecting has a
// time-out, and the caller chooses a time-out for each read.
#pragma once

#include <string>

#include "client/ServerAddress.h"

class Connection {
 public:
  // Resolves the host (IPv4, as the server listens) and connects.
  explicit Connection(const ServerAddress& address, int connectTimeoutSeconds = 10);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // True when the server runs on this machine: the peer is a loopback
  // address, or the same address as our end of the connection, or the host
  // name given is this machine's name. Then the server can read our files.
  bool isLocal() const { return local_; }
  // True when the server sees this connection come from 127.0.0.1: only
  // then does it link the local files that uploads name instead of taking
  // their bytes. (A server on this machine reached through another of its
  // addresses takes the bytes.)
  bool linksLocalFiles() const { return fromLoopback_; }
  const ServerAddress& address() const { return address_; }

  void switchToClientProtocol() { sendRaw("QVNP / HTTP/1.0\r\n"); }
  // A line without its newline; the newline is added here.
  void sendLine(const std::string& line);
  void sendRaw(const char* data, size_t count);
  void sendRaw(const std::string& bytes) { sendRaw(bytes.data(), bytes.size()); }

  enum class Read { kLine, kInterrupted, kTimeout };
  // Reads one line (the newline and a carriage return before it removed).
  // timeoutMillis < 0 waits without limit. With watchInterrupt a Ctrl-C
  // ends the wait with kInterrupted (a line already buffered comes first).
  // The end of the connection throws ClientFailure "connection closed by
  // the server".
  Read readLine(std::string& line, int timeoutMillis, bool watchInterrupt = false);
  // True when a whole line has arrived already: readLine returns it
  // without a system call.
  bool hasLine() const;

 private:
  ServerAddress address_;
  int fd_ = -1;
  bool local_ = false;
  bool fromLoopback_ = false;
  std::string buffer_;  // bytes read, from the first not yet handed out at `start_`
  size_t start_ = 0;
};
