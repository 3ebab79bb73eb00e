#include "os/Process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "core/Exception.h"
#include "core/Log.h"
#include "core/Util.h"
#include "os/Directory.h"
#include "os/Io.h"
#include "os/LineReader.h"

extern char** environ;

namespace {

// The executable for `program`: itself when it names a path, else the first
// executable regular file of that name in PATH. Done before the fork, because
// the child may only make async-signal-safe calls (execvp's search is not
// one). Unknown names stay bare; execve then fails and the child exits 128.
std::string resolveProgram(const std::string& program) {
  if (program.empty() || program.find('/') != std::string::npos) return program;
  const char* path = getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t begin = 0;
  while (begin <= dirs.size()) {
    size_t end = dirs.find(':', begin);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(begin, end - begin);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0)
      return candidate;
    begin = end + 1;
  }
  return program;
}

// In the child: `fd` moved above the standard streams (when it is one of
// them) so that the dup2 calls below cannot overwrite each other's source.
int liftAboveStandard(int fd) {
  if (fd >= 0 && fd <= 2) return fcntl(fd, F_DUPFD_CLOEXEC, 3);
  return fd;
}

bool dupTo(int from, int to) {
  if (from == to) return fcntl(to, F_SETFD, 0) == 0;  // keep it across exec
  int r;
  do {
    r = dup2(from, to);
  } while (r < 0 && errno == EINTR);
  return r >= 0;
}

std::mutex childEnvironmentMutex;
std::map<std::string, std::string> childEnvironmentOverrides;  // guarded by the mutex
thread_local int runningHere = 0;  // children of this thread not yet collected

}  // namespace

void Process::setChildEnvironment(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(childEnvironmentMutex);
  childEnvironmentOverrides[name] = value;
}

std::vector<std::string> Process::childEnvironment() {
  std::map<std::string, std::string> overrides;
  {
    std::lock_guard<std::mutex> lock(childEnvironmentMutex);
    overrides = childEnvironmentOverrides;
  }
  std::vector<std::string> variables;
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    if (!overrides.count(text.substr(0, text.find('=')))) variables.push_back(std::move(text));
  }
  for (const auto& [name, value] : overrides) variables.push_back(name + "=" + value);
  return variables;
}

int Process::runningOnThisThread() { return runningHere; }

Process::Process(const String& program) { args_.push_back(program.str().substr(0, kMaxArgLength)); }

Process::~Process() {
  if (pid_ > 0 && result_ == -1) {
    ::kill(pid_, SIGKILL);
    collect(0);
  }
  theLog.trace("Process", "~Process() %s %d result = %d", program(), static_cast<int>(pid_),
               result_);
  reader_.reset();
  closeFd(logFd_);
  closeFd(inputRead_);
  closeFd(inputWrite_);
  closeFd(outputRead_);
  closeFd(outputWrite_);
  closeFd(errorRead_);
  closeFd(errorWrite_);
}

void Process::closeFd(int& fd) {
  if (fd >= 0) ::close(fd);  // never retried: Linux releases the descriptor even on EINTR
  fd = -1;
}

void Process::addArg(const char* format, ...) {
  if (static_cast<int>(args_.size()) >= kMaxArgs - 1)
    throw new Exception("Process::addArg: to many args");
  char buffer[kMaxArgLength + 1];
  va_list list;
  va_start(list, format);
  vsnprintf(buffer, sizeof buffer, format, list);
  va_end(list);
  args_.emplace_back(buffer);
}

void Process::addArgText(const String& text) {
  if (static_cast<int>(args_.size()) >= kMaxArgs - 1)
    throw new Exception("Process::addArg: to many args");
  args_.push_back(text.str().substr(0, kMaxArgLength));
}

void Process::setLog(const std::string& path) {
  closeFd(logFd_);
  if (theLog.level() >= 9) {
    Directory::makeParents(path);
    int fd;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    } while (fd < 0 && errno == EINTR);
    logFd_ = fd;
    logTarget_ = fd >= 0 ? LogTarget::kFile : LogTarget::kNone;
  } else {
    logTarget_ = LogTarget::kShared;
  }
}

void Process::logCommandLine() {
  theLog.printf(4, "Process: <%s>", args_[0].c_str());
  for (size_t i = 1; i < args_.size(); ++i)
    theLog.printf(4, "%8d: <%s>", static_cast<int>(i), args_[i].c_str());
}

void Process::setInput(int fd) {
  if (inputHandedOver_) closeFd(inputRead_);
  if (fd >= 0) os::setCloseOnExec(fd);
  inputRead_ = fd;
  inputHandedOver_ = fd >= 0;
}

void Process::start(const char* workingDirectory, bool separateErrors) {
  if (pid_ != -1) throw new Exception("Process::start: already started");
  int fds[2];
  if (!inputHandedOver_) {
    if (pipe2(fds, O_CLOEXEC) != 0) throw new Exception("outPipe failed");
    inputRead_ = fds[0];
    inputWrite_ = fds[1];
  }
  if (pipe2(fds, O_CLOEXEC) != 0) throw new Exception("inPipe failed");
  outputRead_ = fds[0];
  outputWrite_ = fds[1];
  if (separateErrors) {
    if (pipe2(fds, O_CLOEXEC) != 0) throw new Exception("errPipe failed");
    errorRead_ = fds[0];
    errorWrite_ = fds[1];
  }

  // Everything the child needs is prepared here, before the fork: after it,
  // in a multi-threaded server, the child may only make async-signal-safe
  // calls (no allocation, no locks).
  std::string executable = resolveProgram(args_[0]);
  std::vector<char*> argv;
  argv.reserve(args_.size() + 1);
  for (std::string& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = childEnvironment();
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::string directory = workingDirectory ? workingDirectory : "";
  const bool changeDirectory = workingDirectory != nullptr;
  sigset_t noSignals;
  sigemptyset(&noSignals);
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  const int childIn = inputRead_, childOut = outputWrite_;
  const int childErr = separateErrors ? errorWrite_ : outputWrite_;
  const std::vector<int>& kept = kept_;

  pid_t pid = fork();
  if (pid < 0) throw new Exception("fork failed");
  if (pid == 0) {
    // The server blocks signals on its threads (they are taken by sigwait)
    // and may ignore some; a tool must start with the default set, or a
    // terminate could never end it.
    sigprocmask(SIG_SETMASK, &noSignals, nullptr);
    for (int sig : {SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD})
      sigaction(sig, &defaultAction, nullptr);
    int in = liftAboveStandard(childIn);
    int out = liftAboveStandard(childOut);
    int err = childErr == childOut ? out : liftAboveStandard(childErr);
    if (in < 0 || out < 0 || err < 0 || !dupTo(in, 0) || !dupTo(out, 1) || !dupTo(err, 2))
      _exit(kExecFailed);
    // Only the standard streams and the kept descriptors go to the tool,
    // even if a descriptor somewhere in the server lacks close-on-exec.
    unsigned from = 3;
    for (int fd : kept) {
      if (static_cast<unsigned>(fd) < from) continue;
      if (static_cast<unsigned>(fd) > from) close_range(from, static_cast<unsigned>(fd) - 1, 0);
      fcntl(fd, F_SETFD, 0);
      from = static_cast<unsigned>(fd) + 1;
    }
    close_range(from, ~0U, 0);
    if (changeDirectory && chdir(directory.c_str()) != 0) _exit(kChdirFailed);
    execve(executable.c_str(), argv.data(), envp.data());
    _exit(kExecFailed);
  }

  pid_ = pid;
  counted_ = true;
  ++runningHere;
  theLog.trace("Process", "start() %s %d", program(), static_cast<int>(pid_));
  closeFd(inputRead_);
  inputHandedOver_ = false;
  closeFd(outputWrite_);
  closeFd(errorWrite_);
  reader_ = std::make_unique<LineReader>(separateErrors ? errorRead_ : outputRead_);
}

void Process::keepDescriptors(const std::vector<int>& fds) {
  for (int fd : fds)
    if (fd > 2) kept_.push_back(fd);
  std::sort(kept_.begin(), kept_.end());
  kept_.erase(std::unique(kept_.begin(), kept_.end()), kept_.end());
}

const String* Process::readLine(int timeoutSeconds) {
  if (!reader_) return nullptr;
  std::string text;
  if (!reader_->readLine(text, timeoutSeconds)) return nullptr;
  line_ = String(text);
  writeLogLine(text);
  return &line_;
}

void Process::writeLogLine(const std::string& line) {
  if (logTarget_ == LogTarget::kFile) {
    std::string copy = line + "\n";
    // One write per line: the file is current after every line.
    os::writeAll(logFd_, copy.data(), copy.size());
  } else if (logTarget_ == LogTarget::kShared && theLog.level() >= 5) {
    char prefix[24];
    snprintf(prefix, sizeof prefix, "S%05d ", static_cast<int>(pid_));
    LOG_PRINT(5, (std::string(prefix) + line).c_str());
  }
}

bool Process::hasLine() const { return reader_ && reader_->hasLine(); }

int Process::collect(int options) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, options);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return -1;  // WNOHANG: still running
  if (counted_) {
    counted_ = false;
    --runningHere;
  }
  if (r < 0)
    result_ = kWaitFailed;
  else if (WIFEXITED(status))
    result_ = WEXITSTATUS(status);
  else if (WIFSTOPPED(status))
    result_ = kStopped;
  else if (WIFSIGNALED(status))
    result_ = kSignalBase + WTERMSIG(status);
  else
    result_ = kWaitFailed;
  return result_;
}

int Process::getResult() {
  theLog.trace("Process", "getResult() %d %d", static_cast<int>(pid_), result_);
  if (pid_ <= 0 || result_ != -1) return result_;
  reader_.reset();
  return collect(0);
}

int Process::run() {
  start(nullptr, false);
  while (readLine(0) != nullptr) {
  }
  return getResult();
}

void Process::terminate() {
  if (pid_ <= 0 || result_ != -1) return;
  ::kill(pid_, SIGTERM);
  // Nobody reads the output any more: closing it keeps a tool that writes
  // while it shuts down from blocking on a full pipe.
  reader_.reset();
  closeFd(outputRead_);
  closeFd(errorRead_);
  for (int i = 0; i < 1000; ++i) {
    if (collect(WNOHANG) != -1) return;
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  ::kill(pid_, SIGKILL);
  collect(0);
}

int Process::releaseOutputFd() {
  int fd = outputRead_;
  if (reader_ && reader_->fd() == fd) reader_.reset();
  outputRead_ = -1;
  return fd;
}

ssize_t Process::readOutput(void* buffer, size_t size) {
  if (outputRead_ < 0) {
    errno = EBADF;
    return -1;
  }
  int flags = fcntl(outputRead_, F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(outputRead_, F_SETFL, flags | O_NONBLOCK);
  return os::readSome(outputRead_, buffer, size);
}

ssize_t Process::writeInput(const void* buffer, size_t size) {
  if (inputWrite_ < 0) {
    errno = EBADF;
    return -1;
  }
  int flags = fcntl(inputWrite_, F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(inputWrite_, F_SETFL, flags | O_NONBLOCK);
  return os::writeSome(inputWrite_, buffer, size);
}

void Process::closeInput() { closeFd(inputWrite_); }

int Process::waitIO() {
  struct pollfd p[2] = {{outputRead_, POLLIN, 0}, {inputWrite_, POLLOUT, 0}};
  if (outputRead_ < 0 && inputWrite_ < 0) return 0;  // nothing could ever become ready
  int n;
  do {
    n = ::poll(p, 2, -1);
  } while (n < 0 && errno == EINTR);
  return n;
}
