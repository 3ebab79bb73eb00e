#include "daemon/REDodorud.h"

#include "burn/ServerPro.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/ProductInfo.h"
#include "web/HTTPServer.h"

REDodorud::REDodorud(std::unique_ptr<Socket> socket) : socket_(std::move(socket)) {}

REDodorud::~REDodorud() = default;

void REDodorud::run() {
  try {
    if (socket_->input().waitForInput(kSilenceMillis))
      serveHTTP();
    else
      serveClientProtocol(*socket_, {});
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    theLog.print(1, STR + "Exception: " + e->getMessage());
  }
  theLog.trace("threads", "terminated");
}

void REDodorud::serveClientProtocol(Socket& socket, std::string preloaded) {
  ServerPro handler(socket.descriptor(), std::move(preloaded));
  handler.serve();
}

std::string REDodorud::afterRequestLine(Socket& socket) {
  std::string bytes;
  socket.input().takeBuffered(bytes);
  for (;;) {
    size_t end = bytes.find_first_of("\r\n");
    if (end != std::string::npos) {
      // CR LF counts as one line end; a lone CR ends the line too.
      if (bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n') ++end;
      return bytes.substr(end + 1);
    }
    // The line end has not arrived yet: read on, straight from the socket.
    bytes.clear();
    char chunk[4096];
    int n = socket.input().read(chunk, sizeof chunk);
    if (n <= 0) return {};
    bytes.assign(chunk, n);
  }
}

void REDodorud::serveHTTP() { HTTPServer(*socket_).run(); }
