#include "daemon/FrontConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/Exception.h"
#include "core/Log.h"
#include "core/Timeouts.h"
#include "os/InputStream.h"
#include "os/Socket.h"
#include "web/HTTPRequest.h"
#include "web/HTTPServer.h"

namespace {

// The most read before the decision. Beyond the request parser's header
// limit, so that a header that is too long fails there with its own text;
// the rest of a long post or of QVNP commands stays in the kernel for the
// connection thread.
constexpr size_t kMaxInput = HTTPRequest::kMaxHeaderBytes + 4096;
constexpr size_t kReadChunk = 16 * 1024;

String dotted(const sockaddr_in& peer) {
  char text[INET_ADDRSTRLEN];
  if (peer.sin_family == AF_INET && inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text))
    return String(text);
  return String("unknown");
}

}  // namespace

FrontConnection::FrontConnection(int descriptor, const sockaddr_in& peer, Undecided undecided,
                                 Clock::time_point now)
    : fd_(descriptor),
      address_(peer.sin_family == AF_INET ? peer.sin_addr.s_addr : 0),
      peer_(dotted(peer)),
      undecided_(std::move(undecided)),
      deadline_(now + Timeouts::get().decision) {}

FrontConnection::~FrontConnection() {
  // Not retried on EINTR: Linux releases the descriptor even then.
  if (fd_ >= 0) ::close(fd_);
}

bool FrontConnection::readInput() {
  // Read on the stack and appended, so a request takes only the memory its
  // bytes need.
  char chunk[kReadChunk];
  while (input_.size() < kMaxInput) {
    size_t want = std::min(sizeof chunk, kMaxInput - input_.size());
    ssize_t n = ::read(fd_, chunk, want);
    if (n > 0) {
      input_.append(chunk, static_cast<size_t>(n));
      if (static_cast<size_t>(n) < want) return true;  // all there is for now
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // The end of the input, or an error, which a connection thread's reader
    // takes for the end as well.
    inputEnded_ = true;
    return false;
  }
  return true;
}

FrontConnection::Next FrontConnection::readable(Clock::time_point now) {
  switch (phase_) {
    case Phase::Silent:
    case Phase::Request:
      readInput();
      if (input_.empty() && !inputEnded_) return Next::Wait;  // nothing after all
      if (phase_ == Phase::Silent) {
        // The connection talks: it is HTTP, and its request has the
        // parser's time from here on.
        phase_ = Phase::Request;
        deadline_ = now + Timeouts::get().httpRequest;
      }
      return tryRequest(now);
    case Phase::Writing:
      return Next::Wait;
    case Phase::Draining:
      return drain(now);
  }
  return Next::Close;
}

FrontConnection::Next FrontConnection::tryRequest(Clock::time_point now) {
  // Parsed afresh from every byte so far each time more come: a request
  // mostly arrives in one piece, and the parser's limits bound the rest.
  // Only a parse that did not need to look past what has come counts, unless
  // the peer has ended its input (then the request stands as it is, as it
  // would on a connection thread).
  InputStream in{std::string_view(input_)};
  auto wantsMore = [&] { return in.exhausted() && !inputEnded_ && input_.size() < kMaxInput; };
  std::unique_ptr<HTTPRequest> request;
  try {
    request = std::make_unique<HTTPRequest>(in);
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    if (wantsMore()) return Next::Wait;
    LOG_PRINT(1, STR + "Exception: " + e->getMessage());
    return startDrain(now);
  }
  if (wantsMore()) return Next::Wait;

  HTTPServer::Prepared prepared;
  if (!HTTPServer::answerFromMemory(*request, peer_, kMaxFileInMemory, prepared)) {
    start_ = REDodorud::Start::Http;
    request_ = std::move(request);  // for the access line of a refusal
    return Next::HandOff;
  }
  // The connection keeps its place among the undecided until the front
  // lets it go: an answer nobody reads holds a descriptor as a silent peer
  // does.
  request_ = std::move(request);
  return startAnswer(std::move(prepared), now);
}

FrontConnection::Next FrontConnection::startAnswer(HTTPServer::Prepared prepared,
                                                   Clock::time_point now) {
  header_ = std::move(prepared.header);
  body_ = std::move(prepared.body);
  status_ = prepared.status;
  input_ = std::string();
  phase_ = Phase::Writing;
  const Timeouts& t = Timeouts::get();
  size_t size = header_.size() + (body_ ? body_->size() : 0);
  answerEnd_ = now + t.answerLimit(static_cast<long long>(size));
  deadline_ = std::min(now + t.write, answerEnd_);
  return write(now);
}

FrontConnection::Next FrontConnection::refuse(Clock::time_point now) {
  // The client protocol (silent, or a QVNP request line) has no page to
  // read: its connection just ends.
  if (phase_ == Phase::Silent || !request_ || request_->isMethod("QVNP")) return startDrain(now);
  return startAnswer(HTTPServer::serviceUnavailable(*request_), now);
}

FrontConnection::Next FrontConnection::writable(Clock::time_point now) {
  if (phase_ != Phase::Writing) return Next::Wait;
  return write(now);
}

FrontConnection::Next FrontConnection::write(Clock::time_point now) {
  // MSG_MORE holds the answer's last segment back until the shutdown that
  // follows it, so that the end of the answer and the FIN travel in one
  // segment: one packet less for both sides of every request.
  const size_t bodySize = body_ ? body_->size() : 0;
  const size_t total = header_.size() + bodySize;
  while (written_ < total) {
    iovec parts[2];
    int count = 0;
    if (written_ < header_.size()) {
      parts[count++] = {const_cast<char*>(header_.data()) + written_, header_.size() - written_};
      if (bodySize > 0) parts[count++] = {const_cast<char*>(body_->data()), bodySize};
    } else {
      size_t at = written_ - header_.size();
      parts[count++] = {const_cast<char*>(body_->data()) + at, bodySize - at};
    }
    msghdr message = {};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT | MSG_MORE);
    if (n > 0) {
      written_ += static_cast<size_t>(n);
      // Every write waits for the peer at most the write time-out, and the
      // whole answer no longer than its total time: a peer that takes a
      // little now and then does not restart the clock.
      deadline_ = std::min(now + Timeouts::get().write, answerEnd_);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Next::Wait;
    break;  // the peer went away: the rest stays unsent
  }
  logAccess();
  return startDrain(now);
}

void FrontConnection::logAccess() {
  long long body =
      written_ > header_.size() ? static_cast<long long>(written_ - header_.size()) : 0;
  LOG_PRINT(1, String(HTTPServer::accessLine(peer_, *request_, status_, body)));
}

FrontConnection::Next FrontConnection::expired(Clock::time_point now) {
  switch (phase_) {
    case Phase::Silent:
      // Ten silent seconds: the client protocol, the server speaking first.
      start_ = REDodorud::Start::ClientProtocol;
      return Next::HandOff;
    case Phase::Request:
      LOG_PRINT(1, STR + "Exception: timeout");
      return startDrain(now);
    case Phase::Writing:
      // The peer stopped reading: the answer is abandoned, without an
      // access line, as a connection thread's writer abandons it.
      LOG_PRINT(4, STR + "HTTPServer::run() timeout");
      return startDrain(now);
    case Phase::Draining:
      return Next::Close;
  }
  return Next::Close;
}

FrontConnection::Next FrontConnection::startDrain(Clock::time_point now) {
  ::shutdown(fd_, SHUT_WR);
  phase_ = Phase::Draining;
  request_.reset();
  header_ = std::string();
  body_.reset();
  input_ = std::string();
  const Timeouts& t = Timeouts::get();
  drainEnd_ = now + t.drainTotal;
  deadline_ = std::min(now + t.drainSilence, drainEnd_);
  return drain(now);
}

FrontConnection::Next FrontConnection::drain(Clock::time_point now) {
  char chunk[4096];
  for (;;) {
    if (drained_ >= Socket::kMaxDrain || now >= drainEnd_) return Next::Close;
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      drained_ += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      deadline_ = std::min(now + Timeouts::get().drainSilence, drainEnd_);
      return Next::Wait;
    }
    return Next::Close;  // the peer closed too, or failed
  }
}

std::unique_ptr<Thread> FrontConnection::handOff() {
  // A connection thread reads and writes with waits of its own.
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  const Timeouts& t = Timeouts::get();
  auto socket = std::make_unique<Socket>(fd_, t.drainSilence, t.drainTotal);
  fd_ = -1;
  socket->input().preload(input_);
  input_ = std::string();
  return std::make_unique<REDodorud>(std::move(socket), std::move(undecided_), start_);
}
