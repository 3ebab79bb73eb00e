#include "protocol/LineStrArchive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "core/TempDir.h"

namespace fs = std::filesystem;

namespace {

std::set<std::string> filesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

}  // namespace

TEST(LineStrArchive, KeepsTheNewestFilesOnly) {
  TempDir temp("linestr-test");  // removed even when an assertion ends the test early
  const std::string& logDir = temp.path();
  fs::create_directories(logDir + "/lineStr");
  // Files of an earlier run, older than anything saved now.
  for (int i = 0; i < 5; ++i) {
    std::string old = logDir + "/lineStr/pid0001." + std::to_string(100 + i);
    std::ofstream(old) << "old";
    struct timeval times[2] = {{1000 + i, 0}, {1000 + i, 0}};
    utimes(old.c_str(), times);
  }
  char line[LineStrArchive::kLineBytes] = {};
  for (int i = 0; i < 150; ++i) {
    snprintf(line, sizeof line, "junk %d", i);
    LineStrArchive::save(logDir, line);
  }
  std::set<std::string> names = filesIn(logDir + "/lineStr");
  EXPECT_EQ(names.size(), LineStrArchive::kKeep);
  for (const std::string& n : names) EXPECT_EQ(n.rfind("pid0001.", 0), std::string::npos) << n;

  // The newest file holds the last line, padded to the whole buffer.
  // (this process's files differ in their counter, the part after the dot).
  std::string newest;
  long highest = -1;
  for (const std::string& n : names) {
    long counter = std::stol(n.substr(n.find('.') + 1));
    if (counter > highest) {
      highest = counter;
      newest = logDir + "/lineStr/" + n;
    }
  }
  std::ifstream in(newest, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), LineStrArchive::kLineBytes);
  EXPECT_EQ(std::string(bytes.c_str()), "junk 149");
}

// Only the line goes into the file: the rest is zero bytes, whatever the
// buffer held after the line's end (here the tail of an earlier login).
TEST(LineStrArchive, TheRestOfTheFileIsZeroBytes) {
  TempDir temp("linestr-test");
  char line[LineStrArchive::kLineBytes];
  snprintf(line, sizeof line, "login anna secretpassword");
  snprintf(line, sizeof line, "bogus");
  LineStrArchive::save(temp.path(), line);
  std::set<std::string> names = filesIn(temp.path() + "/lineStr");
  ASSERT_EQ(names.size(), 1u);
  std::ifstream in(temp.path() + "/lineStr/" + *names.begin(), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), LineStrArchive::kLineBytes);
  EXPECT_EQ(bytes.substr(0, 6), std::string("bogus\0", 6));
  EXPECT_EQ(bytes.find_first_not_of('\0', 5), std::string::npos) << "remnants after the line";
}
