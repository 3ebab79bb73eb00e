// The one failure type of the client: an Exception that also carries the
// exit status the program ends with. Thrown by pointer and owned by the
// catcher, like every Exception of the project.
#pragma once

#include <string>

#include "core/Exception.h"

namespace exitcode {
inline constexpr int kOK = 0;
inline constexpr int kServer = 1;         // the server answered ERR
inline constexpr int kUsage = 2;          // bad command line
inline constexpr int kConnection = 3;     // no server, or the connection was lost
inline constexpr int kLocalFile = 4;      // a local file could not be read or sent
inline constexpr int kInterrupted = 130;  // Ctrl-C (128 + SIGINT, as shells report it)
}  // namespace exitcode

class ClientFailure : public Exception {
 public:
  ClientFailure(int status, const std::string& text) : Exception(String(text)), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};
