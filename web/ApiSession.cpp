#include "web/ApiSession.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/Log.h"
#include "os/Io.h"

namespace {

ApiSession::Starter starter;  // set once at start-up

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

ApiSession::ApiSession(int fd, std::string id) : fd_(fd), id_(std::move(id)) {}

ApiSession::~ApiSession() { ::close(fd_); }

std::shared_ptr<ApiSession> ApiSession::connect(std::string& error) {
  std::string id = randomId();
  int pair[2];
  if (!starter || id.empty() || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    error = "the server cannot start a connection now";
    return nullptr;
  }
  std::shared_ptr<ApiSession> session(new ApiSession(pair[0], id));
  starter(pair[1]);  // the handler's thread owns pair[1] from here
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

bool ApiSession::send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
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

ApiSession::Reply ApiSession::command(const std::string& line) {
  long long received = 0;
  return upload(line, 0, nullptr, received);
}

ApiSession::Reply ApiSession::upload(const std::string& line, long long size,
                                     const std::function<long(char*, long)>& read,
                                     long long& received) {
  std::lock_guard<std::mutex> one(commandMutex_);
  Reply reply;
  size_t start;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    start = lines_.size();
    if (jobStart_ >= 0 || ended_) {
      reply.text = ended_ ? "connection closed" : "the project is being burnt";
      return reply;
    }
  }
  received = 0;
  if (!send(line + "\n")) {
    reply.text = "connection closed";
    return reply;
  }
  std::vector<char> buffer(size > 0 ? 64 * 1024 : 0);
  long long left = size;
  bool fromBody = read != nullptr;
  while (left > 0) {
    long want = static_cast<long>(std::min<long long>(left, static_cast<long long>(buffer.size())));
    long n = 0;
    if (fromBody) {
      // The handler answered early: it refused and now only discards.
      std::unique_lock<std::mutex> lock(mutex_);
      bool answered = false;
      for (size_t at = start; at < lines_.size(); ++at) answered |= isFinal(lines_[at]);
      lock.unlock();
      if (!answered) n = read(buffer.data(), want);
      if (n <= 0) fromBody = false;
    }
    if (n <= 0) {
      std::memset(buffer.data(), 0, static_cast<size_t>(want));
      n = want;
    } else {
      received += n;
    }
    if (!send(std::string(buffer.data(), static_cast<size_t>(n)))) break;
    left -= n;
  }
  long final = waitFinal(start);
  std::lock_guard<std::mutex> guard(mutex_);
  if (final < 0) {
    reply.text = "connection closed";
    return reply;
  }
  reply.ok = lines_[final].rfind("OK", 0) == 0;
  reply.text = textOf(lines_[final]);
  reply.lines.assign(lines_.begin() + static_cast<long>(start), lines_.begin() + final);
  return reply;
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
