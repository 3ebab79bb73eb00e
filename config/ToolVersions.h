// The version texts of the external tools, as the installation checks found
// them ("cdrecord" and "mkisofs" until then).
#pragma once

#include <map>
#include <mutex>
#include <string>

class ToolVersions {
 public:
  // "" for a tool without a text.
  std::string get(const std::string& tool) const;
  void set(const std::string& tool, const std::string& version);

 private:
  mutable std::mutex mutex_;  // guards versions_
  std::map<std::string, std::string> versions_{{"cdrecord", "cdrecord"}, {"mkisofs", "mkisofs"}};
};
