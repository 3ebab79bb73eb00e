// Test helper: points the global log at a temporary file for the lifetime of
// the object, at a chosen level, and reads back what was written.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/Log.h"

class TestLog {
 public:
  explicit TestLog(int level = 1, const std::string& debug = "") {
    char name[] = "/tmp/redodorud-log-XXXXXX";
    int fd = mkstemp(name);
    ::close(fd);
    path_ = name;
    theLog.configure(level, debug);
    theLog.openFile(path_);
  }
  ~TestLog() {
    theLog.close();
    theLog.configure(1, "");
    unlink(path_.c_str());
  }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};
