// The verify tool's ISO 9660 reader on image files made by genisoimage, and
// on images whose descriptors say what no image tool writes.
#include "tools/IsoMedium.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "core/TempDir.h"

namespace {

class IsoMediumTest : public ::testing::Test {
 protected:
  // An image of a tree with `files` (name and content) and `options`.
  std::string image(const std::string& name, const std::vector<std::string>& files,
                    const std::string& options = "-R") {
    std::string tree = dir_.file(name + ".tree");
    for (const std::string& f : files) dir_.write(name + ".tree/" + f, f + "\n");
    std::string path = dir_.file(name + ".iso");
    std::string command = "genisoimage -quiet -no-pad " + options + " -o '" + path + "' '" + tree +
                          "' >/dev/null 2>&1";
    EXPECT_EQ(system(command.c_str()), 0) << command;
    return path;
  }

  // Opens `path` as the verify tool opens an image file.
  std::unique_ptr<IsoMedium> open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd_, 0) << path;
    std::string error;
    auto medium = IsoMedium::open(path, fd_, true, error);
    EXPECT_TRUE(medium) << error;
    return medium;
  }

  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // The session start, or a failure when the reader does not answer within
  // a few seconds (a loop over a hostile image would never answer).
  static long lastSessionStart(IsoMedium& medium) {
    auto answer = std::async(std::launch::async, [&] { return medium.lastSessionStart(); });
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "lastSessionStart does not return";
      std::_Exit(1);  // the looping thread cannot be stopped
    }
    return answer.get();
  }

  TempDir dir_{"redodorud-iso"};
  int fd_ = -1;
};

TEST_F(IsoMediumTest, ReadsTheTreeOfASingleSession) {
  std::unique_ptr<IsoMedium> medium = open(image("one", {"A long name.txt", "sub/inner.txt"}));
  ASSERT_TRUE(medium);
  EXPECT_EQ(lastSessionStart(*medium), 0);
  std::string error;
  ASSERT_TRUE(medium->readSession(0, error)) << error;
  EXPECT_STREQ(medium->naming(), "Rock Ridge");
  std::vector<IsoMedium::Entry> entries;
  ASSERT_TRUE(medium->readDirectory(medium->root(), entries, error)) << error;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "A long name.txt");
  EXPECT_FALSE(entries[0].directory);
  EXPECT_EQ(entries[0].size, std::string("A long name.txt\n").size());
  EXPECT_EQ(entries[1].name, "sub");
  EXPECT_TRUE(entries[1].directory);
}

// Each session's volume ends where its primary descriptor says; the next
// session's descriptors follow after the gap.
TEST_F(IsoMediumTest, FindsTheLastSessionOfAnImageFile) {
  std::string first = image("first", {"one.txt"});
  long blocks = static_cast<long>(TempDir::read(first).size() / IsoMedium::kBlock);
  long next = (blocks + 15) / 16 * 16 + 32;  // a gap, as between DVD sessions
  std::string second =
      image("second", {"one.txt", "two.txt"}, "-R -M '" + first + "' -C 0," + std::to_string(next));
  std::string whole = TempDir::read(first);
  whole.resize(static_cast<size_t>(next) * IsoMedium::kBlock, '\0');
  whole += TempDir::read(second);
  std::unique_ptr<IsoMedium> medium = open(dir_.write("both.iso", whole));
  ASSERT_TRUE(medium);
  EXPECT_EQ(lastSessionStart(*medium), next);
  std::string error;
  ASSERT_TRUE(medium->readSession(next, error)) << error;
  std::vector<IsoMedium::Entry> entries;
  ASSERT_TRUE(medium->readDirectory(medium->root(), entries, error)) << error;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].name, "two.txt");
}

// Volume sizes that no image tool writes once kept the search going: 0 made
// it find the same session again for ever, and a size near 2^32 blocks led
// to block numbers that the library's 32 bits wrapped around to the image's
// own descriptors.
TEST_F(IsoMediumTest, AVolumeSizeBeyondTheImageEndsTheSearch) {
  const std::string original = TempDir::read(image("sizes", {"one.txt"}));
  ASSERT_GT(original.size(), 17u * IsoMedium::kBlock);
  for (unsigned char fill : {0x00, 0xff}) {
    std::string bytes = original;
    // The volume space size: both-endian, at byte 80 of the descriptor in block 16.
    bytes.replace(16 * IsoMedium::kBlock + 80, 8, std::string(8, static_cast<char>(fill)));
    std::unique_ptr<IsoMedium> medium = open(dir_.write("size.iso", bytes));
    ASSERT_TRUE(medium);
    EXPECT_EQ(lastSessionStart(*medium), 0) << "size bytes " << int(fill);
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace
