/*
 * Converts a session's counters and its list of unfinished uploads to lines of key=value text and
 * back, and keeps that text in one file of the session directory. Reading loads the file whole and
 * hands each line either to the path decoder or to the number rules. The marking methods change
 * only the list in memory, so a change reaches the disk with the next write.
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
  if (!line.empty() && line[0] == '#') return;
  while (at < line.size() && isBlank(line[at])) ++at;
  size_t keyStart = at;
  while (at < line.size() && !isBlank(line[at]) && line[at] != '=') ++at;
  std::string key(line.substr(keyStart, at - keyStart));
  while (at < line.size() && (isBlank(line[at]) || line[at] == '=')) ++at;
  std::string_view value = line.substr(at);
  while (!value.empty() && isBlank(value.back())) value.remove_suffix(1);
  if (key.empty()) return;
  // Text that is no number gives 0, and "12x" gives 12. Unknown keys are ignored, and a repeated
  // key keeps its last value.
  long long number = std::strtoll(std::string(value).c_str(), nullptr, 10);
  if (key == "sizeInKBytes")
    info.sizeInKBytes = number;
  else if (key == "files")
    info.files = static_cast<int>(number);
  else if (key == "tracks")
    info.tracks = static_cast<int>(number);
  else if (key == "linkedKBytes")
    info.linkedKBytes = number;
  else if (key == "temporary")
    info.temporary = number != 0;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Blanks, control bytes, '%' and bytes from 127 up become %XX, so a newline in a path cannot split
// its record: "a b%" is stored as "a%20b%25". The unsigned loop variable keeps the index c >> 4
// within 0 to 15.
std::string encodePath(const std::string& path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (c > ' ' && c < 127 && c != '%') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A '%' without two hex digits after it stays as it is: "%41" gives "A", but "%4" and "%zz" come
// back unchanged.
std::string decodePath(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    int high = 0, low = 0;
    if (text[i] == '%' && i + 2 < text.size() && (high = hexDigit(text[i + 1])) >= 0 &&
        (low = hexDigit(text[i + 2])) >= 0) {
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

constexpr std::string_view kIncomplete = "incomplete=";

}  // namespace

// Only the presence of the info file counts; its contents are not read, so an empty one is enough.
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
    // An incomplete upload's path may be longer than a piece: its line is
    // read whole (it holds no blank, its bytes are encoded).
    std::string_view line = std::string_view(text).substr(start, stop - start);
    if (line.starts_with(kIncomplete)) {
      std::string path = decodePath(line.substr(kIncomplete.size()));
      if (!path.empty()) info.markIncomplete(path);
      if (end == std::string::npos) break;
      start = end + 1;
      continue;
    }
    // A reader with a 1024-byte buffer sees a longer line as several pieces.
    for (size_t piece = start; piece < stop || piece == start; piece += 1023) {
      // A line of 2000 characters gives pieces of 1023 and 977, the second parsed as a line of its
      // own. An empty line passes here once.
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

bool SessionInfo::markIncomplete(const std::string& path) {
  for (const std::string& known : incomplete)
    if (known == path) return false;
  incomplete.push_back(path);
  return true;
}

// Ending a directory ends the uploads below it too: "track001/a" also drops "track001/a/b", but
// the test for '/' keeps "track001/ab".
bool SessionInfo::markComplete(const std::string& path) {
  size_t before = incomplete.size();
  std::erase_if(incomplete, [&](const std::string& known) {
    return known == path ||
           (known.size() > path.size() && known.starts_with(path) && known[path.size()] == '/');
  });
  return incomplete.size() != before;
}

std::string SessionInfo::text() const {
  std::string text = "sizeInKBytes=" + std::to_string(sizeInKBytes) +
                     "\nfiles=" + std::to_string(files) + "\ntracks=" + std::to_string(tracks) +
                     "\n";
  if (linkedKBytes > 0) text += "linkedKBytes=" + std::to_string(linkedKBytes) + "\n";
  if (temporary) text += "temporary=1\n";
  for (const std::string& path : incomplete)
    text += std::string(kIncomplete) + encodePath(path) + "\n";
  return text;
}

// The text goes to a temporary file that is renamed over the old one, so a failure before the
// rename leaves the previous record intact. With `sync` the data is flushed before the rename puts
// it in place.
bool SessionInfo::write(const std::string& dir, bool sync) const {
  std::string content = text();
  std::string path = pathIn(dir);
  std::string temporary = path + ".new";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = os::writeAll(fd, content.data(), content.size());
  if (ok && sync) ok = ::fdatasync(fd) == 0;
  // The first error is kept, because close and unlink below may overwrite errno before the caller
  // sees it.
  int error = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok) {
    if (::rename(temporary.c_str(), path.c_str()) == 0) return true;
    error = errno;
  }
  ::unlink(temporary.c_str());
  errno = error;
  return false;
}

// An existing info file is emptied; parse turns the empty text into a default SessionInfo.
bool SessionInfo::createEmpty(const std::string& dir) {
  int fd = ::open(pathIn(dir).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  return ::close(fd) == 0;
}
