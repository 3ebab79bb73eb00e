#include "daemon/PidFile.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "os/File.h"

namespace {
std::mutex written_mutex;
// Guarded by written_mutex: the path write() wrote, "" before. Never
// destroyed: the signal thread may remove the pid file while the main
// thread runs the exit handlers, which would free a plain static string
// under it.
std::string& written = *new std::string;
}  // namespace

std::string PidFile::path() {
  const char* path = getenv("pidFile");
  return path ? path : "/var/run/REDodorud.pid";
}

void PidFile::write() {
  std::string file = path();
  if (File out(file, "we"); out) {
    fprintf(out.get(), "%d\n", static_cast<int>(getpid()));
    if (out.close()) {
      std::lock_guard<std::mutex> lock(written_mutex);
      written = file;
    }
  }
}

void PidFile::remove() {
  std::string file;
  {
    std::lock_guard<std::mutex> lock(written_mutex);
    file = written;
    written.clear();
  }
  if (file.empty()) return;
  char content[32] = "";
  if (File in(file, "re"); !in || !fgets(content, sizeof content, in.get())) return;
  if (std::to_string(getpid()) + "\n" == content) unlink(file.c_str());
}
