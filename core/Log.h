// The process-wide log: one physical line per entry, levels, repetition
// collapsing, and per-place trace lines.
//
//   level entry:  "HHMMSS Ttttttt Ln text"   (time of day, thread id, level)
//   trace line:   "HHMMSS Ttttttt L* text"
//
// Newlines inside an entry are written as "<br>". An entry whose text equals
// the previous one is not written again; the next different entry is preceded
// by "repeated N times". The level tests use the settings the configuration
// pushed in (`configure`, `setDirectory`) and are done before the lock is
// taken; the lock is held only for the comparison and the writes.
//
// An entry is written whole or not at all (a full log directory cuts no
// line in two): entries that could not be written are counted, and the
// count is written before the next entry that fits ("Log: N log entries
// could not be written since ..."). LostRecords tells the status page.
//
// Signal safety: no code here may run in an asynchronous signal handler
// except `emergency`, which takes no lock and allocates nothing. The daemon
// handles SIGHUP and SIGTERM on a thread of its own (sigwait), where `reopen`
// and `print` are ordinary calls, so a signal can never deadlock with a thread
// that holds the lock.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "core/LostRecords.h"
#include "core/String.h"

class Log {
 public:
  Log() = default;
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  ~Log();

  // Settings from the configuration, refreshed at every load.
  void configure(int logLevel, const std::string& debug);
  void setDirectory(const std::string& logDir);
  int level() const { return level_.load(std::memory_order_relaxed); }
  // True when entries of `level` are written (LOG_PRINT tests it).
  bool enabled(int level) const { return level <= this->level(); }

  // Level entries: written when `level` is at most the configured level.
  // The TmpString form releases the text in every case.
  void print(int level, const char* text);
  void print(int level, const String& text);
  void print(int level, TmpString text);
  void printf3(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void printf4(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // printf-style level entry of any level (at most 1023 bytes).
  void printf(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // True when trace lines of `place` are wanted: the level is at least 9 or
  // the debug text contains the place name.
  bool traceOn(const char* place) const;
  // A trace line (prefix "L*"), formatted into at most 1023 bytes. It neither
  // converts newlines nor takes part in the repetition rule.
  void trace(const char* place, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // A level-9 entry "place text" through the level writer, written whenever
  // traceOn(place) holds.
  void traceText(const char* place, const char* text);
  void traceText(const char* place, TmpString text);

  // Output: standard output, or the file "log" in the log directory opened
  // for appending. A file that cannot be opened makes the log silent.
  void open(bool toStdout);
  // Closes and reopens the file (after an outside rotation); nothing when the
  // output is none or standard output. Reads the log directory anew.
  void reopen();
  // Writes straight to `path` (tests, tools).
  void openFile(const std::string& path);
  void close();

  // Async-signal-safe: writes one level entry without the lock, without
  // allocating, and without the repetition rule. For fatal-signal handlers.
  void emergency(int level, const char* text);

 private:
  void writeEntry(int level, std::string text);
  // Appends `record` whole, after the summary of the entries lost before
  // it; counts it as lost when it does not fit. Called under mutex_.
  bool writeRecord(int fd, const std::string& record);
  static std::string prefix(const char* levelText);

  std::atomic<int> level_{1};
  mutable std::mutex settingsMutex_;  // guards debug_ and directory_
  std::string debug_;
  std::atomic<bool> anyDebug_{false};  // debug_ is not empty; read without the lock
  std::string directory_;

  std::mutex mutex_;  // guards every field below and every write; always innermost
  int repeatCount_ = 0;
  std::string lastText_;
  LostRecords lost_;         // entries that did not fit since the last one that did
  std::atomic<int> fd_{-1};  // -1: none; 1: standard output
  bool toStdout_ = false;
};

extern Log theLog;

// A level entry whose text is built only when its level is on: the text
// expression (a concatenation, a call) is not evaluated at all otherwise.
// Use it for every entry whose text is computed:
//
//     LOG_PRINT(4, STR + "command: <" + line + ">");
#define LOG_PRINT(level, text)                                \
  do {                                                        \
    if (theLog.enabled(level)) theLog.print((level), (text)); \
  } while (false)
