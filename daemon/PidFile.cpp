#include "daemon/PidFile.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "os/File.h"

namespace {
// Plain storage, never destroyed: the signal thread may remove the file
// while the main thread is leaving through exit() and its destructors.
std::mutex written_mutex;
char written[4096];  // guarded by written_mutex: the path write() wrote, "" before
}  // namespace

std::string PidFile::path() {
  const char* path = getenv("pidFile");
  return path ? path : "/var/run/REDodorud.pid";
}

void PidFile::write() {
  std::string file = path();
  if (File out(file, "we"); out) {
    fprintf(out.get(), "%d\n", static_cast<int>(getpid()));
    if (out.close() && file.size() < sizeof written) {
      std::lock_guard<std::mutex> lock(written_mutex);
      snprintf(written, sizeof written, "%s", file.c_str());
    }
  }
}

void PidFile::remove() {
  std::string file;
  {
    std::lock_guard<std::mutex> lock(written_mutex);
    file = written;
    written[0] = '\0';
  }
  if (file.empty()) return;
  char content[32] = "";
  if (File in(file, "re"); !in || !fgets(content, sizeof content, in.get())) return;
  if (std::to_string(getpid()) + "\n" == content) unlink(file.c_str());
}
