/*
 * Reads and writes the version table under one mutex; get returns a copy, so no caller holds a
 * reference into the map.
 */
#include "config/ToolVersions.h"

std::string ToolVersions::get(const std::string& tool) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto at = versions_.find(tool);
  return at == versions_.end() ? std::string() : at->second;
}

void ToolVersions::set(const std::string& tool, const std::string& version) {
  std::lock_guard<std::mutex> lock(mutex_);
  versions_[tool] = version;
}
