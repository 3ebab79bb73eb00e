// The status port: a second, optional TCP port (`statusPortNo`) whose only
// job is to send every browser on to the main port with a 301 redirection to
// "http://" + the request's Host + ":" + portNo.
//
// The daemon starts it at start-up when statusPortNo is not 0:
//     (new StatusServer(port))->start();
// It runs forever on its own detached thread, one request at a time. A
// request that fails (a malformed request, a peer that stops reading) is
// logged and the next one is served; only a failure of the listening socket
// itself (bind, accept) ends the thread, and with it the status port.
//
// Since requests are served one at a time, a client that connects and stays
// silent would block the port for everybody: the request must arrive within
// kRequestTimeout (5 s), otherwise it fails with "timeout".
#pragma once

#include <chrono>
#include <memory>

#include "core/Thread.h"

class ServerSocket;
class Socket;

class StatusServer : public Thread {
 public:
  static constexpr std::chrono::milliseconds kRequestTimeout{5000};

  // The listening socket is made when the thread starts (on `port`).
  explicit StatusServer(int port) : port_(port) {}
  // Serves an already bound listening socket (tests bind port 0 first).
  explicit StatusServer(std::unique_ptr<ServerSocket> listener);
  ~StatusServer() override;

  void run() override;

  // Reads one request from `socket` and sends the redirection to `mainPort`.
  // Throws Exception* from the request parser or the writer.
  static void answer(Socket& socket, int mainPort,
                     std::chrono::milliseconds timeout = kRequestTimeout);

 private:
  int port_ = 0;
  std::unique_ptr<ServerSocket> listener_;
};
