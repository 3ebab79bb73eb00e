// The UDF file system of a medium, read through libudfread: the verify
// tool asks it for what ISO 9660 cannot say. genisoimage writes a file of
// 4 GiB or more only with -allow-limited-size, and then its ISO 9660
// directory record holds the size modulo 2^32 (a 5 GiB file reads as 1 GiB
// there); the UDF tree that -udf adds holds the true size. The file's data
// is one run of blocks, which both trees point to.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct udfread;

class UdfMedium {
 public:
  // The UDF file system of the session starting at block `start` of the
  // medium open as `fd` (the caller keeps it open); null when the session
  // holds none.
  static std::unique_ptr<UdfMedium> open(int fd, long start);
  ~UdfMedium();
  UdfMedium(const UdfMedium&) = delete;
  UdfMedium& operator=(const UdfMedium&) = delete;

  // The size in bytes and the first block (counted from the medium's
  // start, as ISO 9660 extents are) of the file at `path` ("/dir/name"),
  // when its data is one run of blocks. False when UDF lists no such file
  // or scatters its data.
  bool file(const std::string& path, uint64_t& size, uint64_t& block);

  // The block reader libudfread calls (defined in the source).
  struct Input;

 private:
  UdfMedium(std::unique_ptr<Input> input, udfread* udf);

  std::unique_ptr<Input> input_;  // read by udf_: lives as long
  udfread* udf_;
};
