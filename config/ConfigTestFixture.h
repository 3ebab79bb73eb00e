// Shared fixture of the configuration tests: a temporary configuration
// directory named by REDodorudConfig, and helpers to write its files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/TempDir.h"
#include "core/TestThrown.h"

class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = std::make_unique<TempDir>("redodorud-config");
    dir_ = temp_->path();
    cfg_ = dir_ + "/config";
    const char* home = getenv("HOME");
    home_ = home ? home : "";
    setenv("REDodorudConfig", cfg_.c_str(), 1);
  }
  void TearDown() override {
    temp_.reset();
    setenv("HOME", home_.c_str(), 1);
    theLog.configure(1, "");
  }
  void write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
  }
  std::string read(const std::string& path) { return TempDir::read(path); }
  // The root file lines that make reload's user/group check pass here.
  static std::string rootAccountLines() {
    return "user=" + Config::userName(geteuid()) + "\ngroup=" + Config::groupName(getegid()) + "\n";
  }
  // Writes the main file (and the root file when `root` is not null) and
  // builds a fresh process-wide Config from them.
  Config& make(const std::string& main, const char* root = nullptr) {
    write(cfg_, main);
    if (root != nullptr) write(cfg_ + "-root", root);
    return Config::create();
  }
  std::string errorLine(int line, const std::string& keyValue, const std::string& message) {
    return "Error in " + cfg_ + ": line " + std::to_string(line) + ": \"" + keyValue +
           "\": " + message;
  }

  std::unique_ptr<TempDir> temp_;
  std::string dir_, cfg_, home_;
};
