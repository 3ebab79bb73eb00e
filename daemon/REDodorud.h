// The thread of one accepted connection. It decides the protocol by who
// speaks first: a connection that talks within 10 seconds is HTTP; a silent
// one gets the client protocol, with the server speaking first. The HTTP
// method "QVNP" switches a talking connection to the client protocol at once.
#pragma once

#include <chrono>
#include <memory>

#include "core/Thread.h"
#include "os/Socket.h"

class REDodorud : public Thread {
 public:
  static constexpr int kSilenceMillis = 10000;

  explicit REDodorud(std::unique_ptr<Socket> socket);
  ~REDodorud() override;
  void run() override;

  // Serves the client protocol on `socket`; `preloaded` holds client bytes
  // that were already read from it. Also used by the HTTP side for QVNP.
  static void serveClientProtocol(Socket& socket, std::string preloaded);
  // Takes what the request parser left buffered after the method word QVNP,
  // drops the rest of that request line up to and including its line end,
  // and returns every later byte (they are the first commands).
  static std::string afterRequestLine(Socket& socket);

 private:
  void serveHTTP();
  std::unique_ptr<Socket> socket_;
};
