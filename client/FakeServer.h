// Test support: a scripted stand-in for the server on a loopback port, and
// a way to run the built lumbrin against it. The fake records every line
// and every raw block it receives and answers from the test's script, so a
// test can check the exact bytes the client sends.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // One line without its newline; "" with closed() true at the end, or
  // after timeoutMillis.
  std::string readLine(int timeoutMillis = 10000);
  std::string readRaw(size_t count, int timeoutMillis = 10000);
  void send(const std::string& line);  // adds the newline
  bool closed() const { return closed_; }
  // True when a line is buffered or input arrives within timeoutMillis.
  bool inputWithin(int timeoutMillis);
  // Drops the connection, as a server that dies does.
  void hangUp();

  // The greeting of a server with these feature lines, then "OK connected";
  // then answers setProtocol, system and user with OK.
  void handshake(const std::vector<std::string>& features = {"HINT anonymousUse",
                                                             "HINT maxCopies 3"});

  // Answers commands until quit or the end of the connection: OK for all,
  // reading the raw bytes after putFile, putFileContinue and putTrack. `special` may
  // answer a line itself (return true). Everything is recorded.
  void serve(const std::function<bool(const std::string& line)>& special = nullptr);
  std::vector<std::string> lines;            // every command line received
  std::map<std::string, std::string> files;  // putFile(Start) name -> bytes
  std::vector<std::string> tracks;           // bytes of each putTrack track
  std::vector<size_t> blockSizes;            // sizes of putFileContinue / putTrack blocks
  bool linkFiles = false;                    // answer blocks with "file linked"
  std::string refuse;                        // putFile of this name: "ERR disk full"

 private:
  int fd_;
  bool closed_ = false;
  std::string buffer_;
};

class FakeServer {
 public:
  FakeServer();
  ~FakeServer();
  int port() const { return port_; }
  // Waits for the client; null after the time-out.
  std::unique_ptr<Peer> accept(int timeoutMillis = 10000);

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The built lumbrin, run with its output in files (never a terminal).
class LumbrinRun {
 public:
  LumbrinRun(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
  ~LumbrinRun();
  // Waits for the end: the exit status (-1 after the time-out, then killed).
  int wait(int timeoutMillis = 20000);
  void signal(int sig);
  std::string out() const;
  std::string err() const;
  static std::string binary();

 private:
  pid_t pid_ = -1;
  std::string outPath_, errPath_;
};
