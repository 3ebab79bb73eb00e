// One external tool run as a child process: its argument list, pipes to its
// standard streams, a line reader on its output, a log of that output, and
// its exit result.
//
// A Process lives on the stack of the connection thread that runs the tool
// and is never shared between threads. It owns the child: the destructor
// kills (SIGKILL) and reaps a child whose result was not collected, so no
// zombie outlives the object and no exception path leaks a running tool.
//
// No shell is ever involved: the program is executed directly with the
// argument list (a bare name is looked up in PATH before the fork). Every
// descriptor is opened close-on-exec, and the child closes any other
// descriptor above 2 before it executes, so a tool inherits nothing but its
// three standard streams and the descriptors it is given by keepDescriptors.
//
// Usual order: construct, addArg..., setLog(next child-log name),
// logCommandLine, start (or run), readLine until none, getResult.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "core/String.h"

class LineReader;

class Process {
 public:
  static constexpr int kMaxArgs = 256;  // slots, including slot 0 and the null slot
  static constexpr int kMaxArgLength = 1023;

  // Result values of getResult beside the exit status 0..255.
  static constexpr int kExecFailed = 128;   // the program could not be executed
  static constexpr int kChdirFailed = 129;  // the working directory is unusable
  static constexpr int kWaitFailed = 256;
  static constexpr int kStopped = 257;
  static constexpr int kSignalBase = 1000;  // 1000 + signal number

  // `program`: a path, or a bare name looked up in PATH.
  explicit Process(const String& program);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  virtual ~Process();

  // Appends one argument, formatted printf-style (at most 1023 characters).
  // Throws Exception* "Process::addArg: to many args" when 255 slots are used.
  void addArg(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Appends one text unchanged (never read as a format).
  void addArgText(const String& text);

  // The output log target. At log level 9 or more: the file `path` (parent
  // directories created with mode 0700, truncated); if it cannot be opened,
  // no target. Below level 9: the shared log, level 5, "S%05d <line>".
  void setLog(const std::string& path);
  // Level 4: "Process: <program>" and "%8d: <arg>" for each argument.
  void logCommandLine();

  // Uses `fd` as the child's standard input instead of a new pipe. Takes
  // ownership: it is closed in the server right after the fork (or by the
  // destructor when start is never reached).
  void setInput(int fd);

  // Descriptors the child keeps under their own numbers (files the server
  // opened and checked, which the tool reads as /proc/self/fd/N). The
  // caller keeps owning them and keeps them open until the tool has ended.
  void keepDescriptors(const std::vector<int>& fds);

  // Starts the child. `workingDirectory` null: the server's own. With
  // `separateErrors` the child's standard error gets a pipe of its own and
  // the line reader reads that one, leaving the output pipe for raw data;
  // otherwise standard error is merged into the output.
  // Throws Exception* "outPipe failed", "inPipe failed", "errPipe failed",
  // "fork failed". An exec failure shows as the result 128, a chdir
  // failure as 129.
  void start(const char* workingDirectory = nullptr, bool separateErrors = false);

  // Sets a variable that every child started from now on gets in place of
  // the server's own (HOME from the configuration's homeDir). The server's
  // environment itself is never changed once threads run: setenv would race
  // with getenv and localtime_r on other threads. Thread-safe.
  static void setChildEnvironment(const std::string& name, const std::string& value);
  // The environment a child gets: the server's, with those variables set.
  static std::vector<std::string> childEnvironment();

  // The next output line, or null at end of output. The pointer stays
  // valid until the next call or getResult. `timeoutSeconds` > 0 bounds the
  // wait: Exception* "timeout". Subclasses override this to parse each line:
  // they call the base version and return the same line.
  virtual const String* readLine(int timeoutSeconds = 0);
  // True when a complete line is buffered (readLine would not wait).
  bool hasLine() const;

  // Waits for the child and returns its result: 0..255 exit status, 128/129
  // as above, 256 the wait failed, 257 stopped, 1000 + signal. A child never
  // started gives -1. Ends the line interface.
  int getResult();
  // start (merged errors), readLine until none, getResult.
  int run();
  // SIGTERM to a running child, then collects its result. A child that
  // ignores SIGTERM for 10 seconds gets SIGKILL.
  void terminate();

  // Server ends of the output and error pipes (-1 when absent); the Process
  // keeps owning them.
  int outputFd() const { return outputRead_; }
  int errorFd() const { return errorRead_; }
  // Hands the output pipe's read end over (to another Process's setInput):
  // the caller owns it from now on, this Process forgets it.
  int releaseOutputFd();

  // Raw byte interface (audio converters). Both switch their descriptor to
  // non-blocking mode and return what read/write return.
  ssize_t readOutput(void* buffer, size_t size);
  ssize_t writeInput(const void* buffer, size_t size);
  // Closes the input pipe's write end: the child sees end of input.
  void closeInput();
  // Waits without time-out until the output is readable or the input
  // writable (or one of them is closed by the child). Returns poll's count.
  int waitIO();

  // Children started on the calling thread and not yet collected. The
  // connection handler asks it: while a tool runs, nothing may make the
  // thread wait for a slow client.
  static int runningOnThisThread();

  pid_t pid() const { return pid_; }
  const char* program() const { return args_[0].c_str(); }
  int argCount() const { return static_cast<int>(args_.size()); }
  const std::string& arg(int index) const { return args_[index]; }

 private:
  void writeLogLine(const std::string& line);
  int collect(int options);  // waitpid and the result rule
  static void closeFd(int& fd);

  std::vector<std::string> args_;  // slot 0 = program; at most kMaxArgs - 1 entries
  pid_t pid_ = -1;
  int result_ = -1;
  bool counted_ = false;                    // counts in runningOnThisThread
  int inputRead_ = -1, inputWrite_ = -1;    // child's standard input
  int outputRead_ = -1, outputWrite_ = -1;  // child's standard output
  int errorRead_ = -1, errorWrite_ = -1;    // child's standard error (separateErrors only)
  bool inputHandedOver_ = false;            // inputRead_ came from setInput
  std::vector<int> kept_;                   // keepDescriptors, ascending
  std::unique_ptr<LineReader> reader_;
  String line_;  // the line readLine returned last
  enum class LogTarget { kNone, kShared, kFile } logTarget_ = LogTarget::kNone;
  int logFd_ = -1;  // own child-log file (kFile)
};
