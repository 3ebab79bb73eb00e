// Owns one open descriptor and closes it when destroyed.
//
// close(2) is never retried: Linux releases the descriptor even when close
// is interrupted, and a second close could hit a descriptor that another
// thread has just opened.
#pragma once

#include <utility>

class FileDescriptor {
 public:
  FileDescriptor() = default;
  // Takes `fd` over; a negative value (a failed open) owns nothing.
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the one owned (if any) and takes `fd` over.
  void reset(int fd = -1);
  // Closes now; false when close(2) reported an error (a write that the
  // file system could not complete). Owns nothing afterwards.
  bool close();

 private:
  int fd_ = -1;
};
