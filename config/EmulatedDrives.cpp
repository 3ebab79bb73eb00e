#include "config/EmulatedDrives.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "core/Log.h"
#include "os/Process.h"
#include "os/TrustedProgram.h"

std::string EmulatedDrives::refusal(const std::string& library) {
  if (library.empty() || library[0] != '/') return "not an absolute path";
  // The rule of every program the server runs, which covers what it loads
  // into one.
  TrustedProgram::Verdict verdict = TrustedProgram::examine(library);
  return verdict ? "" : verdict.problem;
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
  if (simulation && !library.empty()) reason = refusal(library);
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
