/*
 * Plays the server for tests and runs the real client program against it. FakeServer listens on a
 * free loopback port and accept hands out a Peer, which answers the opening with handshake and
 * later commands with serve, recording lines, files and tracks for the test to inspect. LumbrinRun
 * starts the program in a child process with its output in temporary files. Peer reads lines and
 * raw data from one shared buffer, and closed_ tells a lost connection or time-out from an empty
 * line.
 */
#include "client/FakeServer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

Peer::~Peer() {
  if (fd_ >= 0) close(fd_);
}

void Peer::hangUp() {
  close(fd_);
  // Keeps the destructor from closing the same number again, which might belong to another file by
  // then.
  fd_ = -1;
  closed_ = true;
}

namespace {
// Does one read at most. False stands for a time-out, an error or the end of the connection alike.
bool fill(int fd, std::string& buffer, int timeoutMillis) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMillis) <= 0) return false;
  char chunk[65536];
  ssize_t n = recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer.append(chunk, n);
  return true;
}
}  // namespace

// Only the newline is removed, so the recorded request line still ends in a carriage return.
std::string Peer::readLine(int timeoutMillis) {
  if (fd_ < 0) return "";
  for (;;) {
    size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    if (!fill(fd_, buffer_, timeoutMillis)) {
      closed_ = true;
      return "";
    }
  }
}

// Also true when the client has closed its end, since poll reports that as readable.
bool Peer::inputWithin(int timeoutMillis) {
  if (buffer_.find('\n') != std::string::npos) return true;
  pollfd p = {fd_, POLLIN, 0};
  return fd_ >= 0 && poll(&p, 1, timeoutMillis) > 0;
}

std::string Peer::readRaw(size_t count, int timeoutMillis) {
  // The buffer may already hold data that arrived together with the command line. If the input
  // ends early, the result is shorter than count and closed_ is set.
  while (buffer_.size() < count) {
    if (!fill(fd_, buffer_, timeoutMillis)) {
      closed_ = true;
      break;
    }
  }
  std::string bytes = buffer_.substr(0, count);
  buffer_.erase(0, bytes.size());
  return bytes;
}

void Peer::send(const std::string& line) {
  std::string bytes = line + "\n";
  ssize_t ignored = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  (void)ignored;
}

void Peer::handshake(const std::vector<std::string>& features) {
  lines.push_back(readLine());  // the QVNP request line
  send("INFO REDodorud Pro 2.6.0");
  for (const std::string& f : features) send(f);
  send("OK connected");
  // Three commands follow the greeting in an anonymous start: setProtocol, system and user. A
  // login would be a fourth and is left to serve.
  for (int i = 0; i < 3; ++i) {
    lines.push_back(readLine());
    send("OK ");
  }
}

void Peer::serve(const std::function<bool(const std::string& line)>& special) {
  std::string current;
  for (;;) {
    std::string line = readLine();
    if (closed_) return;
    lines.push_back(line);
    // The test's handler goes first. True means that it has dealt with the line, so no standard
    // answer follows; it may also have hung up.
    if (special && special(line)) {
      if (closed_) return;
      continue;
    }
    std::istringstream words(line);
    std::string command, first, second;
    words >> command >> first >> second;
    if (command == "quit") {
      send("OK ");
      return;
    } else if (command == "putFile") {
      std::string mode, mtime;
      words >> mode >> mtime;
      // The bytes are read even for a file to be refused; left in the stream, they would be taken
      // for commands.
      files[first] = readRaw(std::stoul(second));
      send(first == refuse ? "ERR disk full" : "OK file stored");
    } else if (command == "putFileStart") {
      current = first;
      // Creates the entry, so a file without any data still shows up. `current` is kept because
      // putFileContinue carries a size but no name.
      files[current];
      send("OK file created");
    } else if (command == "putFileContinue") {
      size_t n = std::stoul(first);
      blockSizes.push_back(n);
      files[current] += readRaw(n);
      send(linkFiles ? "OK file linked" : "OK file continued");
    } else if (command == "putTrack") {
      size_t n = std::stoul(second);
      blockSizes.push_back(n);
      // Anything but "continue" begins a new track, so a "continue" needs an earlier track to add
      // to.
      if (first != "continue") tracks.emplace_back();
      tracks.back() += readRaw(n);
      send("OK file stored");
    } else {
      send("OK ");
    }
  }
}

FakeServer::FakeServer() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the system picks a free one, and getsockname reads it back. As
  // listen is called too, a client may connect before accept runs.
  bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd_, 4);
  socklen_t length = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
  port_ = ntohs(a.sin_port);
}

FakeServer::~FakeServer() { close(fd_); }

std::unique_ptr<Peer> FakeServer::accept(int timeoutMillis) {
  pollfd p = {fd_, POLLIN, 0};
  if (poll(&p, 1, timeoutMillis) <= 0) return nullptr;
  // Close-on-exec keeps programs started later from inheriting the socket; a copy held there would
  // keep the connection open after hangUp.
  int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<Peer>(fd);
}

std::string LumbrinRun::binary() {
  const char* dir = std::getenv("REDODORUD_BIN");
  if (dir != nullptr) return std::string(dir) + "/lumbrin";
  // Run by hand: the test binaries live in build/tests, lumbrin in build/bin.
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().string() +
         "/bin/lumbrin";
}

LumbrinRun::LumbrinRun(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env) {
  char outTemplate[] = "/tmp/lumbrin-out-XXXXXX";
  char errTemplate[] = "/tmp/lumbrin-err-XXXXXX";
  // mkstemp writes the final name into the array, so the paths are copied only after both calls.
  int out = mkstemp(outTemplate);
  int err = mkstemp(errTemplate);
  outPath_ = outTemplate;
  errPath_ = errTemplate;
  std::string program = binary();
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out, 1);
    dup2(err, 2);
    int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, 0);
    setsid();  // no controlling terminal: a password prompt cannot hang a test
    // Settings from the tester's own environment must not leak in; env is applied afterwards and
    // can set the same names.
    unsetenv("LUMBRIN_SERVER");
    unsetenv("LUMBRIN_USER");
    unsetenv("LUMBRIN_PASSWORD");
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails. _exit leaves without running the exit handlers copied from
    // the test process.
    _exit(127);
  }
  close(out);
  close(err);
}

LumbrinRun::~LumbrinRun() {
  // Still positive only if wait has not collected the child, so a test that gives up leaves no
  // process behind.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  unlink(outPath_.c_str());
  unlink(errPath_.c_str());
}

// Looks every 10 ms. Returns the exit status, or 128 plus the signal number (SIGKILL, 9, gives
// 137), or -1 if the program is still running at the end of the time.
int LumbrinRun::wait(int timeoutMillis) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // The number may be reused once the child is collected; -1 keeps signal and the destructor
      // from hitting another process.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

void LumbrinRun::signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

// Reads the file anew at each call, so it also shows what a running program has written so far.
std::string LumbrinRun::out() const {
  std::ifstream in(outPath_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string LumbrinRun::err() const {
  std::ifstream in(errPath_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
