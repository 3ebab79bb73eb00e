#include "protocol/Session.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/Exception.h"
#include "core/Log.h"
#include "job/WriterStatus.h"
#include "os/Directory.h"
#include "os/FileDescriptor.h"
#include "os/Io.h"
#include "protocol/AudioToWAV.h"
#include "protocol/MP3ToWAV.h"
#include "protocol/OggToWAV.h"
#include "protocol/Store.h"
#include "protocol/WAVToWAV.h"
#include "protocol/WavHeader.h"

namespace {

constexpr long kBufferSize = 1 << 20;  // one spool write per MiB of upload

std::vector<std::string> components(const std::string& name) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= name.size()) {
    size_t end = name.find('/', at);
    if (end == std::string::npos) end = name.size();
    if (end > at) parts.push_back(name.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool isDirectoryNoFollow(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Creates every missing directory of `path` after its first `start`
// characters (which name an existing directory), the last component
// included; stops quietly at the first that cannot be created.
void makeDirectories(const std::string& path, size_t start) {
  for (size_t at = path.find('/', start + 1);; at = path.find('/', at + 1)) {
    std::string prefix = path.substr(0, at);
    if (!prefix.empty() && !prefix.ends_with("/") && ::mkdir(prefix.c_str(), 0700) != 0 &&
        errno != EEXIST)
      return;
    if (at == std::string::npos) return;
  }
}

void setTimes(const std::string& path, long long time) {
  struct timespec times[2] = {{static_cast<time_t>(time), 0}, {static_cast<time_t>(time), 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

std::string trackName(int number, const char* suffix) {
  char name[32];
  std::snprintf(name, sizeof name, "track%03d%s", number, suffix);
  return name;
}

const char* suffixFor(const std::string& type) {
  if (type == "image" || type == "iso") return ".iso";
  if (type == "wav" || type == "mp3" || type == "ogg") return ".wav";
  return "";
}

bool needsConversion(const std::string& type) {
  return type == "wav" || type == "mp3" || type == "ogg";
}

// Deletes `name` inside the directory `parentFd`, descending by descriptor
// so that no path ever grows past the platform's limits.
void removeAt(int parentFd, const char* name, int pauseForWriters) {
  if (pauseForWriters >= 0) waitWhileWriting(pauseForWriters);
  struct stat st;
  if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(parentFd, name, 0);
    return;
  }
  int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    Directory dir = Directory::fromDescriptor(fd);
    // Collect first: deleting while reading a directory may skip entries.
    std::vector<std::string> entries;
    for (std::string entry; dir.nextName(entry);) entries.push_back(entry);
    for (const std::string& entry : entries) removeAt(fd, entry.c_str(), pauseForWriters);
  }
  ::unlinkat(parentFd, name, AT_REMOVEDIR);
}

// What `name` inside `parentFd` counts (Session::treeKBytes).
long long kbytesAt(int parentFd, const char* name, bool top) {
  struct stat st;
  if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (S_ISREG(st.st_mode)) return st.st_size <= 0 ? 0 : (st.st_size - 1) / 1024 + 1;
  if (!S_ISDIR(st.st_mode)) return 0;
  int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  Directory dir = Directory::fromDescriptor(fd);
  long long kb = 0;
  for (std::string entry; dir.nextName(entry);) {
    // The info file (and its replacement on the way) is the session's own
    // record, not part of what it stores.
    if (top && entry.rfind(SessionInfo::kFileName, 0) == 0) continue;
    kb += kbytesAt(fd, entry.c_str(), false);
  }
  return kb;
}

// A file on the server as the input of a conversion (linkTrack).
class FileSource : public ByteSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  long read(char* bytes, long max) override {
    return static_cast<long>(os::readSome(fd_.get(), bytes, static_cast<size_t>(max)));
  }
  long long size() const {
    struct stat st;
    return ::fstat(fd_.get(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
  }

 private:
  FileDescriptor fd_;
};

// A linked track's source, opened for reading; -1 unless it is a regular
// file. Anyone who may write to the export directory could put a FIFO there,
// whose plain open would wait for a writer for ever.
int openTrackSource(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return fd.release();
}

std::unique_ptr<AudioToWAV> converterFor(const std::string& type) {
  if (type == "mp3") return std::make_unique<MP3ToWAV>();
  if (type == "ogg") return std::make_unique<OggToWAV>();
  return std::make_unique<WAVToWAV>();
}

// Drops what is left of the announced bytes and passes the failure on.
[[noreturn]] void discardAndRethrow(Exception* e, ByteSource& input, long remaining) {
  std::unique_ptr<Exception> owned(e);
  discardBytes(input, remaining);
  throw owned.release();
}

}  // namespace

void Session::Fd::reset() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void Session::removeTree(const std::string& path, int pauseForWriters) {
  removeAt(AT_FDCWD, path.c_str(), pauseForWriters);
}

long long Session::treeKBytes(const std::string& path) {
  return kbytesAt(AT_FDCWD, path.c_str(), true);
}

long long Session::dropIncomplete(const std::string& dir, const std::string& id,
                                  SessionInfo& info) {
  long long kb = 0;
  for (const std::string& relative : info.incomplete) {
    // Only a path inside the session: the file is the server's own, but it
    // is read back from the disk.
    std::vector<std::string> parts = components(relative);
    if (parts.empty() || relative[0] == '/' ||
        std::find(parts.begin(), parts.end(), "..") != parts.end())
      continue;
    std::string path = dir + "/" + relative;
    kb += treeKBytes(path);
    removeTree(path);
    LOG_PRINT(1, STR + "Session " + id + ": removed " + relative + ", whose upload never ended");
    if (parts.size() == 1) {
      // A track being filled: its number is given back when it is the last.
      if (std::strncmp(relative.c_str(), "track", 5) == 0 &&
          std::strtol(relative.c_str() + 5, nullptr, 10) == info.tracks)
        info.tracks -= 1;
    } else if (info.files > 0) {
      info.files -= 1;
    }
  }
  info.incomplete.clear();
  return kb;
}

// ---- life

Session::Session(StoreClient& connection, std::shared_ptr<Store> store, std::string id,
                 std::string dir)
    : connection_(connection),
      store_(std::move(store)),
      id_(std::move(id)),
      dir_(withoutTrailingSlashes(std::move(dir))) {
  struct stat st;
  if (::stat(dir_.c_str(), &st) == 0) {
    info_ = SessionInfo::read(dir_);
    if (!info_.incomplete.empty()) {
      droppedKBytes_ = dropIncomplete(dir_, id_, info_);
      info_.write(dir_);
    }
    theLog.printf(3, "read previous session: files=%d, tracks=%d, size_KB=%lld", info_.files,
                  info_.tracks, info_.sizeInKBytes);
  } else {
    makeDirectories(dir_, 0);
    if (!SessionInfo::createEmpty(dir_)) {
      ::rmdir(dir_.c_str());  // no session without its info file is left behind
      throw new Exception("internal error: Cannot create infofile.");
    }
  }
}

Session::~Session() {
  if (converter_) finishAudioTrack();  // a failed track is dropped and logged
  file_.reset();
  // Replaced whole, like every record of an upload; not flushed to the
  // disk here: the uploaded files are not either, and the close must not
  // wait for the disk before the next client gets the place.
  info_.write(dir_);
  store_->unregister(*this);
  if (store_->settings().removeSessions) {
    try {
      store_->removeSession(id_);
    } catch (Exception* e) {
      std::unique_ptr<Exception> owned(e);
      LOG_PRINT(1, STR + "Session::~Session: " + owned->getMessage());
    }
  }
}

// ---- names

std::string Session::resolve(const String& nameText, bool wholePath) {
  std::string name = nameText.str();
  std::vector<std::string> parts = components(name);
  for (const std::string& part : parts)
    if (part == "..") throw new Exception("file name contains /../");
  // Examined without following links: a track linked by linkTrack is never a
  // data track, even when it points to a directory, or uploads would land in
  // that directory on the server.
  if (currentPath_.empty() || !isDirectoryNoFollow(currentPath_)) newTrack(String("dir"), false);
  // Checked whether or not this opening made links: a reopened session may
  // hold links made earlier, and a link would lead out of the spool.
  if (isDirectoryNoFollow(currentPath_)) {
    std::string walk = currentPath_;
    for (const std::string& part : parts) {
      walk += "/" + part;
      struct stat st;
      if (::lstat(walk.c_str(), &st) != 0) break;  // nothing further exists
      if (S_ISLNK(st.st_mode)) throw new Exception("file name contains link");
    }
  }
  std::string path = withoutTrailingSlashes(currentPath_ + "/" + name);
  std::string dirs = path;
  if (!wholePath) {
    size_t slash = path.rfind('/');
    dirs = path.substr(0, slash);
  }
  makeDirectories(dirs, dir_.size());
  return path;
}

// ---- data files

void Session::closeFile() { file_.reset(); }

void Session::saveInfo() {
  if (info_.write(dir_)) return;
  if (errno == ENOSPC) {
    store_->freeSpace();  // "out of disk space" when nothing can go
    if (info_.write(dir_)) return;
  }
  LOG_PRINT(1, STR + "Session: cannot write the info file of " + id_ + ": " + strerror(errno));
  throw new Exception("cannot write sessionInfo");
}

std::string Session::relative(const std::string& absolute) const {
  std::string rest = absolute.size() > dir_.size() ? absolute.substr(dir_.size() + 1) : "";
  std::string out;
  for (const std::string& part : components(rest)) {
    if (part == ".") continue;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

void Session::beginUpload(const std::string& absolute) {
  if (info_.markIncomplete(relative(absolute))) saveInfo();
}

void Session::endUpload(const std::string& absolute) {
  if (info_.markComplete(relative(absolute))) saveInfo();
}

void Session::removeCounted(const std::string& path) {
  // The file being uploaded goes with it: bytes written into a file that
  // is no longer in the spool would take room that no walk finds.
  if (!filePath_.empty() &&
      (filePath_ == path || (filePath_.size() > path.size() && filePath_.starts_with(path) &&
                             filePath_[path.size()] == '/'))) {
    closeFile();
    filePath_.clear();
  }
  long long kb = treeKBytes(path);
  removeTree(path);
  store_->released(id_, kb);
  if (info_.markComplete(relative(path))) {
    try {
      saveInfo();
    } catch (Exception* e) {
      // The record names a file that is gone: harmless, it is removed again.
      std::unique_ptr<Exception> owned(e);
    }
  }
}

bool Session::createInLastDirectory(const std::string& name) {
  if (!lastDirectory_.fd || currentPath_ != lastDirectory_.track) return false;
  std::vector<std::string> parts = components(name);
  if (parts.empty()) return false;
  std::string parent;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "..") return false;  // refused by the full path
    parent += (i > 0 ? "/" : "") + parts[i];
  }
  const std::string& leaf = parts.back();
  if (parent != lastDirectory_.parent || leaf == "..") return false;
  std::string path = currentPath_ + "/" + (parent.empty() ? "" : parent + "/") + leaf;
  // The record of the start counts the file already, as the close will.
  info_.files += 1;
  try {
    beginUpload(path);
  } catch (Exception*) {
    info_.files -= 1;
    throw;
  }
  // O_EXCL: whatever is there already (a file to replace, a directory, a
  // link) is left to the full path, which removes it or refuses the name.
  int fd = ::openat(lastDirectory_.fd.get(), leaf.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    info_.files -= 1;  // the full path records it again, or takes the record back
    return false;
  }
  file_.fd = fd;
  filePath_ = path;
  return true;
}

void Session::rememberDirectory(const std::string& name, const std::string& path) {
  std::vector<std::string> parts = components(name);
  std::string parent;
  for (size_t i = 0; i + 1 < parts.size(); ++i) parent += (i > 0 ? "/" : "") + parts[i];
  // The directory resolve() has just checked and made: the next file into
  // it is created relative to this descriptor, so nothing on its way can
  // have become a link since.
  FileDescriptor fd(::open(path.substr(0, path.rfind('/')).c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return;
  lastDirectory_.fd = std::move(fd);
  lastDirectory_.track = currentPath_;
  lastDirectory_.parent = parent;
}

void Session::forgetDirectory() {
  lastDirectory_.fd.reset();
  lastDirectory_.track.clear();
  lastDirectory_.parent.clear();
}

void Session::putFileStart(const String& name) {
  closeFile();
  // Most uploads store file after file into one directory: those need
  // neither the walk along the path nor its directories made again.
  if (createInLastDirectory(name.str())) return;
  forgetDirectory();
  std::string path = resolve(name, false);
  if (path == currentPath_) {
    // The name denotes the data track itself: nothing to replace it with.
    theLog.print(3, "Session::putFileStart: fopen");
    throw new Exception("cannot open file");
  }
  if (exists(path)) removeCounted(path);
  info_.files += 1;
  try {
    beginUpload(path);
  } catch (Exception*) {
    info_.files -= 1;
    throw;
  }
  file_.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (file_.fd < 0) {
    theLog.print(3, "Session::putFileStart: fopen");
    info_.files -= 1;
    if (info_.markComplete(relative(path))) info_.write(dir_);  // nothing was made
    throw new Exception("cannot open file");
  }
  filePath_ = path;
  rememberDirectory(name.str(), path);
}

void Session::checkAllowance(long count) const {
  // A count comes from the client and may be anything up to 2^63 - 1: it is
  // compared with what is left of the allowance before any arithmetic on it.
  // Files linked from the server itself count as if they had been uploaded.
  long long allowedKB = 0, leftKB = 0, usedKB = 0;
  if (count < 0 ||
      __builtin_mul_overflow(store_->settings().maxMBytesPerSession, 1024LL, &allowedKB) ||
      __builtin_add_overflow(info_.sizeInKBytes, info_.linkedKBytes, &usedKB) ||
      __builtin_sub_overflow(allowedKB, usedKB, &leftKB) || leftKB < 0)
    throw new Exception("session to big");
  long long kb = count / 1024 + (count % 1024 != 0 ? 1 : 0);
  if (kb > leftKB) throw new Exception("session to big");
}

void Session::copy(const char* bytes, long count, int fd) {
  checkAllowance(count);
  if (fd < 0) throw new Exception("Session::copy: fd == -1");
  // Counted by what reached the file: a write that fails half-way counts
  // its first half only.
  long written = 0;
  try {
    store_->spoolWrite(bytes, count, fd, id_, &written);
  } catch (Exception*) {
    info_.sizeInKBytes += (static_cast<long long>(written) + 1023) / 1024;
    throw;
  }
  info_.sizeInKBytes += (static_cast<long long>(count) + 1023) / 1024;
}

void Session::copyConverted(const char* bytes, long count, int fd) {
  checkAllowance(count);
  if (fd < 0) throw new Exception("Session::copy: fd == -1");
  long long before = (convertedBytes_ + 1023) / 1024;
  long written = 0;
  try {
    store_->spoolWrite(bytes, count, fd, id_, &written);
  } catch (Exception*) {
    // What reached the file counts, as in copy().
    convertedBytes_ += written;
    info_.sizeInKBytes += (convertedBytes_ + 1023) / 1024 - before;
    throw;
  }
  convertedBytes_ += count;
  info_.sizeInKBytes += (convertedBytes_ + 1023) / 1024 - before;
}

void Session::copy2(ByteSource& input, long& remaining, int fd, const char* place) {
  checkAllowance(remaining);
  if (fd < 0) throw new Exception("%s: fd == -1", place);
  // An upload of several buffers is first held against what the spool could
  // hold at all: the removals of closed projects it would cause are for
  // nothing when it fails in the end. One buffer or less makes room for
  // itself in one write.
  if (remaining > kBufferSize) store_->checkRoomFor(remaining);
  if (!buffer_) buffer_.reset(new char[kBufferSize]);
  char* buffer = buffer_.get();
  while (remaining > 0) {
    // Fill the whole buffer first: one spool write per buffer.
    long filled = 0;
    bool ended = false;
    while (filled < kBufferSize && remaining > 0) {
      long n = input.read(buffer + filled, std::min(kBufferSize - filled, remaining));
      if (n <= 0) {
        ended = true;
        break;
      }
      filled += n;
      remaining -= n;
    }
    if (filled > 0) {
      long written = 0;
      try {
        store_->spoolWrite(buffer, filled, fd, id_, &written);
      } catch (Exception*) {
        info_.sizeInKBytes += (static_cast<long long>(written) + 1023) / 1024;
        throw;
      }
      info_.sizeInKBytes += (filled + 1023) / 1024;
    }
    if (ended) throw new Exception("unexpected end of inStream");
  }
}

void Session::putFileContinue(const char* bytes, long count) {
  if (file_.fd < 0) {
    theLog.print(3, "Session::putFileContinue: no open file");
    throw new Exception("no open file");
  }
  copy(bytes, count, file_.fd);
}

void Session::putFileData(ByteSource& input, long count) {
  long remaining = count;
  try {
    if (file_.fd < 0) {
      theLog.print(3, "Session::putFileContinue: no open file");
      throw new Exception("no open file");
    }
    copy2(input, remaining, file_.fd, "Session::copy2");
  } catch (Exception* e) {
    discardAndRethrow(e, input, remaining);
  }
}

void Session::putFileEnd(int mode, long long time) {
  if (file_.fd < 0) return;
  if (mode >= 0) {
    // Permission bits only: an uploaded file never becomes set-user-id or
    // set-group-id on the server (directories are always 0700, no mode of
    // the client reaches them).
    ::fchmod(file_.fd, static_cast<mode_t>(mode) & 0777);
    struct timespec times[2] = {{static_cast<time_t>(time), 0}, {static_cast<time_t>(time), 0}};
    ::futimens(file_.fd, times);
  }
  closeFile();
  // The upload is complete once this record is made (a failure is the
  // command's: the client must not take the file for stored).
  std::string path = std::move(filePath_);
  filePath_.clear();
  endUpload(path);
}

void Session::putFile(ByteSource& input, const String& name, long count, int mode, long long time) {
  try {
    putFileStart(name);
  } catch (Exception* e) {
    discardAndRethrow(e, input, count);
  }
  putFileData(input, count);
  putFileEnd(mode, time);
}

// ---- directories, links, removal

void Session::mkdir(const String& name, int /*mode: always 0700*/, long long time) {
  std::string path = resolve(name, true);
  setTimes(path, time);
}

void Session::linkFile(const String& target, const String& name) {
  forgetDirectory();
  std::string path = resolve(name, false);
  ::symlink(target.c_str(), path.c_str());  // a failure is ignored
  links_ += 1;
}

bool Session::linkUpload(const String& target, const String& name, long bytes) {
  // The linked file counts against the allowance as its upload would have.
  checkAllowance(bytes);
  forgetDirectory();
  std::string path = resolve(name, false);
  if (path == currentPath_) return false;  // the data track itself
  // As an upload does: whatever an earlier upload left under the name goes,
  // so the link never fails on it and leaves stale contents in its place.
  if (exists(path)) removeCounted(path);
  if (::symlink(target.c_str(), path.c_str()) != 0) return false;
  links_ += 1;
  info_.linkedKBytes += (static_cast<long long>(bytes) + 1023) / 1024;
  return true;
}

void Session::remove(const String& name) {
  forgetDirectory();
  std::string path = resolve(name, false);
  if (path == currentPath_) return;  // never the whole data track by an empty name
  removeCounted(path);
}

// ---- tracks

void Session::newTrack(const String& typeText, bool noConversion) {
  std::string type = typeText.str();
  if (converter_) closeAudioTrack();
  std::unique_ptr<AudioToWAV> converter;
  if (!noConversion && needsConversion(type)) {
    converter = converterFor(type);
    converter->start();
  }
  info_.tracks += 1;
  forgetDirectory();
  currentPath_ = dir_ + "/" + trackName(info_.tracks, suffixFor(type));
  trackIndex_ = info_.tracks;
  if (converter) {
    convertedBytes_ = 0;
    // A converted track is complete only with its header, at its close.
    try {
      beginUpload(currentPath_);
    } catch (Exception*) {
      info_.tracks -= 1;
      trackIndex_ = info_.tracks;
      currentPath_.clear();
      throw;
    }
    converter_ = std::move(converter);
  }
}

void Session::storeTrackConsuming(ByteSource& input, long& remaining) {
  // A finished audio track is complete with its header: raw bytes appended
  // behind it would be burnt as noise.
  if (currentPath_.ends_with(".wav")) throw new Exception("cannot store track");
  if (currentPath_.empty()) throw new Exception("cannot store track");
  Fd track;
  // The piece is on its way from before its first byte until its last.
  beginUpload(currentPath_);
  // O_NOFOLLOW: a linked track is never appended to (that would write into
  // the file on the server it points to).
  track.fd =
      ::open(currentPath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (track.fd < 0) {
    endUpload(currentPath_);  // nothing of it was written
    throw new Exception("cannot store track");
  }
  copy2(input, remaining, track.fd, "Session::copy2");
  track.reset();
  endUpload(currentPath_);
}

void Session::storeTrack(ByteSource& input, long count) {
  if (converter_) return storeAudio(input, count);
  long remaining = count;
  try {
    storeTrackConsuming(input, remaining);
  } catch (Exception* e) {
    discardAndRethrow(e, input, remaining);
  }
}

void Session::putTrack(ByteSource& input, const String& type, long count) {
  if (!type.equals("continue")) {
    try {
      newTrack(type, false);
    } catch (Exception* e) {
      discardAndRethrow(e, input, count);
    }
  }
  storeTrack(input, count);
}

void Session::linkTrack(const String& sourceText, const String& typeText, const String& readFrom) {
  std::string source = sourceText.str();
  std::string type = typeText.str();
  const std::string reading = readFrom.empty() ? source : readFrom.str();
  bool cdFormat = false;
  if (type == "wav") {
    FileDescriptor fd(openTrackSource(reading));
    if (!fd) throw new Exception(STR + "Cannot open " + source);
    unsigned char header[WavHeader::kSize];
    size_t got = os::readFull(fd.get(), header, sizeof header);
    fd.reset();
    cdFormat = WavHeader::parse(header, got).isCdFormat();
  }
  if (type == "mp3" || type == "ogg" || (type == "wav" && !cdFormat)) {
    int fd = openTrackSource(reading);
    if (fd < 0) throw new Exception(STR + "Cannot open track " + source + " on the server");
    FileSource file(fd);
    newTrack(typeText, false);
    storeTrack(file, static_cast<long>(file.size()));
    // The whole file is here: the track is complete now, and a failure is
    // this command's.
    closeAudioTrack();
    return;
  }
  newTrack(typeText, true);
  if (::symlink(source.c_str(), currentPath_.c_str()) != 0) {
    // Give the number back: a missing track would end the burn's walk early.
    info_.tracks -= 1;
    trackIndex_ = info_.tracks;
    currentPath_.clear();
    throw new Exception("cannot link track");
  }
}

void Session::storeAudio(ByteSource& input, long count) {
  try {
    Fd track;
    if (!currentPath_.empty())
      track.fd = ::open(currentPath_.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (track.fd < 0) {
      discardBytes(input, count);
      throw new Exception("cannot store track");
    }
    converter_->setInputStream(&input);
    converter_->addInputLength(count);
    for (AudioToWAV::Block block = converter_->read(); block.count > 0; block = converter_->read())
      copyConverted(block.data, block.count, track.fd);
    converter_->setInputStream(nullptr);
    // A decoder that already gave up (a file that is no audio) is reported by
    // the piece that made it give up, not only when the track is closed.
    if (converter_->outputEnded()) {
      std::string failure = converter_->decoderFailure();
      if (!failure.empty()) throw plainException(AudioToWAV::earlyEndText(failure).c_str());
    }
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    if (converter_) {
      long left = converter_->remaining();
      converter_->dropRemaining();
      discardBytes(input, left);
    }
    LOG_PRINT(3, STR + "Session::storeTrack: " + owned->getMessage());
    dropAudioTrack();
    throw owned.release();
  }
}

void Session::dropAudioTrack() {
  converter_.reset();  // ends the decoder
  if (!currentPath_.empty()) removeCounted(currentPath_);
  info_.tracks -= 1;
  trackIndex_ = info_.tracks;
  currentPath_.clear();
}

std::string Session::finishAudioTrack() {
  if (theLog.traceOn("audioToWAV")) theLog.trace("audioToWAV", "Session::closeAudioTrack()");
  if (!converter_) {
    theLog.print(1, "Session::closeAudioTrack(): audioToWAV == NULL");
    return "";
  }
  const int number = info_.tracks;
  converter_->finishInput();
  std::string failure;
  Fd track;
  track.fd = ::open(currentPath_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (track.fd < 0) {
    failure = "cannot store track";
  } else {
    try {
      ::lseek(track.fd, 0, SEEK_END);
      for (AudioToWAV::Block block = converter_->read(); block.count > 0;
           block = converter_->read())
        copyConverted(block.data, block.count, track.fd);
      failure = converter_->conclude();
      if (failure.empty() && !converter_->writeHeader(track.fd)) failure = "cannot store track";
    } catch (Exception* e) {
      std::unique_ptr<Exception> owned(e);
      failure = owned->getMessage().str();
    }
  }
  track.reset();
  if (!failure.empty()) {
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "track %d could not be converted: ", number);
    failure = prefix + failure;
    LOG_PRINT(3, STR + "Session::closeAudioTrack(): " + failure);
    dropAudioTrack();
  } else {
    converter_.reset();
    try {
      endUpload(currentPath_);
    } catch (Exception* e) {
      std::unique_ptr<Exception> owned(e);
      failure = owned->getMessage().str();
    }
  }
  if (theLog.traceOn("audioToWAV")) theLog.trace("audioToWAV", "Session::closeAudioTrack() end");
  return failure;
}

void Session::closeAudioTrack() {
  std::string failure = finishAudioTrack();
  if (!failure.empty()) throw plainException(failure.c_str());
}

void Session::setTemporary() {
  if (info_.temporary) return;
  info_.temporary = true;
  saveInfo();
}

String Session::firstTrack() {
  if (converter_) closeAudioTrack();
  trackIndex_ = 0;
  return nextTrack();
}

String Session::nextTrack() {
  Directory dir(dir_);
  if (!dir.isOpen()) return String();
  std::string found;
  while (const struct dirent* entry = dir.next()) {
    const char* name = entry->d_name;
    if (std::strncmp(name, "track", 5) != 0 || !std::isdigit(static_cast<unsigned char>(name[5])))
      continue;
    if (std::strtol(name + 5, nullptr, 10) == trackIndex_ + 1) {
      found = dir_ + "/" + name;
      break;
    }
  }
  if (found.empty() || !exists(found)) return String();
  forgetDirectory();
  currentPath_ = found;
  trackIndex_ += 1;
  return String(found);
}
