#include "config/EmulatedDrives.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "core/Log.h"
#include "os/Process.h"

std::string EmulatedDrives::refusal(const std::string& library, uid_t serverUid) {
  if (library.empty() || library[0] != '/') return "not an absolute path";
  struct stat st {};
  if (stat(library.c_str(), &st) != 0) return "missing";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  auto trusted = [serverUid](const struct stat& s) {
    return s.st_uid == 0 || s.st_uid == serverUid;
  };
  if (!trusted(st) || (st.st_mode & (S_IWGRP | S_IWOTH)))
    return "owned by someone else or writable by others";
  // Every directory on the way: none that another user could change.
  std::string dir = library.substr(0, library.rfind('/'));
  while (true) {
    std::string path = dir.empty() ? "/" : dir;
    if (stat(path.c_str(), &st) != 0) return "directory " + path + " missing";
    bool stickyRoot = (st.st_mode & S_ISVTX) && st.st_uid == 0;
    if (!trusted(st) || ((st.st_mode & (S_IWGRP | S_IWOTH)) && !stickyRoot))
      return "directory " + path + " can be changed by others";
    if (dir.empty()) break;
    dir = dir.substr(0, dir.rfind('/'));
  }
  return "";
}

namespace {
std::atomic<bool> on{false};  // the children's LD_PRELOAD was set by a load
}  // namespace

bool EmulatedDrives::inUse() { return on; }

void EmulatedDrives::apply(bool simulation, const std::string& library) {
  static std::mutex mutex;
  static const std::string own = [] {
    const char* value = getenv("LD_PRELOAD");
    return std::string(value ? value : "");
  }();
  std::lock_guard<std::mutex> lock(mutex);
  std::string reason;
  if (simulation && !library.empty()) reason = refusal(library, geteuid());
  if (simulation && !library.empty() && reason.empty()) {
    Process::setChildEnvironment("LD_PRELOAD", library);
    if (!on) LOG_PRINT(2, STR + "Emulated drives: the tools run with " + library.c_str());
    on = true;
    return;
  }
  if (!reason.empty())
    LOG_PRINT(1, STR + "Emulated drives: " + library.c_str() + " not used: " + reason.c_str());
  if (on) Process::setChildEnvironment("LD_PRELOAD", own);
  on = false;
}
