// One connection while the connection front holds it: from its accept until
// it has decided its protocol, and for a GET or HEAD request that can be
// answered from memory also the answer and the graceful close.
//
//   silent     waits up to the decision time (10 s) for the first byte;
//              silence hands the connection to a thread for the client
//              protocol, the server speaking first
//   request    reads until the HTTP request line and header are complete
//              (parsed by HTTPRequest from the bytes that have come), within
//              the httpRequest time-out (20 s) of the first byte. A request that
//              HTTPServer answers from memory is answered here; any other
//              (QVNP, the browser API, a post, another method, a large file)
//              goes to a thread with the bytes read so far
//   writing    sends the answer; a peer that takes nothing for the write
//              time-out (60 s), or has not taken all of it within the
//              answer's total time (Timeouts::answerLimit), loses the rest.
//              A file's bytes are the file cache's, shared by every answer
//              that sends them: only the header is the connection's own
//   draining   the graceful close of Socket: the sending side shut down,
//              then the peer's bytes read and dropped until it closes, stays
//              silent for drainSilence or drainTotal has passed, or kMaxDrain
//              bytes came
//
// A request that does not parse gets no answer, as on a connection thread:
// its error is logged ("Exception: " + text) and the connection drains.
// A connection the front would hand to a thread while none may take it is
// refused (refuse()): an HTTP request gets the "503 Service Unavailable"
// page, a client-protocol connection is closed, both gracefully.
//
// The object knows nothing of epoll: the front's loop thread tells it that
// its descriptor is readable or writable or that its deadline has passed,
// and it says what comes next. The descriptor is non-blocking while here;
// it is made blocking again when handed to a thread. Used by one thread.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/String.h"
#include "core/Thread.h"
#include "daemon/REDodorud.h"
#include "daemon/Undecided.h"
#include "web/HTTPServer.h"

class HTTPRequest;

class FrontConnection {
 public:
  using Clock = std::chrono::steady_clock;
  // The largest file answered from memory; larger ones are streamed by a
  // connection thread.
  static constexpr long long kMaxFileInMemory = 256 * 1024;

  enum class Next {
    Wait,     // wait for what wants() says, or the deadline
    HandOff,  // take handOff() and give it to a connection thread
    Close,    // done: destroy the object, which closes the descriptor
  };

  // Takes ownership of an accepted, non-blocking descriptor and its place
  // among the undecided connections.
  FrontConnection(int descriptor, const sockaddr_in& peer, Undecided undecided,
                  Clock::time_point now);
  FrontConnection(const FrontConnection&) = delete;
  FrontConnection& operator=(const FrontConnection&) = delete;
  ~FrontConnection();

  int descriptor() const { return fd_; }
  // The peer's IPv4 address, network order (0 when unknown).
  uint32_t address() const { return address_; }
  // True until the connection has decided its protocol: silent or still
  // sending its request.
  bool deciding() const { return phase_ == Phase::Silent || phase_ == Phase::Request; }
  // True while waiting to write, false while waiting to read.
  bool wantsWrite() const { return phase_ == Phase::Writing; }
  Clock::time_point deadline() const { return deadline_; }

  // The descriptor is readable (or hung up, or in error).
  Next readable(Clock::time_point now);
  // The descriptor is writable (or in error).
  Next writable(Clock::time_point now);
  // The deadline has passed.
  Next expired(Clock::time_point now);

  // After HandOff: the connection thread's work, owning the descriptor.
  std::unique_ptr<Thread> handOff();
  // After HandOff, instead of handOff(): no thread may take the connection.
  Next refuse(Clock::time_point now);

 private:
  enum class Phase { Silent, Request, Writing, Draining };

  // Reads what is there into input_; false when the peer has closed or
  // failed (its end), true otherwise.
  bool readInput();
  Next tryRequest(Clock::time_point now);
  Next startAnswer(HTTPServer::Prepared prepared, Clock::time_point now);
  Next write(Clock::time_point now);
  // The end of the answer: writes the access line.
  void logAccess();
  Next startDrain(Clock::time_point now);
  Next drain(Clock::time_point now);

  int fd_;
  uint32_t address_;
  String peer_;
  Undecided undecided_;
  Phase phase_ = Phase::Silent;
  Clock::time_point deadline_;
  REDodorud::Start start_ = REDodorud::Start::Http;

  std::string input_;  // bytes read before the decision
  bool inputEnded_ = false;

  std::unique_ptr<HTTPRequest> request_;     // the request being answered
  std::string header_;                       // its answer's header, then ...
  std::shared_ptr<const std::string> body_;  // ... its body (often shared)
  size_t written_ = 0;                       // of header and body together
  int status_ = 0;
  Clock::time_point answerEnd_;  // the answer's total time is over

  Clock::time_point drainEnd_;
  long long drained_ = 0;
};
