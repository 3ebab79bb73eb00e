// A forward byte reader over a file or a block of memory, for the audio
// header parsers: they read byte by byte and skip ahead, and must work the
// same on a real file (the export listing) as on bytes in memory (tests and
// fuzz targets).
//
// The file form owns its descriptor (close-on-exec) and reads it in 64 KiB
// blocks. The memory form does not copy: the bytes must outlive the reader.
#pragma once

#include <memory>
#include <string>

class ByteReader {
 public:
  // Opens `path` for reading: Exception* "Cannot open " + path.
  explicit ByteReader(const std::string& path);
  ByteReader(const unsigned char* bytes, size_t size);
  ~ByteReader();
  ByteReader(const ByteReader&) = delete;
  ByteReader& operator=(const ByteReader&) = delete;

  // The next byte (0..255), or -1 at the end.
  int get() {
    if (at_ < fill_) return buffer_[at_++];
    return refill() ? buffer_[at_++] : -1;
  }
  // Up to `count` bytes into `out`; fewer only at the end.
  size_t read(unsigned char* out, size_t count);
  // Little-endian numbers; false (value unchanged) at the end.
  bool le32(unsigned long& value);
  bool le64(unsigned long long& value);
  // The size of the whole input (0 when a file cannot be examined).
  long long size() const { return size_; }
  // The offset of the next byte.
  long long position() const { return base_ + static_cast<long long>(at_); }
  // Moves forward to `offset` (never back; past the end means at the end).
  void skipTo(long long offset);

 private:
  bool refill();

  int fd_ = -1;  // owned; -1 for the memory form
  long long size_ = 0;
  const unsigned char* buffer_ = nullptr;  // the memory, or storage_
  std::unique_ptr<unsigned char[]> storage_;
  size_t fill_ = 0;     // valid bytes in buffer_
  size_t at_ = 0;       // next byte in buffer_
  long long base_ = 0;  // file offset of buffer_[0]
};
