#include "protocol/LineStrArchive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <tuple>
#include <vector>

#include "core/Log.h"
#include "os/Directory.h"
#include "os/File.h"

namespace {

std::mutex archiveMutex;
int counter = 0;               // guarded by archiveMutex
std::string ringDirectory;     // guarded by archiveMutex: the folder `ring` describes
std::deque<std::string> ring;  // guarded by archiveMutex: its files, oldest first

// The files already in `directory`, oldest first.
std::deque<std::string> existingFiles(const std::string& directory) {
  std::vector<std::tuple<long long, long long, std::string>> found;
  Directory dir(directory);
  for (std::string name; dir.nextName(name);) {
    std::string path = directory + "/" + name;
    struct stat st;
    // lstat does not follow links, so links and directories never enter the ring and are never
    // deleted by it.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    found.emplace_back(st.st_mtim.tv_sec, st.st_mtim.tv_nsec, path);
  }
  // Tuples compare seconds, then nanoseconds, then path, which settles equal times.
  std::sort(found.begin(), found.end());
  std::deque<std::string> paths;
  for (auto& entry : found) paths.push_back(std::get<2>(entry));
  return paths;
}

}  // namespace

void LineStrArchive::save(const std::string& logDir, const char* line) {
  std::lock_guard<std::mutex> lock(archiveMutex);
  const std::string directory = logDir + "/lineStr";
  char path[4096];
  snprintf(path, sizeof path, "%s/pid%04d.%03d", directory.c_str(), static_cast<int>(getpid()),
           counter++);
  Directory::makeParents(path);
  if (directory != ringDirectory) {
    ringDirectory = directory;
    ring = existingFiles(directory);
  }
  {
    File out(path, "we");
    if (!out) {
      theLog.print(3, "saveLineStr(): cannot save lineStr");
      return;
    }
    // The line and zero bytes only: whatever the buffer held after the
    // line's NUL (the tail of an earlier, longer command, a password of a
    // login) stays out of the file.
    char bytes[kLineBytes] = {};
    memcpy(bytes, line, strnlen(line, kLineBytes - 1));
    if (fwrite(bytes, 1, kLineBytes, out.get()) != kLineBytes)
      theLog.print(3, "saveLineStr(): n != sizeof lineStr");
  }
  ring.push_back(path);
  while (ring.size() > kKeep) {
    unlink(ring.front().c_str());
    ring.pop_front();
  }
}
