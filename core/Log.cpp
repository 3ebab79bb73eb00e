/*
 * Turns calls from many threads into whole lines on one descriptor. Level entries pass the level
 * test and go through writeEntry, which keeps them on one line and collapses repeats, then to
 * writeRecord; trace builds its own line and goes to writeRecord directly. Settings and output
 * have separate mutexes, which are taken one after the other and not nested. Entries are dropped
 * until open or openFile has provided a descriptor.
 */
#include "core/Log.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>

Log theLog;

namespace {
constexpr int kMaxFormatted = 1024;  // 1023 bytes and the terminating NUL

// A write may take only part of the data, so the loop goes on from the first byte not yet written.
void writeAll(int fd, const char* data, size_t count) {
  while (count > 0) {
    ssize_t n = ::write(fd, data, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // write errors are ignored
    data += n;
    count -= static_cast<size_t>(n);
  }
}

// Asked of the kernel once per thread.
int threadId() {
  // The remainder fits the five-digit field of the prefix: 1234567 becomes 34567.
  thread_local const int id = static_cast<int>(syscall(SYS_gettid) % 100000);
  return id;
}

std::string vformat(const char* format, va_list args) {
  char text[kMaxFormatted];
  int n = vsnprintf(text, sizeof text, format, args);
  if (n < 0) n = 0;
  // vsnprintf returns the length the full text would have had, not what it stored: for a text of
  // 3000 bytes the result must be capped at 1023, or the string would read past the buffer.
  if (n >= kMaxFormatted) n = kMaxFormatted - 1;
  return std::string(text, n);
}
}  // namespace

Log::~Log() { close(); }

void Log::configure(int logLevel, const std::string& debug) {
  level_.store(logLevel, std::memory_order_relaxed);
  std::lock_guard<std::mutex> guard(settingsMutex_);
  debug_ = debug;
  // Set under the lock together with debug_. A reader that sees an outdated true does no harm,
  // since traceOn tests debug_ again under the lock.
  anyDebug_.store(!debug.empty(), std::memory_order_relaxed);
}

void Log::setDirectory(const std::string& logDir) {
  std::lock_guard<std::mutex> guard(settingsMutex_);
  directory_ = logDir;
}

// The level is passed as text so that trace can put "*" in its place.
std::string Log::prefix(const char* levelText) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char text[48];
  snprintf(text, sizeof text, "%02d%02d%02d T%05d L%s", local.tm_hour, local.tm_min, local.tm_sec,
           threadId(), levelText);
  return text;
}

void Log::print(int level, const char* text) {
  if (level > this->level()) return;
  writeEntry(level, text ? text : "<null>");
}

void Log::print(int level, const String& text) {
  if (level > this->level()) return;
  writeEntry(level, text.str());
}

void Log::print(int level, TmpString text) {
  // Ownership is taken before the level test, so a text that is not written is released too.
  std::unique_ptr<String> owned = String::adopt(text);
  if (level > this->level() || !owned) return;
  writeEntry(level, owned->str());
}

void Log::printf3(const char* format, ...) {
  if (level() < 3) return;
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  writeEntry(3, std::move(text));
}

void Log::printf4(const char* format, ...) {
  if (level() < 4) return;
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  writeEntry(4, std::move(text));
}

void Log::printf(int level, const char* format, ...) {
  if (level > this->level()) return;
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  writeEntry(level, std::move(text));
}

bool Log::traceOn(const char* place) const {
  if (level() >= 9) return true;
  // Trace calls sit on every request's path: without a debug text they
  // are answered without the lock that every thread would contend for.
  if (!anyDebug_.load(std::memory_order_relaxed)) return false;
  std::lock_guard<std::mutex> guard(settingsMutex_);
  // This is a plain substring search: the place "Log" is also switched on by a debug text of
  // "LogFile".
  return !debug_.empty() && debug_.find(place) != std::string::npos;
}

void Log::trace(const char* place, const char* format, ...) {
  if (!traceOn(place)) return;
  va_list args;
  va_start(args, format);
  std::string line = prefix("*") + " " + vformat(format, args) + "\n";
  va_end(args);
  std::lock_guard<std::mutex> guard(mutex_);
  int fd = fd_.load();
  if (fd >= 0) writeRecord(fd, line);
}

void Log::traceText(const char* place, const char* text) {
  if (!traceOn(place)) return;
  // writeEntry does not test the level, so a place named in the debug text is written even when
  // the configured level is below 9.
  writeEntry(9, std::string(place) + " " + (text ? text : "<null>"));
}

void Log::traceText(const char* place, TmpString text) {
  std::unique_ptr<String> owned = String::adopt(text);
  if (!traceOn(place) || !owned) return;
  writeEntry(9, std::string(place) + " " + owned->str());
}

void Log::writeEntry(int level, std::string text) {
  // The line rule: one entry, one physical line.
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 4))
    text.replace(at, 1, "<br>");
  if (fd_.load() < 0) return;
  char levelText[12];
  snprintf(levelText, sizeof levelText, "%d", level);
  std::string line = prefix(levelText);
  line.reserve(line.size() + text.size() + 40);

  std::lock_guard<std::mutex> guard(mutex_);
  // Only the text is compared, not the prefix, so equal texts from different threads, times or
  // levels count as repeats. After A, A, A, B the file holds A, "repeated 2 times" and B.
  if (text == lastText_) {
    ++repeatCount_;
    return;
  }
  std::string out;
  if (repeatCount_ > 0) {
    char repeated[40];
    snprintf(repeated, sizeof repeated, "repeated %d times\n", repeatCount_);
    out = repeated;
  }
  out += line;
  out += ' ';
  out += text;
  out += '\n';
  // Loaded again because the output may have been closed or reopened since the test made without
  // the lock.
  int fd = fd_.load();
  if (fd < 0 || !writeRecord(fd, out)) return;
  // Reached only after a successful write. After a failure the old text and count stay, so the
  // repeat line is tried again with the next different entry, and a lost text is not taken for one
  // already written.
  repeatCount_ = 0;
  lastText_ = std::move(text);
}

bool Log::writeRecord(int fd, const std::string& record) {
  int error = 0;
  if (lost_.count() == 0) {
    if (LostRecords::appendWhole(fd, record, &error)) return true;
  } else {
    // Summary and entry form one record, so they are stored or lost together, and the count is
    // cleared only once both are in the file.
    std::string both = prefix("1") + " Log: " + lost_.summary("log entries") + "\n" + record;
    if (LostRecords::appendWhole(fd, both, &error)) {
      lost_.clear();
      return true;
    }
  }
  lost_.lost(error, time(nullptr));
  return false;
}

void Log::open(bool toStdout) {
  std::string path;
  {
    std::lock_guard<std::mutex> guard(settingsMutex_);
    path = directory_ + "/log";
  }
  std::lock_guard<std::mutex> guard(mutex_);
  toStdout_ = toStdout;
  if (toStdout) {
    fd_ = STDOUT_FILENO;
    return;
  }
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

void Log::reopen() {
  std::string path;
  {
    std::lock_guard<std::mutex> guard(settingsMutex_);
    path = directory_ + "/log";
  }
  std::lock_guard<std::mutex> guard(mutex_);
  int fd = fd_.load();
  if (fd < 0 || toStdout_) return;
  ::close(fd);
  // After a rotation the old descriptor still leads to the renamed file; opening by path creates a
  // new one. The repeat state carries over.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

void Log::openFile(const std::string& path) {
  std::lock_guard<std::mutex> guard(mutex_);
  int fd = fd_.load();
  // Descriptors 0 to 2 are the process's standard streams and stay open.
  if (fd > STDERR_FILENO) ::close(fd);
  toStdout_ = false;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // The first entry in the new file is then written even if it equals the last one in the old
  // file.
  repeatCount_ = 0;
  lastText_.clear();
}

void Log::close() {
  std::lock_guard<std::mutex> guard(mutex_);
  // The descriptor is withdrawn before it is closed, so later unlocked readers find -1. A second
  // close, such as the destructor's, does nothing.
  int fd = fd_.exchange(-1);
  if (fd > STDERR_FILENO) ::close(fd);
}

void Log::emergency(int level, const char* text) {
  if (level > this->level()) return;
  int fd = fd_.load();
  if (fd < 0) return;
  // Only async-signal-safe calls below: no lock, no allocation, no stdio.
  char line[512];
  size_t n = 0;
  auto put = [&](char c) {
    // One byte stays free for the final newline: longer lines are cut at 511 bytes.
    if (n < sizeof line - 1) line[n++] = c;
  };
  auto putNumber = [&](long value, int width) {
    char digits[12];
    int count = 0;
    do {
      // Digits come out last first, so they are stored and then put in reverse. With width 2, 7
      // gives "07".
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0 && count < 12);
    for (int i = count; i < width; ++i) put('0');
    while (count > 0) put(digits[--count]);
  };
  time_t now = time(nullptr);
  long secondsOfDay = now % 86400;  // UTC: localtime is not async-signal-safe
  // For example, 3661 seconds after midnight give "010101".
  putNumber(secondsOfDay / 3600, 2);
  putNumber(secondsOfDay / 60 % 60, 2);
  putNumber(secondsOfDay % 60, 2);
  put(' ');
  put('T');
  putNumber(threadId(), 5);
  put(' ');
  put('L');
  putNumber(level, 1);
  put(' ');
  for (const char* c = text; *c; ++c) put(*c == '\n' ? ' ' : *c);
  line[n++] = '\n';
  writeAll(fd, line, n);
}
