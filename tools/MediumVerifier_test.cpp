// The verify tool's comparisons on image files made by genisoimage, one of
// them altered the way a hostile earlier session could be.
#include "tools/MediumVerifier.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "core/TempDir.h"

namespace {

constexpr size_t kBlock = 2048;

uint32_t le32(const std::string& bytes, size_t at) {
  uint32_t value;
  memcpy(&value, bytes.data() + at, 4);
  return value;
}

// Sets a both-endian 32-bit field of a directory record.
void setBoth(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes[at + i] = static_cast<char>(value >> (8 * i));
    bytes[at + 7 - i] = static_cast<char>(value >> (8 * i));
  }
}

// The offset of the record named `name` in the directory at block `extent`.
size_t recordOf(const std::string& image, uint32_t extent, const std::string& name) {
  size_t at = extent * kBlock, end = at + kBlock;
  while (at < end && image[at] != 0) {
    size_t length = static_cast<unsigned char>(image[at]);
    size_t nameLength = static_cast<unsigned char>(image[at + 32]);
    if (image.compare(at + 33, nameLength, name) == 0) return at;
    at += length;
  }
  ADD_FAILURE() << "no record " << name;
  return 0;
}

TEST(MediumVerifier, DirectoriesThatListEachOtherAreWalkedOnce) {
  TempDir dir("redodorud-verify");
  // A plain ISO 9660 tree D/A, D/B with a file each; then B is made to point
  // back at D, so that D/B/B/.../A is a path for every depth.
  dir.write("tree/D/A/X.TXT", "x\n");
  dir.write("tree/D/B/Y.TXT", "y\n");
  std::string path = dir.file("loop.iso");
  std::string command =
      "genisoimage -quiet -o '" + path + "' '" + dir.file("tree") + "' >/dev/null 2>&1";
  ASSERT_EQ(0, system(command.c_str()));
  std::string image;
  {
    std::ifstream in(path, std::ios::binary);
    image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  uint32_t root = le32(image, 16 * kBlock + 156 + 2);
  size_t d = recordOf(image, root, "D");
  uint32_t dExtent = le32(image, d + 2), dSize = le32(image, d + 10);
  size_t b = recordOf(image, dExtent, "B");
  setBoth(image, b + 2, dExtent);
  setBoth(image, b + 10, dSize);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << image;
  }

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string error;
  auto medium = IsoMedium::open(path, fd, true, error);
  ASSERT_TRUE(medium) << error;
  ASSERT_TRUE(medium->readSession(medium->lastSessionStart(), error)) << error;
  std::filesystem::create_directory(dir.file("empty"));
  int empty = ::open(dir.file("empty").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(empty, 0);
  std::vector<std::string> lines;
  auto verified = std::async(std::launch::async, [&] {
    MediumVerifier verifier(*medium, [&](const std::string& line) { lines.push_back(line); });
    verifier.compareTree(empty);
    return verifier.errors();
  });
  if (verified.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the walk does not end";
    std::_Exit(1);  // the walking thread cannot be stopped
  }
  // The source is empty: the one file of this session is extra, once.
  EXPECT_EQ(1, verified.get());
  int extras = 0;
  for (const std::string& line : lines) extras += line.rfind("error: extra", 0) == 0;
  EXPECT_EQ(1, extras);
  ::close(empty);
  ::close(fd);
}

}  // namespace
