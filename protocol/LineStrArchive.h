// The diagnostic copies of command lines that matched no command: one file
// of exactly 1024 bytes (the line, its NUL and zero bytes) per line, named
// "pid%04d.%03d" (process id, a process-wide counter) in logDir/lineStr.
//
// Any client can send unknown commands as fast as it likes, so the folder is
// a ring: it keeps the newest kKeep files (those of earlier runs of the
// daemon included, oldest by modification time first) and deletes the
// oldest when a new one is saved. Thread-safe: connection threads save
// concurrently under one mutex.
#pragma once

#include <cstddef>
#include <string>

class LineStrArchive {
 public:
  static constexpr size_t kKeep = 100;
  static constexpr size_t kLineBytes = 1024;

  // Saves the `kLineBytes` bytes at `line` as the next file below `logDir`.
  // Failures are logged at level 3 ("saveLineStr(): cannot save lineStr",
  // "saveLineStr(): n != sizeof lineStr") and never thrown.
  static void save(const std::string& logDir, const char* line);
};
