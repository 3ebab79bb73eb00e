// The thread of one connection that the connection front hands on: one that
// talked HTTP the front does not answer itself (the browser API, a
// configuration post, a large file, a QVNP request), or one that stayed
// silent for the decision time and so speaks the client protocol, the server
// speaking first. The HTTP method "QVNP" switches a talking connection to
// the client protocol.
//
// The connection stays undecided (Undecided) until it has sent an HTTP
// request other than QVNP, completed its QVNP request line, or started the
// client protocol after its silence.
#pragma once

#include <memory>
#include <string>

#include "core/Thread.h"
#include "daemon/Undecided.h"
#include "os/Socket.h"

class REDodorud : public Thread {
 public:
  // How the front found the connection: talking (its first bytes are
  // preloaded into the socket's input) or silent.
  enum class Start { Http, ClientProtocol };

  REDodorud(std::unique_ptr<Socket> socket, Undecided undecided, Start start);
  ~REDodorud() override;
  void run() override;

  // Connections accepted that have not decided their protocol yet.
  static int undecided() { return Undecided::count(); }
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
  std::unique_ptr<Socket> socket_;
  Undecided undecided_;
  Start start_;
};
