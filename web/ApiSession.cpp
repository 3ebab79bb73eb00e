#include "web/ApiSession.h"

#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "core/Log.h"
#include "os/Io.h"

namespace {

ApiSession::Starter starter;  // set once at start-up

constexpr long long kRelayChunk = 64 * 1024;  // a track's body goes on in pieces of this
// A file goes to the handler in pieces of one MiB (the last one smaller).
// The spool counts each write's kilobytes rounded up, and the handler
// writes a whole putFile in MiB buffers: pieces of that size are counted
// as the file in one command would be.
constexpr long kPiece = 1 << 20;
// How long a handler whose input was closed may take to end (it deletes
// its session on the way).
constexpr std::chrono::milliseconds kEndWait{60000};

bool isFinal(const std::string& line) {
  return line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0;
}

std::string textOf(const std::string& line) {
  size_t blank = line.find(' ');
  return blank == std::string::npos ? "" : line.substr(blank + 1);
}

// 128 random bits: the id is the project's name in the API's addresses.
std::string randomId() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    got += static_cast<size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += digits[b >> 4];
    id += digits[b & 15];
  }
  return id;
}

}  // namespace

void ApiSession::setStarter(Starter s) { starter = std::move(s); }

ApiSession::ApiSession(int fd, std::string id)
    : fd_(fd), id_(std::move(id)), lastUse_(std::chrono::steady_clock::now()) {}

ApiSession::~ApiSession() { ::close(fd_); }

std::shared_ptr<ApiSession> ApiSession::connect(std::string& error, const std::string& peer) {
  std::string id = randomId();
  int pair[2];
  if (!starter || id.empty() || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    error = "the server cannot start a connection now";
    return nullptr;
  }
  std::shared_ptr<ApiSession> session(new ApiSession(pair[0], id));
  starter(pair[1], peer);  // the handler's thread owns pair[1] from here
  std::shared_ptr<ApiSession> self = session;
  std::thread([self] { self->readLoop(); }).detach();
  long final = session->waitFinal(0);
  std::lock_guard<std::mutex> guard(session->mutex_);
  if (final < 0) {
    error = "connection closed";
    return nullptr;
  }
  for (long i = 0; i < final; ++i)
    if (session->lines_[i].rfind("HINT ", 0) == 0)
      session->features_.push_back(session->lines_[i].substr(5));
  if (session->lines_[final].rfind("OK", 0) != 0) {
    error = textOf(session->lines_[final]);
    return nullptr;
  }
  return session;
}

void ApiSession::readLoop() {
  std::string pending;
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    bool quit = false;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = pending.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines_.push_back(line);
        if (jobStart_ >= 0 && !job_.finished()) {
          if (auto e = job_.feed(line)) events_.push_back(*e);
          // The job's final reply: the project is done, and so is its handler.
          if (job_.finished() && !quitSent_) quit = quitSent_ = true;
        }
      }
    }
    pending.erase(0, start);
    changed_.notify_all();
    if (quit) send("quit\n");
  }
  std::lock_guard<std::mutex> guard(mutex_);
  // A handler that went away mid-job still gives the job an end.
  if (jobStart_ >= 0 && !job_.finished())
    if (auto e = job_.feed("ERR connection to the job lost")) events_.push_back(*e);
  ended_ = true;
  changed_.notify_all();
}

bool ApiSession::send(const std::string& bytes) { return send(bytes.data(), bytes.size()); }

bool ApiSession::send(const char* bytes, size_t count) {
  size_t sent = 0;
  while (sent < count) {
    ssize_t n = ::send(fd_, bytes + sent, count - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

long ApiSession::waitFinal(size_t from) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (size_t at = from;;) {
    for (; at < lines_.size(); ++at)
      if (isFinal(lines_[at])) return static_cast<long>(at);
    if (ended_) return -1;
    changed_.wait(lock);
  }
}

void ApiSession::waitEnded(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, limit, [this] { return ended_; });
}

std::string ApiSession::refusal() const {
  std::lock_guard<std::mutex> guard(mutex_);
  // A project told to quit takes no more commands, though its handler
  // may take a moment to end.
  if (ended_ || quitSent_) return "connection closed";
  if (jobStart_ >= 0) return "the project is being burnt";
  return "";
}

long ApiSession::sendCommand(const std::string& line, const char* bytes, size_t count) {
  long start;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    start = static_cast<long>(lines_.size());
  }
  if (!send(line + "\n")) return -1;
  // Bytes that cannot go any more: the handler has gone, and its last line
  // (if any) tells why.
  if (count > 0) send(bytes, count);
  return start;
}

ApiSession::Reply ApiSession::replyFrom(long from) {
  Reply reply;
  long final = from < 0 ? -1 : waitFinal(static_cast<size_t>(from));
  std::lock_guard<std::mutex> guard(mutex_);
  if (final < 0) {
    reply.text = "connection closed";
    return reply;
  }
  reply.ok = lines_[final].rfind("OK", 0) == 0;
  reply.text = textOf(lines_[final]);
  reply.lines.assign(lines_.begin() + from, lines_.begin() + final);
  return reply;
}

ApiSession::Reply ApiSession::command(const std::string& line) {
  long long received = 0;
  return upload(line, 0, nullptr, received);
}

ApiSession::Reply ApiSession::commandWhileConnected(const std::string& line, int clientFd,
                                                    bool& gone) {
  std::lock_guard<std::mutex> one(commandMutex_);
  gone = false;
  Reply reply;
  reply.text = refusal();
  if (!reply.text.empty()) return reply;
  long start = sendCommand(line);
  if (start < 0) return replyFrom(-1);
  // The final line is waited for here while the client's socket is watched
  // for its hang-up (POLLRDHUP: bytes it may still send do not wake us).
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      auto finalAt = [&] {
        for (size_t at = static_cast<size_t>(start); at < lines_.size(); ++at)
          if (isFinal(lines_[at])) return true;
        return ended_;
      };
      if (changed_.wait_for(lock, std::chrono::milliseconds(250), finalAt)) break;
    }
    pollfd watch = {clientFd, POLLRDHUP, 0};
    if (gone || ::poll(&watch, 1, 0) <= 0) continue;
    if ((watch.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
    // Any line read while the command waits ends the wait; it then runs
    // as a command of its own, harmless, before the project is closed.
    gone = true;
    send("noop\n");
  }
  return replyFrom(start);
}

ApiSession::Reply ApiSession::upload(const std::string& line, long long size,
                                     const std::function<long(char*, long)>& read,
                                     long long& received) {
  std::lock_guard<std::mutex> one(commandMutex_);
  received = 0;
  Reply reply;
  reply.text = refusal();
  if (!reply.text.empty()) return reply;
  long start = sendCommand(line);
  std::vector<char> buffer(static_cast<size_t>(std::min<long long>(size, kRelayChunk)));
  for (long long left = size; start >= 0 && left > 0;) {
    long n = read ? read(buffer.data(), static_cast<long>(std::min<long long>(
                                            left, static_cast<long long>(buffer.size()))))
                  : 0;
    if (n <= 0) {
      reply.cut = true;
      break;
    }
    received += n;
    left -= n;
    if (!send(buffer.data(), static_cast<size_t>(n))) break;  // gone: its reply says why
  }
  // The handler still waits for the rest of the bytes. Its input ends here
  // instead: the command fails with what it stored so far, the handler sees
  // the end of its client and ends, deleting its temporary session.
  if (reply.cut) ::shutdown(fd_, SHUT_WR);
  bool cut = reply.cut;
  reply = replyFrom(start);
  reply.cut = cut;
  if (cut) waitEnded(kEndWait);
  return reply;
}

ApiSession::Reply ApiSession::putFile(const std::string& name, long long size, long long mtime,
                                      const std::function<long(char*, long)>& read,
                                      long long& received) {
  std::lock_guard<std::mutex> one(commandMutex_);
  received = 0;
  Reply reply;
  reply.text = refusal();
  if (!reply.text.empty()) return reply;
  reply = replyFrom(sendCommand("putFileStart " + name));
  if (!reply.ok) return reply;
  std::vector<char> piece(static_cast<size_t>(std::min<long long>(size, kPiece)));
  bool cut = false;
  long inFlight = -1;            // where the reply of the piece on its way starts
  std::optional<Reply> refused;  // the first piece the handler did not take
  for (long long left = size; left > 0 && !cut;) {
    long want = static_cast<long>(std::min<long long>(left, kPiece)), filled = 0;
    while (filled < want) {
      long n = read(piece.data() + filled, want - filled);
      if (n <= 0) {
        cut = true;
        break;
      }
      filled += n;
    }
    // One piece is on its way while the next arrives; it must have been
    // taken before the next goes, and a refusal stops the upload.
    if (inFlight >= 0) {
      Reply taken = replyFrom(inFlight);
      inFlight = -1;
      if (!taken.ok) {
        refused = taken;
        break;
      }
    }
    if (filled == 0) break;
    received += filled;
    left -= filled;
    inFlight = sendCommand("putFileContinue " + std::to_string(filled), piece.data(),
                           static_cast<size_t>(filled));
    if (inFlight < 0) {
      refused = replyFrom(-1);  // "connection closed"
      break;
    }
  }
  if (inFlight >= 0) {
    Reply taken = replyFrom(inFlight);
    if (!taken.ok) refused = taken;
  }
  // The file is closed whatever happened: a part left open would keep its
  // space until the handler's next file.
  Reply closed = replyFrom(sendCommand("putFileEnd 644 " + std::to_string(mtime)));
  if (refused) return *refused;
  closed.cut = cut;
  return closed;
}

void ApiSession::countStored() {
  std::lock_guard<std::mutex> guard(mutex_);
  ++stored_;
}

int ApiSession::stored() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return stored_;
}

bool ApiSession::claim(const std::string& kind) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (stored_ > 0 && (kind_ == "image" || kind == "image")) return false;
  kind_ = kind;
  return true;
}

bool ApiSession::startJob(const std::string& line) {
  std::lock_guard<std::mutex> one(commandMutex_);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (jobStart_ >= 0 || ended_) return false;
    jobStart_ = static_cast<long>(lines_.size());
  }
  if (!send(line + "\n")) {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back("{\"type\":\"result\",\"ok\":false,\"text\":\"connection closed\"}");
  }
  return true;
}

bool ApiSession::jobStarted() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return jobStart_ >= 0;
}

std::string ApiSession::firstEvent() {
  std::string first;
  if (!event(0, first)) first = "{\"type\":\"result\",\"ok\":false,\"text\":\"connection closed\"}";
  return first;
}

ApiSession::Next ApiSession::eventBefore(size_t index, std::string& out,
                                         std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (index < events_.size()) {
      out = events_[index];
      return Next::kEvent;
    }
    if (ended_ || job_.finished()) return Next::kEnd;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && index >= events_.size() &&
        !ended_ && !job_.finished())
      return Next::kTimeout;
  }
}

void ApiSession::beginUse() {
  std::lock_guard<std::mutex> guard(mutex_);
  ++users_;
}

void ApiSession::endUse() {
  std::lock_guard<std::mutex> guard(mutex_);
  --users_;
  lastUse_ = std::chrono::steady_clock::now();
}

std::optional<std::chrono::steady_clock::time_point> ApiSession::emptyUntil(
    std::chrono::milliseconds idle) const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (ended_ || quitSent_ || jobStart_ >= 0 || stored_ > 0 || users_ > 0) return std::nullopt;
  return lastUse_ + idle;
}

bool ApiSession::event(size_t index, std::string& out) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (index < events_.size()) {
      out = events_[index];
      return true;
    }
    if (ended_ || (job_.finished() && index >= events_.size())) return false;
    changed_.wait(lock);
  }
}

bool ApiSession::waiting() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return jobStart_ >= 0 && !job_.finished() && job_.waiting();
}

bool ApiSession::cancel() {
  if (!waiting()) return false;
  // The wait reads this line, ends, and the line runs as the next command.
  return send("noop\n");
}

void ApiSession::close() {
  std::lock_guard<std::mutex> one(commandMutex_);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if ((jobStart_ >= 0 && !job_.finished()) || quitSent_ || ended_) return;
    quitSent_ = true;
  }
  send("quit\n");
}

bool ApiSession::ended() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return ended_;
}
