// Shared fixture of the session and store tests: a temporary spool directory
// with a configuration naming it, a fake connection and byte sources.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/TempDir.h"
#include "core/TestThrown.h"
#include "protocol/Session.h"
#include "protocol/Store.h"
#include "protocol/StoreClient.h"

// A connection: a client number, the hints it was sent, and a cancel switch
// its polls look at. Polls are short so that waits turn quickly.
class FakeConnection : public StoreClient {
 public:
  explicit FakeConnection(int number) : number_(number) {}
  int clientNumber() const override { return number_; }
  void sendHint(const String& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    hints_.push_back(text.str());
  }
  bool isDetached() const override { return false; }
  bool filterCancel(int) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return cancel.load();
  }
  std::vector<std::string> hints() {
    std::lock_guard<std::mutex> lock(mutex_);
    return hints_;
  }
  std::atomic<bool> cancel{false};

 private:
  int number_;
  std::mutex mutex_;
  std::vector<std::string> hints_;
};

// The bytes of a connection after a command line; hands them out in pieces
// of at most `piece` bytes (a socket rarely returns all at once) and reports
// the end of the input afterwards.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string bytes, long piece = 7000)
      : bytes_(std::move(bytes)), piece_(piece) {}
  long read(char* out, long max) override {
    long n = std::min({max, piece_, static_cast<long>(bytes_.size() - at_)});
    std::copy_n(bytes_.data() + at_, n, out);
    at_ += static_cast<size_t>(n);
    return n;
  }
  // What a command reader would see next.
  std::string rest() const { return bytes_.substr(at_); }
  size_t consumed() const { return at_; }

 private:
  std::string bytes_;
  size_t at_ = 0;
  long piece_;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

inline void spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Lays out a closed session: its directory, a data track holding one file
// of `kb` KB, and an info file that says so.
inline void makeClosedSession(const std::string& dir, long long kb, time_t mtime) {
  ::mkdir(dir.c_str(), 0700);
  ::mkdir((dir + "/track001").c_str(), 0700);
  spit(dir + "/track001/data", std::string(static_cast<size_t>(kb) * 1024, 'd'));
  spit(dir + "/REDodorud.info", "sizeInKBytes=" + std::to_string(kb) + "\nfiles=1\ntracks=1\n");
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, dir.c_str(), times, 0);
}

class SpoolFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = std::make_unique<TempDir>("redodorud-spool");
    root_ = temp_->path();
    spool_ = root_ + "/spool";
    ::mkdir(spool_.c_str(), 0700);
    export_ = root_ + "/export";
    ::mkdir(export_.c_str(), 0700);
  }
  void TearDown() override {
    Store::clear();
    store_.reset();
    temp_.reset();
  }
  // Writes the configuration (main and root file), builds the Config and
  // the current store from it.
  void configure(int maxOpenSessions = 3, int maxMBytesInSpoolDir = 4000,
                 int maxMBytesPerSession = 800, const std::string& extra = "") {
    std::string cfg = root_ + "/config";
    spit(cfg, "spoolDir=" + spool_ + "/\nmaxOpenSessions=" + std::to_string(maxOpenSessions) +
                  "\nmaxMBytesInSpoolDir=" + std::to_string(maxMBytesInSpoolDir) +
                  "\nmaxMBytesPerSession=" + std::to_string(maxMBytesPerSession) +
                  "\nreservedMBytes=0\n" + extra);
    spit(cfg + "-root", "user=root\ngroup=root\n");
    setenv("REDodorudConfig", cfg.c_str(), 1);
    Config::create();
    Store::rebuildFromConfig();
    store_ = Store::current();
    ASSERT_TRUE(store_);
  }
  std::unique_ptr<Session> open(FakeConnection& c, const std::string& name, bool create = true,
                                const std::string& owner = "alice") {
    return store_->createSession(c, owner, name, create);
  }
  std::string path(const std::string& name, const std::string& owner = "alice") {
    return spool_ + "/" + Store::sessionId(owner, name);
  }

  std::unique_ptr<TempDir> temp_;
  std::string root_, spool_, export_;
  std::shared_ptr<Store> store_;
};
