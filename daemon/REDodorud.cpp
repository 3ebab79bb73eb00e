/*
 * Runs one handed-on connection on its own thread, through HTTPServer or straight into the client
 * protocol with ServerPro. A thread-local pointer, set while run works, lets static callbacks
 * reach this connection's place in the undecided count. For QVNP, the bytes that afterRequestLine
 * returns become the preloaded input of serveClientProtocol.
 */
#include "daemon/REDodorud.h"

#include "burn/ServerPro.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/ProductInfo.h"
#include "core/Timeouts.h"
#include "os/Io.h"
#include "web/HTTPServer.h"

namespace {
// Null outside run, so decidedHere does nothing on other threads.
thread_local REDodorud* servedHere = nullptr;  // the connection of this thread
}

REDodorud::REDodorud(std::unique_ptr<Socket> socket, Undecided undecided, Start start)
    : socket_(std::move(socket)), undecided_(std::move(undecided)), start_(start) {}

REDodorud::~REDodorud() = default;

void REDodorud::decidedHere() {
  if (servedHere) servedHere->undecided_.decide();
}

void REDodorud::run() {
  servedHere = this;
  try {
    if (start_ == Start::Http) {
      HTTPServer(*socket_).run();
    } else {
      undecided_.decide();
      serveClientProtocol(*socket_, {});
    }
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    LOG_PRINT(1, STR + "Exception: " + e->getMessage());
  }
  // Gives the place back if an exception came before the decision; after an earlier decide it
  // changes nothing.
  undecided_.decide();
  servedHere = nullptr;
  theLog.trace("threads", "terminated");
}

void REDodorud::serveClientProtocol(Socket& socket, std::string preloaded) {
  ServerPro handler(socket.descriptor(), std::move(preloaded));
  handler.serve();
}

std::string REDodorud::afterRequestLine(Socket& socket) {
  // Fixed before the loop, so bytes that trickle in do not extend it.
  const auto deadline = std::chrono::steady_clock::now() + Timeouts::get().requestLine;
  std::string bytes;
  socket.input().takeBuffered(bytes);
  for (;;) {
    size_t end = bytes.find_first_of("\r\n");
    if (end != std::string::npos) {
      // CR LF counts as one line end; a lone CR ends the line too.
      if (bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n') ++end;
      decidedHere();
      // For " x", CR, LF, "abc", end has moved from 2 to 3 and "abc" is returned; with nothing
      // after the line end the result is empty.
      return bytes.substr(end + 1);
    }
    // The line end has not arrived yet: read on, straight from the socket,
    // but not past the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || os::waitReadable(socket.descriptor(), left) == 0)
      throw new Exception("QVNP request line: timeout");
    // These bytes held no line end, so they all belong to the request line and are dropped.
    bytes.clear();
    char chunk[4096];
    int n = socket.input().read(chunk, sizeof chunk);
    if (n <= 0) throw new Exception("QVNP request line: end of input");
    bytes.assign(chunk, n);
  }
}
