/*
 * Runs the built daemon as a child process on a throwaway directory with simulated drives, and
 * talks to it over a loopback socket. Settings collect in memory and reach the disk when launch()
 * writes them, just before it forks. start() then learns the port from a file the daemon writes,
 * and a ProtocolClient is opened on that port. pid_ and backgroundPid_ tell whether there is still
 * a process to end: a successful wait for the foreground child sets pid_ back to -1, and later
 * calls rely on that. The destructor ends the daemon first and judges its output afterwards.
 */
#include "tests/DaemonHarness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "os/Io.h"
#include "os/TestLoopback.h"

namespace fs = std::filesystem;

bool Reply::has(const std::string& line) const {
  // Compares whole lines of the intermediate part; neither a prefix nor the final line matches.
  for (const std::string& l : lines)
    if (l == line) return true;
  return false;
}

int DaemonHarness::freeLoopbackPort() { return loopback::freePort(); }

// As lumbrin does: a command line and the end of its raw data must not wait
// for the server's delayed acknowledgement.
int DaemonHarness::connectLoopback(int port, int receiveBuffer) {
  return loopback::connect(port, true, receiveBuffer);
}

ProtocolClient::ProtocolClient(int port, bool qvnp, int receiveBuffer) {
  fd_ = DaemonHarness::connectLoopback(port, receiveBuffer);
  if (fd_ < 0) throw std::runtime_error("cannot connect");
  // Nothing is read here. The server's greeting stays queued until greeting() fetches it, which
  // must come before the first command(), or each command would get the reply to the one before.
  if (qvnp) sendRaw("QVNP / HTTP/1.0\r\n");
}

ProtocolClient::~ProtocolClient() { close(); }

void ProtocolClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // The -1 makes a second close harmless, such as the destructor's after an explicit one. buffer_
  // is kept, so complete lines already received can still be read.
  fd_ = -1;
}

void ProtocolClient::sendRaw(const std::string& bytes) {
  // A server that takes nothing for a minute is as good as gone; the reply
  // the test then waits for tells.
  os::sendAll(fd_, bytes.data(), bytes.size(), std::chrono::seconds(60));
}

// Serves lines from buffer_ and reads the socket only when no full line is there. If one read
// brings "INFO a\nOK \n", the first call returns "INFO a" and the next "OK " without a read. An
// empty string can mean an empty line, a timeout or the end of the connection.
std::string ProtocolClient::readLine(int timeoutMillis) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
  for (;;) {
    size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Less than a millisecond left counts as 0 and ends the wait here. poll() thus always gets a
    // positive time; a negative one would make it wait forever.
    if (left.count() <= 0) return "";
    pollfd p = {fd_, POLLIN, 0};
    // Covers a timeout as well as a signal that interrupts poll(); the loop then works out the
    // remaining time again.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) return "";
    buffer_.append(chunk, n);
  }
}

// The timeout starts anew for each line, so a long reply may take longer in all. When the lines
// stop before an OK or ERR, `final` stays empty and ok() is false, while the lines read so far are
// still returned.
Reply ProtocolClient::readReply(int timeoutMillis) {
  Reply reply;
  for (;;) {
    std::string line = readLine(timeoutMillis);
    if (line.empty()) return reply;
    if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0) {
      reply.final = line;
      return reply;
    }
    reply.lines.push_back(line);
  }
}

Reply ProtocolClient::greeting() { return readReply(); }

Reply ProtocolClient::command(const std::string& line) {
  sendRaw(line + "\n");
  return readReply();
}

bool ProtocolClient::closedByServer(int timeoutMillis) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return true;
      // Pending data does not hide the close: it is moved to buffer_, where readLine() still finds
      // it, and the loop goes on until read() reports the end or an error.
      buffer_.append(chunk, n);
    }
  }
  return false;
}

DaemonHarness::DaemonHarness() {
  // mkdtemp() replaces the X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char name[] = "/tmp/redodorud-instance-XXXXXX";
  dir_ = mkdtemp(name);
  for (const char* sub : {"etc", "spool", "log", "home", "export", "http", "bin"})
    fs::create_directories(dir_ + "/" + sub);
  // The daemon binds a port of its own choosing and reports it (start()).
  set("portNo", "0");
  set("spoolDir", dir_ + "/spool");
  set("logDir", dir_ + "/log");
  set("homeDir", dir_ + "/home");
  set("exportDir", dir_ + "/export");
  set("httpDir", dir_ + "/http");
  set("logLevel", "4");
  set("simulation", "on");
  set("cdrecordSimulationPath", binary("cdrecord-dummy"));
  setRoot("user", "root");
  setRoot("group", "root");
  // Every reload checks the installation: the tools named by the path
  // items, the accounts file and the directories must be there.
  set("setSchedulerPath", binary("setScheduler"));
  useSimulatedTool("cdrdaoSimulationPath", "cdrdao-dummy", "");
  useSimulatedTool("growisofsSimulationPath", "growisofs-dummy",
                   "* growisofs by <appro@fy.chalmers.se>, version 7.1,");
  useSimulatedTool("DVDplusRW_formatSimulationPath", "dvd+rw-format-dummy", "");
  // The verify tool itself reads the simulated discs through their device
  // files; it needs no simulated twin.
  set("verifySimulationPath", fs::absolute(binary("QVNverify")).string());
  writeFile(dir_ + "/etc/accounts", "");
  // One simulated CD writer with a blank CD-R; tests add more with simdrive().
  simdrive("add 0");
  simdrive("insert 0 CD-R");
}

void DaemonHarness::useSimulatedTool(const std::string& item, const std::string& program,
                                     const std::string& versionLine) {
  std::string built = binary(program);
  if (access(built.c_str(), X_OK) == 0) {
    set(item, built);
    return;
  }
  // This build does not simulate the tool yet: a stand-in answers the
  // installation checks' version call and refuses everything else loudly.
  std::string path = dir_ + "/bin/" + program;
  fs::create_directories(dir_ + "/bin");
  // The version line stands in single quotes in the script, which keeps the shell from expanding
  // its * and < characters. It must therefore hold no single quote itself.
  writeFile(path, "#!/bin/sh\n# Stand-in for " + program + ", not simulated in this build.\n" +
                      "if [ \"$1\" = -version ]; then echo '" + versionLine + "'; exit 0; fi\n" +
                      "echo \"" + program + ": not simulated in this build\" >&2\nexit 1\n");
  chmod(path.c_str(), 0755);
  set(item, path);
}

void DaemonHarness::simdrive(const std::string& arguments) {
  // The line goes through the shell, which splits `arguments` into words; a value with spaces or
  // shell characters needs its own quotes.
  std::string command =
      binary("simdrive") + " --dir " + dir_ + "/drives " + arguments + " > /dev/null";
  if (system(command.c_str()) != 0) throw std::runtime_error("simdrive " + arguments + " failed");
}

DaemonHarness::~DaemonHarness() {
  // The order matters. A leak report is printed when the process ends, so the daemon must be gone
  // before its output is searched. A report found there counts as a failure, so the check must
  // precede HasFailure(), or the directory would be deleted along with the evidence.
  stop();
  checkSanitizerReports();
  if (::testing::Test::HasFailure()) {
    // Kept for the post-mortem: configuration, log, spool and drives.
    std::fprintf(stderr, "DaemonHarness: instance of the failed test kept in %s\n", dir_.c_str());
    return;
  }
  fs::remove_all(dir_);
}

void DaemonHarness::checkSanitizerReports() {
  if (sanitizerChecked_) return;
  sanitizerChecked_ = true;
  std::string out = log();
  for (const char* mark : {"AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
    size_t at = out.find(mark);
    if (at == std::string::npos) continue;
    // Goes back to the start of the line that holds the mark. In "a\nx runtime error:" the mark is
    // at 4 and the newline at 1, so the excerpt begins at 2; on the first line there is no newline
    // and it begins at 0.
    size_t begin = out.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    ADD_FAILURE() << "the daemon reported \"" << mark << "\" (instance " << dir_ << "):\n"
                  << out.substr(begin, 4000);
    return;
  }
}

// Replaces the value of a known key in place, so the file gets one line per key and a test can
// override what the constructor entered. A change made after launch() waits in memory for the next
// launch.
void DaemonHarness::set(const std::string& key, const std::string& value) {
  for (auto& entry : main_)
    if (entry.first == key) {
      entry.second = value;
      return;
    }
  main_.emplace_back(key, value);
}

void DaemonHarness::setRoot(const std::string& key, const std::string& value) {
  for (auto& entry : root_)
    if (entry.first == key) {
      entry.second = value;
      return;
    }
  root_.emplace_back(key, value);
}

// Both files are written afresh at each launch. The streams close on return, so the text is
// complete before launch() forks.
void DaemonHarness::writeConfig() {
  std::ofstream main(dir_ + "/etc/config"), root(dir_ + "/etc/config-root");
  for (const auto& [key, value] : main_) main << key << "=" << value << "\n";
  for (const auto& [key, value] : root_) root << key << "=" << value << "\n";
}

// Without the environment variable the path is relative to the working directory. A tool that is
// run from another directory needs fs::absolute() around it.
std::string DaemonHarness::binary(const std::string& name) {
  const char* bin = getenv("REDODORUD_BIN");
  return std::string(bin ? bin : "build/bin") + "/" + name;
}

pid_t DaemonHarness::launch(bool foreground) {
  writeConfig();
  std::string program = binary("REDodorud");
  std::string out = dir_ + "/stdout";
  std::string err = foreground ? out : dir_ + "/stderr";
  std::string config = dir_ + "/etc/config";
  std::string pidFile = dir_ + "/REDodorud.pid";
  std::string portFile = dir_ + "/port";
  // The port file of an earlier run must go before the fork, or start() would take its old port
  // for the new daemon's.
  unlink(portFile.c_str());
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    // In the foreground fd is still the output file, so both streams share one descriptor and one
    // file offset and do not overwrite each other.
    if (!foreground) fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    setenv("REDodorudConfig", config.c_str(), 1);
    setenv("pidFile", pidFile.c_str(), 1);
    setenv("REDodorudSimulation", (dir_ + "/drives").c_str(), 1);
    setenv("REDodorudPortFile", portFile.c_str(), 1);
    // Set last and with overwriting on, so a variable from setEnv() wins over the four above.
    for (const auto& [key, value] : env_) setenv(key.c_str(), value.c_str(), 1);
    if (foreground)
      execl(program.c_str(), program.c_str(), "--fg", "--stdout", static_cast<char*>(nullptr));
    else
      execl(program.c_str(), program.c_str(), "--stdout", static_cast<char*>(nullptr));
    // Reached only when execl() failed. _exit() skips the exit handlers and stdio buffers copied
    // from the test process; start() then reports status 127.
    _exit(127);
  }
  return pid;
}

int DaemonHarness::startInBackground() {
  pid_t starter = launch(false);
  int status = 0;
  if (waitpid(starter, &status, 0) != starter) return -1;
  int result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (result != 0) return result;
  // Read once, without polling: the daemon must have written both files by the time the starting
  // process returns 0. A missing file leaves the old value in place.
  std::string pid = readFile(dir_ + "/REDodorud.pid");
  std::string port = readFile(dir_ + "/port");
  if (!pid.empty()) backgroundPid_ = std::stoi(pid);
  if (!port.empty()) port_ = std::stoi(port);
  return result;
}

std::string DaemonHarness::standardError() const { return readFile(dir_ + "/stderr"); }

bool DaemonHarness::processGone(pid_t pid) {
  // A process whose parent has gone may stay a zombie until init reaps it.
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may contain a ')' itself, so the last one is
  // sought. "12 (REDodorud) Z 1" gives ") Z", a zombie; no stat file at all means that the process
  // is gone.
  size_t close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.compare(close, 3, ") Z") == 0);
}

void DaemonHarness::start() {
  pid_ = launch(true);
  std::string portFile = dir_ + "/port";
  // Ready when the daemon has reported the port it listens on (it writes the
  // file once the socket is listening, so no probe is needed).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    std::string reported = readFile(portFile);
    // The newline marks the number as complete; without this check, "81" could be read from a
    // half-written "8123".
    if (!reported.empty() && reported.back() == '\n') {
      port_ = std::stoi(reported);
      break;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is reaped, so its pid must not be signalled or waited for again. exitStatus_
      // keeps the result for startExpectingExit(), which catches the exception.
      pid_ = -1;
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      throw std::runtime_error("daemon did not start: " + log());
    }
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("daemon did not start: " + log());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int DaemonHarness::startExpectingExit(int timeoutMillis) {
  try {
    start();
  } catch (const std::runtime_error&) {
    return exitStatus_;
  }
  // Still running: wait for it to end on its own.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The daemon is left running and pid_ stays set, so stop() can still end it.
  return kStillRunning;
}

int DaemonHarness::waitForEnd(int timeoutMillis) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // Exit statuses go up to 255, so the two ranges cannot meet: SIGKILL, signal 9, gives 1009.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Also returned at once when pid_ is already -1, as after an earlier successful wait.
  return kStillRunning;
}

int DaemonHarness::stop() {
  if (backgroundPid_ > 0) {
    // Not this process's child: gone is all that can be known.
    kill(backgroundPid_, SIGTERM);
    // 400 steps of 50 ms give the daemon 20 seconds before SIGKILL.
    for (int i = 0; i < 400 && !processGone(backgroundPid_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!processGone(backgroundPid_)) kill(backgroundPid_, SIGKILL);
    backgroundPid_ = -1;
    return 0;
  }
  // Makes a further call harmless; the destructor calls stop() even when the test has done so.
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  // A minute at most: the sanitizer build's leak check at the end scans the
  // whole process, which a loaded machine stretches far beyond its usual
  // fraction of a second.
  for (int i = 0; i < 1200; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  // SIGKILL cannot be caught, so this wait may block; it reaps the child and leaves no zombie.
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return -1;
}

void DaemonHarness::signal(int sig) {
  // The guard is essential: kill() with pid -1 would signal every process the user may signal.
  if (pid_ > 0) kill(pid_, sig);
}

// A missing file reads as an empty string, which start() and processGone() depend on.
std::string DaemonHarness::readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

void DaemonHarness::writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

std::string DaemonHarness::log() const { return readFile(dir_ + "/stdout"); }

// Searches the whole log each time, so text written before the call counts too. launch() truncates
// the file, so an earlier run's text does not.
bool DaemonHarness::waitForLog(const std::string& text, int timeoutMillis) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
  while (std::chrono::steady_clock::now() < deadline) {
    if (log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void DaemonHarness::installFakeMail(int exitStatus) {
  std::string bin = dir_ + "/bin";
  fs::create_directories(bin);
  writeFile(bin + "/mail", "#!/bin/sh\necho \"$@\" > " + dir_ + "/mail.args\ncat > " + dir_ +
                               "/mail.body\nexit " + std::to_string(exitStatus) + "\n");
  chmod((bin + "/mail").c_str(), 0755);
  // Must come before start(), since the variable is handed over at launch. The old PATH follows,
  // so other programs are still found.
  setEnv("PATH", bin + ":" + getenv("PATH"));
}

std::string DaemonHarness::mailedPassword() const {
  std::string body = readFile(dir_ + "/mail.body");
  size_t at = body.find("Password: ");
  // 10 is the length of "Password: ", and the 8 characters after it are returned. With no mail or
  // no such text the result is empty.
  return at == std::string::npos ? "" : body.substr(at + 10, 8);
}
