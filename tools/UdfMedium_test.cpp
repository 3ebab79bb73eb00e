// The verify tool's UDF reader on images made by genisoimage with -udf: a
// file's size and first block agree with its ISO 9660 record, a later
// session is read from its own start, and an image without UDF has none.
#include "tools/UdfMedium.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/TempDir.h"
#include "tools/IsoMedium.h"

namespace {

// Builds a small image with genisoimage and keeps one open descriptor. The destructor closes it
// after the test body, when the UdfMedium reading from it is gone.
class UdfMediumTest : public ::testing::Test {
 protected:
  std::string image(const std::string& options) {
    dir_.write("tree/sub/a.txt", "hello\n");
    // 10000 bytes fill five blocks, so file() has to compare a last block that differs from the
    // first.
    dir_.write("tree/b.bin", std::string(10000, 'b'));
    std::string path = dir_.file("image.iso");
    // -R (Rock Ridge) keeps the names in lower case on the ISO 9660 side, where the test looks for
    // "b.bin".
    std::string command = "genisoimage -quiet -R " + options + " -o '" + path + "' '" +
                          dir_.file("tree") + "' >/dev/null 2>&1";
    EXPECT_EQ(system(command.c_str()), 0) << command;
    return path;
  }
  int open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
    return fd_;
  }
  ~UdfMediumTest() override {
    if (fd_ >= 0) close(fd_);
  }
  TempDir dir_{"udfmedium"};
  int fd_ = -1;
};

TEST_F(UdfMediumTest, FilesAgreeWithTheirIsoRecords) {
  std::string path = image("-udf");
  int fd = open(path);
  std::unique_ptr<UdfMedium> udf = UdfMedium::open(fd, 0);
  ASSERT_TRUE(udf);
  std::string error;
  std::unique_ptr<IsoMedium> iso = IsoMedium::open(path, fd, true, error);
  ASSERT_TRUE(iso) << error;
  ASSERT_TRUE(iso->readSession(0, error)) << error;
  std::vector<IsoMedium::Entry> entries;
  ASSERT_TRUE(iso->readDirectory(iso->root(), entries, error)) << error;
  bool seen = false;
  for (const IsoMedium::Entry& e : entries) {
    if (e.name != "b.bin") continue;
    seen = true;
    uint64_t size = 0, block = 0;
    ASSERT_TRUE(udf->file("/b.bin", size, block));
    EXPECT_EQ(size, 10000u);
    EXPECT_EQ(block, e.extent);
  }
  // Without this the test would pass even if the ISO directory listed no b.bin and nothing was
  // compared.
  EXPECT_TRUE(seen);
  uint64_t size = 0, block = 0;
  EXPECT_TRUE(udf->file("/sub/a.txt", size, block));
  EXPECT_EQ(size, 6u);
  EXPECT_FALSE(udf->file("/missing", size, block));
  EXPECT_FALSE(udf->file("/sub", size, block)) << "a directory is no file";
}

TEST_F(UdfMediumTest, NoUdfWithoutTheOptionOrAtAnotherStart) {
  int fd = open(image(""));
  EXPECT_FALSE(UdfMedium::open(fd, 0));
  // The next open() overwrites fd_, so the first descriptor is closed here and fd_ no longer holds
  // its number.
  close(fd);
  fd_ = -1;
  fd = open(image("-udf"));
  // Each block is read three further on: the anchor looked for at block 256 would come from block
  // 259.
  EXPECT_FALSE(UdfMedium::open(fd, 3)) << "no anchor where the session would start";
  // pread() fails on -1, so readBlocks() returns 0 blocks and the library finds nothing to open.
  EXPECT_FALSE(UdfMedium::open(-1, 0)) << "an unreadable medium";
}

}  // namespace
