#include "web/FileCache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/Exception.h"
#include "core/TempDir.h"
#include "web/MessageTable.h"

namespace {

namespace fs = std::filesystem;

class FileCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { FileCache::clear(); }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name, std::ios::binary | std::ios::trunc) << text;
  }
  TempDir temp_{"filecache-test"};
  std::string dir_ = temp_.path();
};

// An edited file is seen by the next read, even at the same size: the cache
// never serves a stale template or message table.
TEST_F(FileCacheTest, EditsAndReplacementsAreSeenAtOnce) {
  write("page", "first");
  std::string path = dir_ + "/page";
  auto first = FileCache::read(path);
  EXPECT_EQ(*first, "first");
  EXPECT_EQ(FileCache::read(path).get(), first.get());  // cached
  write("page", "again");                               // same size
  EXPECT_EQ(*FileCache::read(path), "again");
  EXPECT_EQ(*first, "first");  // what a caller holds stays as it was

  write("other", "replacement text");
  fs::rename(dir_ + "/other", path);
  EXPECT_EQ(*FileCache::read(path), "replacement text");

  write("messages", "Status = Status\n");
  EXPECT_EQ(FileCache::messages(dir_ + "/messages")->lookup("Status"), "Status");
  write("messages", "Status = Zustand\n");
  EXPECT_EQ(FileCache::messages(dir_ + "/messages")->lookup("Status"), "Zustand");
}

TEST_F(FileCacheTest, MissingFilesFailLikeTheReader) {
  write("gone", "x");
  FileCache::read(dir_ + "/gone");
  fs::remove(dir_ + "/gone");
  for (const std::string& path : {dir_ + "/gone", dir_ + "/never", dir_}) {
    try {
      FileCache::read(path);
      ADD_FAILURE() << path;
    } catch (Exception* e) {
      std::unique_ptr<Exception> owned(e);
      EXPECT_EQ(owned->getMessage().str(), "Cannot open " + path);
    }
  }
}

}  // namespace
