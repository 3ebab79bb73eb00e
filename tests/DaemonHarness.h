// Black-box test support: a temporary server instance (main and "-root"
// configuration, spool, log, home, export and web directories), the built
// daemon started on it in the foreground on a port it chooses itself
// (portNo 0; it reports the port in the file REDodorudPortFile names), and
// a small client for the client protocol.
//
// When the harness ends it fails the running test if the daemon's output
// (its log, standard error included) holds a sanitizer report
// ("AddressSanitizer", "LeakSanitizer", "runtime error:"), and it keeps the
// instance directory of a failed test, naming it on standard error.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

// The reply to one command: the intermediate lines and the final line.
struct Reply {
  std::vector<std::string> lines;  // "HINT ...", "INFO ..."
  std::string final;               // "OK ..." or "ERR ..."
  bool ok() const { return final.rfind("OK", 0) == 0; }
  std::string text() const { return final.substr(final.find(' ') + 1); }
  bool has(const std::string& line) const;
};

class ProtocolClient {
 public:
  // Connects to 127.0.0.1:port. With `qvnp` the client switches at once with
  // the QVNP request line instead of waiting ten silent seconds.
  // `receiveBuffer` > 0 sets the socket's receive buffer before it connects
  // (a small one makes a client that stops reading fill up at once).
  ProtocolClient(int port, bool qvnp = true, int receiveBuffer = 0);
  ~ProtocolClient();
  ProtocolClient(const ProtocolClient&) = delete;
  ProtocolClient& operator=(const ProtocolClient&) = delete;

  // The greeting: every line up to and including the admission reply.
  Reply greeting();
  // Sends a line (a newline is added) and reads the reply.
  Reply command(const std::string& line);
  void sendRaw(const std::string& bytes);
  // Reads one line (without its newline); "" at the end of the connection.
  std::string readLine(int timeoutMillis = 20000);
  Reply readReply(int timeoutMillis = 20000);
  // True when the server closed the connection (within the time).
  bool closedByServer(int timeoutMillis = 5000);
  void close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buffer_;
};

class DaemonHarness {
 public:
  DaemonHarness();
  ~DaemonHarness();  // stops the daemon and removes the instance

  // Adds or replaces a line of the main (or root) configuration file
  // before start().
  void set(const std::string& key, const std::string& value);
  void setRoot(const std::string& key, const std::string& value);
  // Runs build/bin/simdrive on this instance's simulated drives.
  void simdrive(const std::string& arguments);
  // An environment variable of the daemon.
  void setEnv(const std::string& key, const std::string& value) { env_[key] = value; }
  // Writes the configuration files and starts the daemon; waits until it
  // accepts connections (std::runtime_error when it ends before).
  void start();
  // For a daemon that must refuse to start: its exit status, or
  // kStillRunning when it still runs after `timeoutMillis`.
  static constexpr int kStillRunning = -1000;
  int startExpectingExit(int timeoutMillis = 10000);
  // Starts the daemon as an administrator does, without --fg, and returns
  // the exit status of the starting process once it has returned (its
  // standard error: standardError()). On 0 the daemon it left running is
  // known by its pid file and port file; stop() ends it.
  int startInBackground();
  std::string standardError() const;
  // Forks and runs the daemon on this instance without waiting for it
  // (--stdout; with --fg when `foreground`, standard error then joins the
  // log, else it goes to standardError()). The caller owns the child.
  pid_t launch(bool foreground);
  // Whether the process is gone (or a zombie that nobody reaped yet).
  static bool processGone(pid_t pid);
  pid_t backgroundPid() const { return backgroundPid_; }
  // SIGTERM; returns the exit status (or -1; 0 for a background daemon
  // that is gone).
  int stop();
  // Waits for the daemon to end by itself: its exit status, 1000 + the
  // signal that ended it, or kStillRunning after `timeoutMillis`.
  int waitForEnd(int timeoutMillis = 30000);
  void signal(int sig);

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }
  std::string path(const std::string& relative) const { return dir_ + "/" + relative; }
  // What the daemon wrote to its standard output (the log with --stdout).
  std::string log() const;
  // Waits until the log contains `text`.
  bool waitForLog(const std::string& text, int timeoutMillis = 30000) const;
  static std::string binary(const std::string& name);
  // A connection to 127.0.0.1:port (TCP_NODELAY set), or -1.
  static int connectLoopback(int port, int receiveBuffer = 0);
  // A loopback port that was free a moment ago.
  static int freeLoopbackPort();
  // Puts a fake `mail` first on the daemon's PATH: it keeps its arguments in
  // mail.args and its text in mail.body and ends with `exitStatus`.
  void installFakeMail(int exitStatus = 0);
  // The password of the last mail the fake program received.
  std::string mailedPassword() const;
  static std::string readFile(const std::string& path);
  static void writeFile(const std::string& path, const std::string& text);

 private:
  void writeConfig();
  void checkSanitizerReports();
  // Points the path item `item` at the built simulated tool `program`, or
  // at a stand-in in this instance when the build has none yet.
  void useSimulatedTool(const std::string& item, const std::string& program,
                        const std::string& versionLine);
  std::string dir_;
  int exitStatus_ = -1;
  bool sanitizerChecked_ = false;
  int port_ = 0;
  pid_t pid_ = -1;
  pid_t backgroundPid_ = -1;
  std::vector<std::pair<std::string, std::string>> main_, root_;
  std::map<std::string, std::string> env_;
};
