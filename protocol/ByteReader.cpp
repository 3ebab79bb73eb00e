/*
 * Serves files and memory blocks through one window, buffer_ from at_ up to fill_, whose first
 * byte lies at offset base_. Reads and short skips move at_ inside the window. When it is used up,
 * refill() loads the next block of a file, while the memory form, whose window is the whole input,
 * ends there.
 */
#include "protocol/ByteReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/Exception.h"
#include "os/Io.h"

namespace {
constexpr size_t kBlock = 64 * 1024;
}

ByteReader::ByteReader(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw new Exception(STR + "Cannot open " + path);
  struct stat st;
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) size_ = st.st_size;
  storage_.reset(new unsigned char[kBlock]);
  buffer_ = storage_.get();
}

ByteReader::ByteReader(const unsigned char* bytes, size_t size)
    : size_(static_cast<long long>(size)), buffer_(bytes), fill_(size) {}

ByteReader::~ByteReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool ByteReader::refill() {
  if (fd_ < 0) return false;
  // Runs only when at_ has reached fill_, so position() does not change: after a full first block
  // base_ becomes 65536 and at_ 0.
  base_ += static_cast<long long>(fill_);
  at_ = fill_ = 0;
  ssize_t n = os::readSome(fd_, storage_.get(), kBlock);
  if (n <= 0) return false;
  fill_ = static_cast<size_t>(n);
  return true;
}

size_t ByteReader::read(unsigned char* out, size_t count) {
  size_t done = 0;
  while (done < count) {
    if (at_ == fill_ && !refill()) break;
    size_t n = std::min(count - done, fill_ - at_);
    std::memcpy(out + done, buffer_ + at_, n);
    at_ += n;
    done += n;
  }
  return done;
}

bool ByteReader::le32(unsigned long& value) {
  unsigned char b[4];
  if (read(b, 4) != 4) return false;
  // b[3] is widened before its shift: as an int, a byte of 0x80 or more would reach the sign bit.
  value = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<unsigned long>(b[3]) << 24);
  return true;
}

bool ByteReader::le64(unsigned long long& value) {
  unsigned char b[8];
  if (read(b, 8) != 8) return false;
  value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | b[i];
  return true;
}

void ByteReader::skipTo(long long offset) {
  if (offset <= position()) return;
  long long end = base_ + static_cast<long long>(fill_);
  if (offset <= end) {
    at_ = static_cast<size_t>(offset - base_);
    return;
  }
  if (fd_ < 0) {
    at_ = fill_;
    return;
  }
  // Drop the buffer and continue reading at the offset.
  if (::lseek(fd_, offset, SEEK_SET) < 0) {
    at_ = fill_;
    return;
  }
  // With fill_ at 0 the next refill() adds nothing to base_.
  base_ = offset;
  at_ = fill_ = 0;
}
