/*
 * Closes the held descriptor on replacement, unless the new one is the same.
 */
#include "os/FileDescriptor.h"

#include <unistd.h>

void FileDescriptor::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

bool FileDescriptor::close() {
  if (fd_ < 0) return true;
  return ::close(std::exchange(fd_, -1)) == 0;
}
