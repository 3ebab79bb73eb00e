// The thread of one accepted connection. It decides the protocol by who
// speaks first: a connection that talks within 10 seconds is HTTP; a silent
// one gets the client protocol, with the server speaking first. The HTTP
// method "QVNP" switches a talking connection to the client protocol at once.
//
// Until a connection has decided (stayed silent for the 10 s, sent an HTTP
// request, or completed its QVNP request line) it is "undecided". Undecided
// connections count toward no limit of the client protocol, so their number
// is capped on its own: the accept loop closes a new connection at once
// while twice maxOpenConnections are undecided. Every step of the decision
// has a deadline (Timeouts), so each slot frees itself.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "core/Thread.h"
#include "os/Socket.h"

class REDodorud : public Thread {
 public:
  static constexpr int kSilenceMillis = 10000;

  // Counts as undecided from here until it decides or ends.
  explicit REDodorud(std::unique_ptr<Socket> socket);
  ~REDodorud() override;
  void run() override;

  // Connections accepted that have not decided their protocol yet.
  static int undecided() { return undecided_.load(); }
  // Marks the connection served on the calling thread as decided (once).
  static void decidedHere();

  // Serves the client protocol on `socket`; `preloaded` holds client bytes
  // that were already read from it. Also used by the HTTP side for QVNP.
  static void serveClientProtocol(Socket& socket, std::string preloaded);
  // Takes what the request parser left buffered after the method word QVNP,
  // drops the rest of that request line up to and including its line end,
  // and returns every later byte (they are the first commands). The line
  // must end within the request-line time-out (10 s): Exception* "QVNP
  // request line: timeout" otherwise, or "QVNP request line: end of input".
  static std::string afterRequestLine(Socket& socket);

 private:
  void serveHTTP();
  void decide();

  std::unique_ptr<Socket> socket_;
  bool decided_ = false;
  static std::atomic<int> undecided_;
};
