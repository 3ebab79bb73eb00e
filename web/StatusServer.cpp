/*
 * Accepts connections one after another and answers each with a redirection to the main port.
 * run() owns the loop and both catch levels; answer() does one exchange and lets its exceptions
 * pass up to it.
 */
#include "web/StatusServer.h"

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "os/PrintWriter.h"
#include "os/ServerSocket.h"
#include "os/Socket.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"

// port_ is declared before listener_, so the port is read before the pointer is moved from.
StatusServer::StatusServer(std::unique_ptr<ServerSocket> listener)
    : port_(listener->port()), listener_(std::move(listener)) {}

StatusServer::~StatusServer() = default;

void StatusServer::answer(Socket& socket, int mainPort, std::chrono::milliseconds timeout) {
  // Parsed before the writer exists, so a request that fails gets no reply.
  HTTPRequest request(socket.input(), timeout);
  HTTPResponse response;
  response.redirect("http://" + request.host().str() + ":" +
                    std::to_string(static_cast<unsigned short>(mainPort)));
  PrintWriter out(socket.descriptor());
  response.send(out);
  out.close();
}

void StatusServer::run() {
  theLog.trace("StatusServer", "started");
  try {
    if (!listener_) listener_ = std::make_unique<ServerSocket>(port_);
    for (int number = 1;; ++number) {
      std::unique_ptr<Socket> socket = listener_->accept();
      theLog.trace("StatusServer", "Status-Request %d accepted", number);
      try {
        // portNo is read for every request, not once at start.
        answer(*socket, Config::get().active(setting::portNo));
      } catch (Exception* e) {
        std::unique_ptr<Exception> owned(e);
        theLog.print(3, STR + "StatusServer: request " + number + ": " + e->getMessage());
      }
      socket.reset();  // the graceful close
      theLog.trace("StatusServer", "Status-Request %d terminated", number);
    }
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    theLog.print(1, STR + "StatusServer: " + e->getMessage());
  }
}
