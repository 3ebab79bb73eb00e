// The comparisons of the verify tool: a written medium against the session
// directory it was made from (names, kinds, sizes and contents of every file
// and directory), or against an image file or another medium (bytes).
//
// Output goes line by line to `out`: the whole megabytes read so far each
// time another one is done (the server turns them into percent), and one
// "error: ..." line per difference. No line ever holds file contents; names
// are printed with control characters and backslashes escaped (\ooo), so a
// hostile file name cannot forge a line.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

#include "tools/IsoMedium.h"

class UdfMedium;

class MediumVerifier {
 public:
  ~MediumVerifier();
  using Output = std::function<void(const std::string& line)>;

  MediumVerifier(IsoMedium& medium, Output out);

  // Compares the tree of the session read last (IsoMedium::readSession)
  // with the directory open as `sourceDir` (the caller keeps it). A file on
  // the medium that the source lacks counts only when its data lies in this
  // session (at or after the session's root directory): files that an
  // appended session carries over from earlier ones are no error.
  void compareTree(int sourceDir);
  // Opens the session's UDF tree (null: none) the first time a file of
  // 4 GiB or more has an ISO 9660 record holding its size modulo 2^32: when
  // UDF gives the source's size for the same first block, the whole file
  // is compared. (Opened only then: libudfread complains on standard error
  // about a medium without UDF.)
  using UdfOpener = std::function<std::unique_ptr<UdfMedium>()>;
  void setUdf(UdfOpener opener) { udfOpener_ = std::move(opener); }
  // Compares `length` bytes read from `source` (a file or a drive) with the
  // medium from block `start` on.
  void compareBytes(int source, uint64_t length, long start);
  // The last progress line: everything of `totalBytes` is done.
  void finish(uint64_t totalBytes);

  int errors() const { return errors_; }

  // Escapes control characters, DEL and backslashes as \ooo.
  static std::string printable(const std::string& text);

 private:
  static constexpr int kMaxDepth = 255;

  void compareDirectory(int sourceDir, const std::string& path, const IsoMedium::Entry& dir,
                        int depth);
  void reportExtra(const std::string& path, const IsoMedium::Entry& entry, int depth);
  void compareFile(int sourceDir, const std::string& name, const std::string& path,
                   const IsoMedium::Entry& entry);
  void error(const std::string& text);
  void progress(uint64_t bytes);

  IsoMedium& medium_;
  UdfOpener udfOpener_;
  std::unique_ptr<UdfMedium> udf_;
  bool udfTried_ = false;
  Output out_;
  int errors_ = 0;
  uint64_t done_ = 0;     // medium bytes read
  long reported_ = 0;     // megabytes printed last
  uint32_t newData_ = 0;  // first block of this session's own data
  // Directories walked for extra files, by first block: a hostile medium
  // whose directories list one another would otherwise be walked once per
  // path to them, 2^depth times.
  std::unordered_set<uint32_t> extraDirectories_;
};
