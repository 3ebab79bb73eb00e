#include "burn/LocalLink.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/Exception.h"
#include "core/Log.h"
#include "os/Io.h"
#include "os/TrustedLinks.h"
#include "protocol/Session.h"
#include "protocol/StoreClient.h"

namespace {

// Reads exactly `count` bytes of the client; false when its bytes end.
bool readFully(ByteSource& client, char* into, long count) {
  while (count > 0) {
    long n = client.read(into, count);
    if (n <= 0) return false;
    into += n;
    count -= n;
  }
  return true;
}

}  // namespace

int LocalLink::openLinkableDirectory(const std::string& real) {
  if (real.empty() || real[0] != '/') return -1;
  // Component by component on descriptors, never following a link: the
  // path is a real one, so a link met on it was put there afterwards.
  FileDescriptor current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  for (size_t at = 1; current;) {
    // Every directory on the way must let others through.
    if (::fstat(current.get(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_IXOTH) == 0)
      return -1;
    if (at >= real.size()) break;
    size_t end = real.find('/', at);
    if (end == std::string::npos) end = real.size();
    std::string part = real.substr(at, end - at);
    at = end + 1;
    if (part.empty()) continue;  // "//"
    if (part == "." || part == "..") return -1;
    FileDescriptor next(::openat(current.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return -1;
    current = std::move(next);
  }
  return current.release();
}

int LocalLink::openLinkableIn(int directory, const std::string& name) {
  if (directory < 0 || name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string::npos)
    return -1;
  FileDescriptor file(::openat(directory, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IROTH) == 0)
    return -1;
  return TrustedLinks::reopen(file.get());
}

int LocalLink::openLinkable(const std::string& real) {
  size_t slash = real.rfind('/');
  if (slash == std::string::npos) return -1;
  FileDescriptor directory(openLinkableDirectory(slash == 0 ? "/" : real.substr(0, slash)));
  return openLinkableIn(directory.get(), real.substr(slash + 1));
}

std::string LocalLink::linkable(const std::string& path, FileDescriptor& fd) {
  fd.reset();
  if (path.empty() || path[0] != '/') return "";
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return "";
  std::string real = resolved;
  // The rule is judged on what is opened, not on the path's text: no link
  // may take the place of a component between resolving and opening, and
  // a FIFO or device is never opened at all.
  FileDescriptor file(openLinkable(real));
  if (!file) return "";
  fd = std::move(file);
  return real;
}

bool LocalLink::start(const std::string& peer, const std::string& localPath,
                      const std::string& name) {
  reset();
  if (localPath.empty() || peer != "127.0.0.1") return false;
  std::string path = localPath;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  FileDescriptor fd;
  std::string real = linkable(path, fd);
  if (real.empty()) {
    LOG_PRINT(3, STR + path + " is not linked: not a file every local user may read");
    return false;
  }
  source_ = real;
  name_ = name;
  fd_ = std::move(fd);
  buffer_.reset(new char[kCompareSize]);
  position_ = 0;
  return true;
}

void LocalLink::closeCompareFile() {
  fd_.reset();
  buffer_.reset();
}

void LocalLink::reset() {
  closeCompareFile();
  linked_ = false;
  position_ = 0;
}

bool LocalLink::sameFileAtSource() const {
  struct stat atSource, compared;
  return stat(source_.c_str(), &atSource) == 0 && fstat(fd_.get(), &compared) == 0 &&
         atSource.st_dev == compared.st_dev && atSource.st_ino == compared.st_ino &&
         (atSource.st_mode & S_IROTH) != 0;
}

bool LocalLink::link(Session& session) {
  if (!sameFileAtSource()) return false;
  struct stat st;
  if (fstat(fd_.get(), &st) != 0) return false;
  // The whole file, not the megabyte compared: it goes onto the disc.
  if (!session.linkUpload(String(source_), String(name_), static_cast<long>(st.st_size)))
    return false;
  LOG_PRINT(3, STR + "linked " + source_ + " as " + name_);
  closeCompareFile();
  linked_ = true;
  return true;
}

void LocalLink::storeCompared(Session& session) {
  LOG_PRINT(3, STR + source_ + " does not match");
  std::unique_ptr<char[]> held = std::move(buffer_);
  long count = position_;
  closeCompareFile();
  session.putFileStart(String(name_));
  if (count > 0) session.putFileContinue(held.get(), count);
}

const char* LocalLink::carryOn(ByteSource& client, long count, Session& session) {
  long left = count;  // bytes of this block not yet read from the client
  try {
    return compareOrStore(client, left, session);
  } catch (Exception* e) {
    // A failure of the link or of the store ("session to big") skips the
    // rest of the block, so the next command is read where it begins.
    if (left > 0) discardBytes(client, left);
    throw;
  }
}

namespace {

// Hands the rest of the block to the session as an ordinary upload; the
// session skips what it cannot store itself.
void storeRest(ByteSource& client, long& left, Session& session) {
  long rest = left;
  left = 0;
  session.putFileData(client, rest);
}

// Skips the rest of the block of a linked upload.
void skipRest(ByteSource& client, long& left) {
  long rest = left;
  left = 0;
  if (discardBytes(client, rest) != rest) throw new Exception("unexpected end of inStream");
}

}  // namespace

const char* LocalLink::compareOrStore(ByteSource& client, long& left, Session& session) {
  if (linked_) {
    skipRest(client, left);
    return "file linked";
  }
  if (!comparing()) {
    storeRest(client, left, session);
    return "file continued";
  }
  char* buffer = buffer_.get();
  while (left > 0 && position_ < kCompareSize) {
    long chunk = std::min(left, kCompareSize - position_);
    if (!readFully(client, buffer + position_, chunk)) {
      left = 0;  // the client's bytes have ended
      throw new Exception("unexpected end of inStream");
    }
    bool same = true;
    char piece[16384];
    for (long done = 0; done < chunk && same;) {
      long want = std::min<long>(chunk - done, sizeof piece);
      long got = static_cast<long>(os::readFull(fd_.get(), piece, static_cast<size_t>(want)));
      same = got == want && memcmp(piece, buffer + position_ + done, want) == 0;
      done += got;
    }
    position_ += chunk;
    left -= chunk;
    if (!same) {
      storeCompared(session);
      storeRest(client, left, session);
      return "file continued";
    }
  }
  if (position_ < kCompareSize) return "file continued";
  if (!link(session)) {
    storeCompared(session);
    storeRest(client, left, session);
    return "file continued";
  }
  skipRest(client, left);
  return "file linked";
}

void LocalLink::finish(Session& session, int mode, long long time) {
  if (linked_) return;
  if (!comparing()) {
    session.putFileEnd(mode, time);
    return;
  }
  // Linked only when the upload was the whole file: an upload that equals
  // the start of a longer file is that shorter file, not the longer one.
  struct stat st;
  if (fstat(fd_.get(), &st) == 0 && st.st_size == position_ && link(session)) return;
  storeCompared(session);
  session.putFileEnd(mode, time);
}
