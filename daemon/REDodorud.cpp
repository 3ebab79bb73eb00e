#include "daemon/REDodorud.h"

#include "burn/ServerPro.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/ProductInfo.h"
#include "daemon/PrintWriter.h"
#include "web/HTTPRequest.h"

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
    theLog.print(1, STR + "exception: " + e->getMessage());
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

namespace {
// The prepared answer for what this server does not implement.
void sendNotImplemented(int fd) {
  const std::string status = "Not Implemented";
  std::string body = "<html>\n<head><title>" + status + "</title></head>\n<body><h1>Error 501: " +
                     status + "</h1></body>\n</html>\n";
  std::string header = "HTTP/1.0 501 " + status + "\r\nServer: " + product::kName + "/" +
                       product::kVersion + "\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nContent-Type: text/html\r\n\r\n";
  PrintWriter out(fd);
  out.write(header);
  out.write(body);
}
}  // namespace

void REDodorud::serveHTTP() {
  theLog.printf4("HTTPServer::run() start %d", socket_->descriptor());
  std::unique_ptr<HTTPRequest> request;
  try {
    request = std::make_unique<HTTPRequest>(socket_->input());
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    theLog.print(4, STR + "HTTPServer::run() " + e->getMessage());
    return;  // a request that fails to parse gets no answer
  }
  if (request->isMethod("QVNP")) {
    serveClientProtocol(*socket_, afterRequestLine(*socket_));
    theLog.print(5, "~ServerPro()");
    return;
  }
  theLog.print(1, STR + socket_->peerName() + " <" + request->method() + "> <" + request->uri() +
                      "> 501");
  sendNotImplemented(socket_->descriptor());
}
