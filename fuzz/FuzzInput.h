// Helpers shared by the fuzz targets: the fuzzer's bytes as lines, and as a
// descriptor for readers that only read descriptors.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzz {

// The input cut at line feeds (a line feed ends a line; the rest is a last line).
inline std::vector<std::string> lines(const uint8_t* data, size_t size) {
  std::vector<std::string> out;
  std::string line;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      out.push_back(std::move(line));
      line.clear();
    } else {
      line += static_cast<char>(data[i]);
    }
  }
  if (!line.empty()) out.push_back(std::move(line));
  return out;
}

// A memory file holding the input, read from its start: a reader meets the
// end of the input as it would at the end of a connection.
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("fuzz-input", MFD_CLOEXEC)) {
    if (fd_ < 0) std::abort();
  }
  ~MemoryFile() { ::close(fd_); }
  // Replaces the content and rewinds; returns the descriptor.
  int hold(const uint8_t* data, size_t size) {
    if (ftruncate(fd_, 0) != 0 || (size > 0 && pwrite(fd_, data, size, 0) != ssize_t(size)) ||
        lseek(fd_, 0, SEEK_SET) != 0)
      std::abort();
    return fd_;
  }

 private:
  int fd_;
};

// A failed invariant: a crash the fuzzer records with its input, after a
// line that names the check.
inline void check(bool condition, const char* file = __builtin_FILE(),
                  int line = __builtin_LINE()) {
  if (condition) return;
  fprintf(stderr, "fuzz: invariant failed at %s:%d\n", file, line);
  std::abort();
}

}  // namespace fuzz
