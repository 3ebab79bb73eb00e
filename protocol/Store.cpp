#include "protocol/Store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "job/WaitForService.h"
#include "job/WriterStatus.h"
#include "os/Directory.h"
#include "protocol/ActivityLog.h"
#include "protocol/Evictions.h"
#include "protocol/Session.h"

namespace {

std::mutex currentMutex;              // guards currentStore
std::shared_ptr<Store> currentStore;  // the store in use; empty while none

bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

long long kbOf(long long bytes) { return bytes <= 0 ? 0 : (bytes - 1) / 1024 + 1; }

std::mutex burnHoldMutex;              // guards burnHolds
std::multiset<std::string> burnHolds;  // session IDs a burn holds

// "track007.wav" -> 7; 0 for anything else.
int trackNumber(const std::string& name) {
  if (name.rfind("track", 0) != 0 || name.size() < 6 ||
      !std::isdigit(static_cast<unsigned char>(name[5])))
    return 0;
  return static_cast<int>(std::strtol(name.c_str() + 5, nullptr, 10));
}

void appendSanitized(std::string& id, const std::string& text, size_t limit) {
  for (char c : text) {
    if (id.size() >= limit) return;
    id += (c == '/' || c == '-') ? '_' : c;
  }
}

}  // namespace

// ---- settings and the current store

Store::Settings Store::Settings::fromConfig() {
  Config& config = Config::get();
  Settings s;
  s.spoolDir = config.active(setting::spoolDir).str();
  s.maxOpenSessions = config.active(setting::maxOpenSessions);
  s.maxMBytesInSpoolDir = config.cachedMaxMBytesInSpoolDir();
  s.maxMBytesPerSession = config.cachedMaxMBytesPerSession();
  s.reservedMBytes = config.cachedReservedMBytes();
  Config::Plain plain = config.plain();
  s.imageOnTheFly = plain.imageOnTheFly;
  s.removeSessions = plain.removeSessions;
  for (const Writer& writer : config.writers()) s.imageFiles.push_back(writer.imageFile);
  return s;
}

std::shared_ptr<Store> Store::current() {
  std::lock_guard<std::mutex> lock(currentMutex);
  return currentStore;
}

void Store::clear() {
  std::shared_ptr<Store> old;
  std::lock_guard<std::mutex> lock(currentMutex);
  old.swap(currentStore);
}

void Store::rebuild(Settings settings) {
  // The new store is built first: when that fails, the old one stays current.
  {
    // The first store of the process repairs the spool; a later one (a
    // reload) may find sessions of jobs still running on the old one.
    std::lock_guard<std::mutex> lock(currentMutex);
    if (!currentStore) settings.recover = true;
  }
  auto store = std::make_shared<Store>(std::move(settings));
  std::shared_ptr<Store> old;
  {
    std::lock_guard<std::mutex> lock(currentMutex);
    old = std::exchange(currentStore, std::move(store));
  }
  // `old` goes here, outside the lock (or later, with its last holder).
}

// ---- construction

Store::Store(Settings settings)
    : settings_(std::move(settings)),
      spoolDir_(withoutTrailingSlashes(settings_.spoolDir)),
      maxOpenSessions_(settings_.maxOpenSessions > 0 ? settings_.maxOpenSessions : 1),
      sessions_(static_cast<size_t>(maxOpenSessions_), nullptr),
      imageOnSpool_(settings_.imageFiles.size(), false) {
  struct statfs fs;
  if (::statfs(spoolDir_.c_str(), &fs) == 0 && fs.f_bsize > 0) blockSize_ = fs.f_bsize;
  reservedBlocks_ = settings_.reservedMBytes * 1048576LL / blockSize_;
  long long maxKB = settings_.maxMBytesInSpoolDir * 1024;

  if (!settings_.imageOnTheFly) {
    for (size_t i = 0; i < settings_.imageFiles.size(); ++i) {
      const std::string& image = settings_.imageFiles[i];
      int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) throw new Exception("can't create imageFile");
      ::close(fd);
      struct stat imageStat, spoolStat;
      if (::stat(image.c_str(), &imageStat) != 0) throw new Exception("can't stat imageFile");
      if (::stat(spoolDir_.c_str(), &spoolStat) != 0) throw new Exception("can't stat spoolDir");
      theLog.printf(3, "imageFileDevice = %d, spoolDirDevice = %d",
                    static_cast<int>(imageStat.st_dev), static_cast<int>(spoolStat.st_dev));
      if (imageStat.st_dev == spoolStat.st_dev) {
        imageOnSpool_[i] = true;
        maxKB -= settings_.maxMBytesPerSession * 1024;
      }
    }
  }
  maxSizeInKBytes_ = maxKB;

  Directory spool(spoolDir_);
  if (!spool.isOpen()) throw new Exception("spoolDir does not exist");
  long long size = 0;
  while (const struct dirent* entry = spool.next()) {
    if (isDotOrDotDot(entry->d_name)) continue;
    std::string name = entry->d_name;
    std::string path = spoolDir_ + "/" + name;
    if (isRemovedName(entry->d_name)) {
      Session::removeTree(path);  // moved away for deletion by an earlier run
      continue;
    }
    if (!SessionInfo::isSession(path)) continue;
    if (settings_.recover) {
      if (!recoverSession(name, path)) continue;
    } else {
      SessionInfo::read(path, "internal error: can't read sessionInfo");
    }
    long long kb = Session::treeKBytes(path);
    kbytes_[name] = kb;
    size += kb;
  }
  sessionsTotal_ = static_cast<int>(kbytes_.size());
  sizeInKBytes_ = size;
  theLog.printf(3, "sessionsTotal=%d, sizeInKBytes = %lld, reservedBlocks = %lld",
                sessionsTotal_.load(), size, reservedBlocks_);
}

bool Store::recoverSession(const std::string& name, const std::string& path) {
  SessionInfo info = SessionInfo::read(path, "internal error: can't read sessionInfo");
  // Temporary sessions die with their connection; every connection died
  // with the last process. An owner key beginning with ":" is never an
  // account: the mark of an anonymous session in files older than the
  // "temporary" key.
  if (info.temporary || name[0] == ':') {
    Session::removeTree(path);
    LOG_PRINT(1,
              STR + "Store: removed the temporary session " + name + " of a client that is gone");
    return false;
  }
  bool changed = !info.incomplete.empty();
  Session::dropIncomplete(path, name, info);
  // Counters that fall short of the disk (a file older than the records of
  // each upload, written only at the close) are raised to it: the session's
  // allowance must hold what it already holds.
  int highestTrack = 0;
  {
    Directory dir(path);
    for (std::string entry; dir.nextName(entry);)
      highestTrack = std::max(highestTrack, trackNumber(entry));
  }
  if (info.tracks < highestTrack) {
    info.tracks = highestTrack;
    changed = true;
  }
  long long onDisk = Session::treeKBytes(path);
  if (info.sizeInKBytes < onDisk) {
    info.sizeInKBytes = onDisk;
    changed = true;
  }
  ::unlink((SessionInfo::pathIn(path) + ".new").c_str());
  if (changed && !info.write(path, true))
    LOG_PRINT(1, STR + "Store: cannot write the info file of " + name);
  return true;
}

Store::BurnHold::BurnHold(std::string id) : id_(std::move(id)) {
  std::lock_guard<std::mutex> lock(burnHoldMutex);
  burnHolds.insert(id_);
}

Store::BurnHold::~BurnHold() {
  std::lock_guard<std::mutex> lock(burnHoldMutex);
  auto it = burnHolds.find(id_);
  if (it != burnHolds.end()) burnHolds.erase(it);
}

bool Store::isHeldForBurn(const std::string& id) {
  std::lock_guard<std::mutex> lock(burnHoldMutex);
  return burnHolds.count(id) != 0;
}

Store::~Store() = default;

bool Store::imageOnSpool(int writer) const {
  return writer >= 0 && writer < static_cast<int>(imageOnSpool_.size()) && imageOnSpool_[writer];
}

// ---- names

std::string Store::sessionId(const std::string& owner, const std::string& name) {
  std::string id;
  appendSanitized(id, owner, 63);
  id += '-';
  appendSanitized(id, name, 64);
  return id;
}

std::string Store::sessionPath(const std::string& id) const {
  std::string base = spoolDir_ == "/" ? "" : spoolDir_;
  return withoutTrailingSlashes(base + "/" + id);
}

// ---- sessions

bool Store::isActive(const std::string& id) const {
  for (Session* s : sessions_)
    if (s && s->id() == id) return true;
  return false;
}

std::unique_ptr<Session> Store::createSession(StoreClient& client, const std::string& owner,
                                              const std::string& name, bool create) {
  std::string id = sessionId(owner, name);
  int key = client.clientNumber();
  queue_.add(key);
  std::string removed;  // the old contents, deleted once the mutex is free
  std::unique_ptr<Session> session;
  try {
    if (waitForService(queue_, maxOpenSessions_ - 1, key, client))
      throw new Exception("Waiting for session cancelled.");
    std::lock_guard<std::mutex> lock(mutex_);
    if (isActive(id)) throw new Exception("The session ID is already active.");
    std::string path = sessionPath(id);
    bool isNew = false;
    if (!SessionInfo::isSession(path)) {
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0) throw new Exception("Cannot get session directory.");
      isNew = true;
    } else if (create) {
      removed = removeLocked(id);
      isNew = true;
    } else {
      ::utimes(path.c_str(), nullptr);  // now the most recently used session
    }
    size_t slot = 0;
    while (slot < sessions_.size() && sessions_[slot]) ++slot;
    if (slot == sessions_.size()) throw new Exception("internal error in Store::createSession3");
    session = std::make_unique<Session>(client, shared_from_this(), id, path);
    if (auto counted = kbytes_.find(id); counted != kbytes_.end() && session->droppedKBytes() > 0) {
      long long kb = std::min(counted->second, session->droppedKBytes());
      counted->second -= kb;
      sizeInKBytes_ -= kb;
    }
    if (isNew || !kbytes_.count(id)) {
      // New, or made beside this store: counted as it is on disk.
      long long kb = isNew ? 0 : Session::treeKBytes(path);
      kbytes_[id] = kb;
      sizeInKBytes_ += kb;
      sessionsTotal_ = static_cast<int>(kbytes_.size());
    }
    if (isNew) Evictions::instance().forget(id);
    sessions_[slot] = session.get();
    openSessions_ += 1;
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    queue_.remove(key);
    deleteRemoved(removed);
    throw owned.release();
  }
  deleteRemoved(removed);
  return session;
}

void Store::unregister(Session& session) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool found = false;
  for (Session*& slot : sessions_) {
    if (slot == &session) {
      slot = nullptr;
      openSessions_ -= 1;
      found = true;
      break;
    }
  }
  if (!found) theLog.print(3, "internal error in Store::unregister");
  queue_.remove(session.connection().clientNumber());
}

void Store::removeSession(const std::string& id) {
  std::string removed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (isActive(id)) throw new Exception("Cannot remove an active session.");
    removed = removeLocked(id);
  }
  deleteRemoved(removed);
}

bool Store::isRemovedName(const char* name) {
  return std::strncmp(name, kRemovedPrefix, std::strlen(kRemovedPrefix)) == 0;
}

std::string Store::removeLocked(const std::string& id) {
  std::string path = sessionPath(id);
  auto counted = kbytes_.find(id);
  if (counted != kbytes_.end()) {
    sizeInKBytes_ = std::max(0LL, sizeInKBytes_.load() - counted->second);
    kbytes_.erase(counted);
    sessionsTotal_ = static_cast<int>(kbytes_.size());
  }
  LOG_PRINT(3, STR + "remove(" + path + ")");
  // The deletion itself is paced by waitWhileWriting, a second at a time
  // while a burn's buffer is low: it must not run under the mutex that every
  // upload and every newSession needs. The session leaves its place at once
  // by a rename (its name is free for a new session at once), and the caller
  // deletes the moved tree after it released the mutex. The new name holds
  // no "-", so it is never a session ID, and the moved tree is no session
  // for any scan.
  static std::atomic<unsigned long> counter{0};
  std::string moved = spoolDir_ + "/" + kRemovedPrefix + std::to_string(::getpid()) + "." +
                      std::to_string(counter++);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "";
  if (::rename(path.c_str(), moved.c_str()) == 0) return moved;
  // Cannot be moved (a spool on a strange file system): deleted in place.
  Session::removeTree(path);
  LOG_PRINT(3, STR + "remove(" + path + ")");
  return "";
}

void Store::deleteRemoved(const std::string& moved) {
  if (moved.empty()) return;
  Session::removeTree(moved, writerCount());
  LOG_PRINT(3, STR + "remove(" + moved + ") done");
}

std::vector<String> Store::listSessions(const std::string& owner, int limit) {
  std::string prefix = sessionId(owner, "");
  std::vector<String> names;
  Directory spool(spoolDir_);
  if (!spool.isOpen()) throw new Exception("can't open spoolDir");
  while (static_cast<int>(names.size()) < limit) {
    const struct dirent* entry = spool.next();
    if (!entry) break;
    if (isDotOrDotDot(entry->d_name)) continue;
    std::string_view entryName(entry->d_name);
    if (entryName.starts_with(prefix)) names.emplace_back(entryName.substr(prefix.size()));
  }
  return names;
}

SessionInfo Store::getSessionInfo(const std::string& owner, const std::string& name) {
  std::string path = sessionPath(sessionId(owner, name));
  LOG_PRINT(3, STR + "dir = " + path);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return SessionInfo();
  return SessionInfo::read(path);
}

// ---- the disk

long long Store::blocks(long long bytes) const {
  return bytes <= 0 ? 0 : (bytes - 1) / blockSize_ + 1;
}

long long Store::imageReserve() const {
  if (settings_.imageOnTheFly) return 0;
  long long reserve = 0;
  for (size_t i = 0; i < imageOnSpool_.size(); ++i) {
    if (!imageOnSpool_[i]) continue;
    long long needed = blocks(settings_.maxMBytesPerSession * 1048576LL);
    struct stat st;
    if (::stat(settings_.imageFiles[i].c_str(), &st) == 0) needed -= blocks(st.st_size);
    if (needed > 0) reserve += needed;
  }
  return reserve;
}

std::string Store::removeOldestSession(std::set<std::string>& skip) {
  Directory spool(spoolDir_);
  if (!spool.isOpen()) throw new Exception("can't open spoolDir");
  std::string candidate;
  struct timespec oldest = {0, 0};
  while (const struct dirent* entry = spool.next()) {
    if (isDotOrDotDot(entry->d_name)) continue;
    std::string name = entry->d_name;
    if (isActive(name) || skip.count(name) || isHeldForBurn(name)) continue;
    std::string path = spoolDir_ + "/" + name;
    struct stat st;
    if (!SessionInfo::isSession(path) || ::stat(path.c_str(), &st) != 0) continue;
    const struct timespec& t = st.st_mtim;
    if (candidate.empty() || t.tv_sec < oldest.tv_sec ||
        (t.tv_sec == oldest.tv_sec && t.tv_nsec < oldest.tv_nsec)) {
      candidate = name;
      oldest = t;
    }
  }
  if (candidate.empty()) throw new Exception("out of disk space");
  // A session that cannot be deleted is not chosen twice in one round, so
  // the round ends even when removal fails.
  skip.insert(candidate);
  auto counted = kbytes_.find(candidate);
  long long kb = counted != kbytes_.end() ? counted->second : 0;
  Evictions::instance().add(candidate, kb, ::time(nullptr));
  Evictions::Entry parts = Evictions::split(candidate);
  ActivityLog::instance().logRemoved(parts.owner, parts.name, kb);
  LOG_PRINT(1, STR + "Store: removed the project " + parts.name + " of " + parts.owner + " (" +
                   std::to_string(kb) + " KB) to make room");
  return removeLocked(candidate);
}

void Store::freeSpaceLocked(std::unique_lock<std::mutex>& lock, std::set<std::string>& skip) {
  for (;;) {
    long long freeBlocks = 0;
    struct statfs fs;
    if (::statfs(spoolDir_.c_str(), &fs) == 0) freeBlocks = static_cast<long long>(fs.f_bavail);
    long long reserved = imageReserve() + reservedBlocks_;
    if (reserved < freeBlocks && sizeInKBytes_ <= maxSizeInKBytes_) {
      lastLook_ = std::chrono::steady_clock::now();
      roomAtLastLook_ = freeBlocks - reserved;
      writtenSinceLook_ = 0;
      return;
    }
    theLog.printf(4, "freeSpace: free = %lld, reserved = %lld", freeBlocks, reserved);
    if (sizeInKBytes_ > maxSizeInKBytes_)
      theLog.printf(4, "sizeInKBytes = %lld, maxSizeInKBytes = %lld", sizeInKBytes_.load(),
                    maxSizeInKBytes_.load());
    std::string removed = removeOldestSession(skip);
    // The space is free only once the tree is gone: delete it now, but
    // without the mutex, and look again.
    lock.unlock();
    deleteRemoved(removed);
    lock.lock();
  }
}

void Store::freeSpace() {
  std::unique_lock<std::mutex> lock(mutex_);
  std::set<std::string> skip;
  freeSpaceLocked(lock, skip);
}

bool Store::roomFromLastLook(long long blocks) const {
  // Other programs may fill the disk too, so the look is trusted for a short
  // time only, and only while half of its room is left; a disk that fills
  // anyway ends a write with ENOSPC, which makes room below.
  constexpr auto kTrusted = std::chrono::milliseconds(250);
  if (lastLook_ == std::chrono::steady_clock::time_point{} ||
      std::chrono::steady_clock::now() - lastLook_ > kTrusted)
    return false;
  return writtenSinceLook_ + blocks < roomAtLastLook_ / 2;
}

void Store::checkRoomFor(long long bytes) {
  if (bytes <= 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  long long removable = 0;  // KB of the sessions freeSpace could remove
  for (const auto& [id, kb] : kbytes_)
    if (!isActive(id) && !isHeldForBurn(id)) removable += kb;
  const long long kb = kbOf(bytes);
  if (sizeInKBytes_ - removable + kb > maxSizeInKBytes_) {
    LOG_PRINT(3, STR + "Store: an upload of " + std::to_string(kb) +
                     " KB cannot fit under the spool limit");
    throw new Exception("out of disk space");
  }
  struct statfs fs;
  if (::statfs(spoolDir_.c_str(), &fs) != 0) return;  // the writes will tell
  long long freeBlocks = static_cast<long long>(fs.f_bavail);
  long long reserved = imageReserve() + reservedBlocks_;
  if (freeBlocks + removable * 1024 / blockSize_ - reserved < blocks(bytes)) {
    LOG_PRINT(3, STR + "Store: an upload of " + std::to_string(kb) +
                     " KB cannot fit on the spool's disk");
    throw new Exception("out of disk space");
  }
}

void Store::released(const std::string& id, long long kbytes) {
  if (kbytes <= 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto counted = kbytes_.find(id);
  if (counted == kbytes_.end()) return;
  long long kb = std::min(kbytes, counted->second);
  counted->second -= kb;
  sizeInKBytes_ -= kb;
}

void Store::settleWrite(const std::string& session, int fd, long long sizeBefore,
                        long long reserved) {
  struct stat after;
  long long sizeAfter = ::fstat(fd, &after) == 0 ? after.st_size : sizeBefore;
  long long grown = std::max(0LL, kbOf(sizeAfter) - kbOf(sizeBefore));
  std::lock_guard<std::mutex> lock(mutex_);
  sizeInKBytes_ += grown - reserved;
  auto counted = kbytes_.find(session);
  if (counted != kbytes_.end()) counted->second += grown;
}

void Store::spoolWrite(const char* bytes, long length, int fd, const std::string& session,
                       long* written) {
  if (written) *written = 0;
  waitWhileWriting(writerCount());
  // Counted by what the file grows, whole KB of it: the figure a walk of the
  // spool finds, whatever the pieces were. Counted in advance (so the limit
  // holds while the bytes are on their way), then settled by what reached
  // the disk, also when the write fails.
  struct stat before;
  const long long sizeBefore = ::fstat(fd, &before) == 0 ? before.st_size : 0;
  const long long reserved = length > 0 ? kbOf(sizeBefore + length) - kbOf(sizeBefore) : 0;
  std::set<std::string> skip;
  long done = 0;
  try {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      sizeInKBytes_ += reserved;
      // Uploads of many small files write once per file: the disk is looked
      // at again only when the last look is old or its room mostly used.
      long long needed = blocks(length);
      if (sizeInKBytes_ <= maxSizeInKBytes_ && roomFromLastLook(needed))
        writtenSinceLook_ += needed;
      else
        freeSpaceLocked(lock, skip);
    }
    while (done < length) {
      ssize_t n = ::write(fd, bytes + done, static_cast<size_t>(length - done));
      if (n >= 0) {
        done += n;
        continue;
      }
      switch (errno) {
        case EINTR:
          continue;
        case EBADF:
          throw new Exception("bad file descriptor");
        case EFBIG:
          throw new Exception("file to big");
        case EIO:
          throw new Exception("hardware error");
        case ENOSPC: {
          // The file system is full although the free-space check passed
          // (root reserve, other writers): delete one more closed session
          // for certain, so every retry has made room or the write ends
          // with "out of disk space".
          std::unique_lock<std::mutex> lock(mutex_);
          std::string removed = removeOldestSession(skip);
          lock.unlock();
          deleteRemoved(removed);
          lock.lock();
          freeSpaceLocked(lock, skip);
          continue;
        }
        default:
          throw new Exception("unknown error");
      }
    }
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    settleWrite(session, fd, sizeBefore, reserved);
    if (written) *written = done;
    throw owned.release();
  }
  settleWrite(session, fd, sizeBefore, reserved);
  if (written) *written = done;
}
