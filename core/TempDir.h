// Test helper: a fresh directory under /tmp for the lifetime of the object,
// removed with everything in it at the end. The tests' fixtures build their
// instances (configuration, spool, web and log directories) inside one.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

class TempDir {
 public:
  // "/tmp/<prefix>-XXXXXX"; std::runtime_error when it cannot be made.
  explicit TempDir(const std::string& prefix = "redodorud") {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("TempDir: cannot create " + pattern);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `relative` below the directory.
  std::string file(const std::string& relative) const { return path_ + "/" + relative; }
  // Writes `bytes` to `relative`, creating the directories on the way (and
  // replacing an earlier file); returns the file's path.
  std::string write(const std::string& relative, const std::string& bytes) const {
    std::string full = file(relative);
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream(full, std::ios::binary | std::ios::trunc) << bytes;
    return full;
  }
  // The whole file at `path` (absolute); "" when it cannot be read.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  std::string path_;
};
