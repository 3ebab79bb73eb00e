/*
 * Converts a session's counters to the text of its info file and back. Reading runs from the
 * opened file through parse, which cuts the text into lines and pieces, to applyLine, which stores
 * one value; odd text never makes it fail, only a file that cannot be opened does. Writing fills a
 * second file beside the real one and renames it, so both must lie in the same directory.
 */
#include "protocol/SessionInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/Exception.h"
#include "core/Util.h"
#include "os/FileDescriptor.h"
#include "os/Io.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// One piece of a line (at most 1023 characters) by the configuration rules.
void applyLine(std::string_view line, SessionInfo& info) {
  size_t at = 0;
  // Only a "#" in the first column starts a comment. After leading blanks it becomes part of the
  // key, which then matches none of the known ones.
  if (!line.empty() && line[0] == '#') return;
  while (at < line.size() && isBlank(line[at])) ++at;
  size_t keyStart = at;
  while (at < line.size() && !isBlank(line[at]) && line[at] != '=') ++at;
  std::string key(line.substr(keyStart, at - keyStart));
  while (at < line.size() && (isBlank(line[at]) || line[at] == '=')) ++at;
  std::string_view value = line.substr(at);
  while (!value.empty() && isBlank(value.back())) value.remove_suffix(1);
  if (key.empty()) return;
  // Text without leading digits gives 0 and a value out of range is clamped by strtoll. When a key
  // occurs twice, the later line wins.
  long long number = std::strtoll(std::string(value).c_str(), nullptr, 10);
  if (key == "sizeInKBytes")
    info.sizeInKBytes = number;
  else if (key == "files")
    info.files = static_cast<int>(number);
  else if (key == "tracks")
    info.tracks = static_cast<int>(number);
  else if (key == "linkedKBytes")
    info.linkedKBytes = number;
}

}  // namespace

bool SessionInfo::isSession(const std::string& dir) {
  struct stat st;
  return ::stat(pathIn(dir).c_str(), &st) == 0;
}

SessionInfo SessionInfo::parse(const std::string& text) {
  SessionInfo info;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    size_t stop = end == std::string::npos ? text.size() : end;
    // A reader with a 1024-byte buffer sees a longer line as several pieces.
    for (size_t piece = start; piece < stop || piece == start; piece += 1023) {
      // A line of 1030 characters arrives here as pieces of 1023 and 7. An empty line passes once,
      // as an empty piece.
      applyLine(std::string_view(text).substr(piece, std::min<size_t>(1023, stop - piece)), info);
      if (stop - piece <= 1023) break;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return info;
}

SessionInfo SessionInfo::read(const std::string& dir, const char* failureText) {
  FileDescriptor fd(::open(pathIn(dir).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw plainException(failureText);
  std::string text;
  os::readAll(fd.get(), text);  // a read error keeps what came before it, as the end would
  return parse(text);
}

bool SessionInfo::write(const std::string& dir) const {
  std::string text = "sizeInKBytes=" + std::to_string(sizeInKBytes) +
                     "\nfiles=" + std::to_string(files) + "\ntracks=" + std::to_string(tracks) +
                     "\n";
  // Leaving the line out at 0 loses nothing, since an absent key reads as 0.
  if (linkedKBytes > 0) text += "linkedKBytes=" + std::to_string(linkedKBytes) + "\n";
  std::string path = pathIn(dir);
  std::string temporary = path + ".new";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = os::writeAll(fd, text.data(), text.size());
  // The close stands first so that the descriptor is released even after a failed write.
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
  ::unlink(temporary.c_str());
  return false;
}

bool SessionInfo::createEmpty(const std::string& dir) {
  int fd = ::open(pathIn(dir).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  return ::close(fd) == 0;
}
