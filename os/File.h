// Owns one C stdio stream (FILE*) and closes it when destroyed.
//
// For the text files read and written line by line (greeting, wait message,
// pid file, project files, accounts); modes as fopen(3) takes them, with "e"
// for close-on-exec.
#pragma once

#include <cstdio>
#include <string>
#include <utility>

class File {
 public:
  File() = default;
  // Opens `path`; check with isOpen (or the bool conversion).
  File(const std::string& path, const char* mode);
  File(File&& other) noexcept : file_(std::exchange(other.file_, nullptr)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool isOpen() const { return file_ != nullptr; }
  explicit operator bool() const { return isOpen(); }
  std::FILE* get() const { return file_; }

  // Closes now; false when fclose reported an error (data not written).
  // Nothing when not open (true).
  bool close();

 private:
  std::FILE* file_ = nullptr;
};
