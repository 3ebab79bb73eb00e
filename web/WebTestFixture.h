// Shared fixture of the web tests: a temporary instance (configuration file
// with its root file, a web directory and a log directory) behind a fresh
// process-wide Config, and helpers to write files and to build requests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/TempDir.h"
#include "core/TestThrown.h"
#include "os/InputStream.h"
#include "os/Socket.h"
#include "web/HTTPRequest.h"
#include "web/StatusSources.h"

class WebFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = std::make_unique<TempDir>("redodorud-web");
    dir_ = temp_->path();
    http_ = dir_ + "/http";
    std::filesystem::create_directories(http_);
    std::filesystem::create_directories(dir_ + "/log");
    setenv("REDodorudConfig", (dir_ + "/config").c_str(), 1);
    StatusSources::install({});
  }
  void TearDown() override {
    StatusSources::install({});
    temp_.reset();
    theLog.configure(1, "");
  }
  // Writes the configuration (extra lines appended) and builds a fresh Config.
  // A key may be set once only: defaults that `extra` sets are left out.
  Config& configure(const std::string& extra = "") {
    std::string text;
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"httpDir", http_},
                                     {"logDir", dir_ + "/log"},
                                     {"spoolDir", dir_},
                                     {"portNo", "12411"},
                                     {"logoURL", ""}})
      if (extra.find(key + "=") == std::string::npos) text += key + "=" + value + "\n";
    write("config", text + extra);
    write("config-root",
          "user=" + Config::userName(geteuid()) + "\ngroup=" + Config::groupName(getegid()) + "\n");
    return Config::create();
  }
  // Writes `text` to `relative` below the instance, creating directories.
  void write(const std::string& relative, const std::string& text) { temp_->write(relative, text); }
  void writeHttp(const std::string& relative, const std::string& text) {
    write("http/" + relative, text);
  }
  std::string read(const std::string& path) { return TempDir::read(path); }

  std::unique_ptr<TempDir> temp_;
  std::string dir_, http_;
};

// A request parsed from `text` (the bytes a browser would send).
inline std::unique_ptr<HTTPRequest> requestFrom(const std::string& text) {
  int fds[2];
  if (pipe(fds) != 0) return nullptr;
  ssize_t written = ::write(fds[1], text.data(), text.size());
  (void)written;
  ::close(fds[1]);
  InputStream in(fds[0], 4096);
  auto request = std::make_unique<HTTPRequest>(in);
  ::close(fds[0]);
  return request;
}

// "GET <uri> HTTP/1.0" with a Host and, when given, an Accept-Language.
inline std::unique_ptr<HTTPRequest> getRequest(const std::string& uri,
                                               const std::string& languages = "",
                                               const std::string& host = "burner") {
  std::string text = "GET " + uri + " HTTP/1.0\r\n";
  if (!host.empty()) text += "Host: " + host + "\r\n";
  if (!languages.empty()) text += "Accept-Language: " + languages + "\r\n";
  return requestFrom(text + "\r\n");
}

inline bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}
