#include "core/Util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/Exception.h"

namespace {

namespace fs = std::filesystem;

class UtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/redodorud-util-XXXXXX";
    dir_ = mkdtemp(name);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(UtilTest, ZeroPadded) {
  EXPECT_EQ(util::zeroPadded(7, 4).view(), "0007");
  EXPECT_EQ(util::zeroPadded(12345, 4).view(), "12345");
  EXPECT_EQ(util::zeroPadded(0, 1).view(), "0");
}

TEST_F(UtilTest, ReadFileSizesOnce) {
  std::string path = dir_ + "/f";
  std::string content(10000, 'a');
  content += "end";
  std::ofstream(path) << content;
  StringBuffer b = util::readFile(path);
  EXPECT_EQ(b.view(), content);
  EXPECT_EQ(b.capacity(), static_cast<int>(content.size()));
  try {
    util::readFile(dir_ + "/missing");
    FAIL();
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    EXPECT_EQ(e->getMessage().str(), "Cannot open " + dir_ + "/missing");
  }
}

TEST_F(UtilTest, SkipBytesStopsAtEnd) {
  std::string path = dir_ + "/f";
  std::ofstream(path) << std::string(40000, 'b') << "tail";
  int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_EQ(util::skipBytes(fd, 40000), 40000);
  char tail[5] = {};
  EXPECT_EQ(::read(fd, tail, 4), 4);
  EXPECT_STREQ(tail, "tail");
  EXPECT_EQ(util::skipBytes(fd, 100), 0);
  ::close(fd);
}

TEST_F(UtilTest, MakeDirectoriesLeavesLastComponent) {
  std::string path = dir_ + "/a/b/c/file";
  util::makeDirectories(path);
  EXPECT_TRUE(fs::is_directory(dir_ + "/a/b/c"));
  EXPECT_FALSE(fs::exists(path));
  struct stat info;
  ASSERT_EQ(stat((dir_ + "/a/b").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(UtilTest, WaitReadable) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(util::waitReadable(fds[0], 0), 0);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_EQ(util::waitReadable(fds[0], 1), 1);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(UtilTest, EscapeHtml) {
  EXPECT_EQ(util::escapeHtml("<script>a&\"b\"</script> ok"),
            "&lt;script&gt;a&amp;&quot;b&quot;&lt;/script&gt; ok");
}

TEST_F(UtilTest, ColonsToUnderscores) { EXPECT_EQ(util::colonsToUnderscores("a:b::c"), "a_b__c"); }

}  // namespace
