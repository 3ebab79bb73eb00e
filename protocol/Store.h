// The spool store: the one manager of the spool directory.
//
// It admits at most maxOpenSessions open sessions (further clients wait in
// its queue and hear their rank), knows which sessions are open, keeps a
// running count of the kilobytes stored, and is the only path by which
// session bytes reach the disk (spoolWrite), so that it can first make room
// by deleting the least recently used closed sessions. An open session is
// never deleted.
//
// A directory entry of the spool directory is a session when it holds the
// info file "REDodorud.info"; every other entry is left alone.
//
// Lifetime: one store is current at a time, built when the configuration is
// applied (start-up and every reload that takes effect). `rebuild` builds
// the new store and then swaps it in, so a failed build leaves the old one
// current; `current`
// hands out a shared reference, so a holder (an open Session, a status page)
// keeps the store it got alive even across a rebuild.
//
// Accounting: the store knows each session's size on disk, every regular
// file below its directory rounded up to whole KB (links and directories
// take nothing, the info file is left out). It is measured by walking the
// spool when the store is built, follows every spool write by the growth of
// the file written (what reached the disk, not what was asked for), and
// every removal inside a session (Session reports it through `released`).
// `sizeInKBytes` is the sum, `sessionsTotal` the number of sessions: both
// equal what a walk of the spool finds whenever no write is under way.
//
// Start-up (`Settings::recover`, set for the first store of the process):
// before it counts, the store removes every temporary session (its client
// is gone with the old process) and every upload that the info file names
// as never ended (a crash in the middle of it), and writes the session's
// true size and counters into its info file.
//
// Eviction: a session is removed to make room only when it is closed and no
// burn of it is queued or running (`BurnHold`); each removal is recorded
// (Evictions, the activity log's "removed" file, the log).
//
// Locks: `mutex_` guards the slots and the accounting; the four counters are
// atomics that the status pages read without it. The admission queue has its
// own mutex, always taken after `mutex_`. The admission wait runs without
// `mutex_`. spoolWrite holds `mutex_` for the accounting and for choosing
// what to delete, not while the bytes go to the disk: deletion only ever
// touches closed sessions, so it cannot race with a write into an open one.
// Deleting a session's files is paced while a burn's buffer is low, so it
// runs without `mutex_` too: the session is renamed out of its place under
// the mutex and its tree is deleted afterwards.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/String.h"
#include "job/Queue.h"
#include "protocol/SessionInfo.h"
#include "protocol/StoreClient.h"

class Session;

class Store : public std::enable_shared_from_this<Store> {
 public:
  // The settings a store works with, taken once when it is built.
  struct Settings {
    std::string spoolDir = "/var/spool/REDodorud";
    int maxOpenSessions = 3;
    long long maxMBytesInSpoolDir = 4000;
    long long maxMBytesPerSession = 800;
    long long reservedMBytes = 10;
    bool imageOnTheFly = true;
    bool removeSessions = false;
    // The image file of each configured writer, in writer order; its size is
    // also the writer count that spool writes look at (waitWhileWriting).
    std::vector<std::string> imageFiles;
    // Repair the spool before counting it (see above): only when no other
    // store is current in this process, since a reload must leave the
    // sessions of running jobs alone. `rebuild` sets it so.
    bool recover = false;

    // From the configuration: spoolDir, maxOpenSessions, the cached
    // maxMBytesInSpoolDir, maxMBytesPerSession and reservedMBytes, the plain
    // imageOnTheFly and removeSessions, and the writer table.
    static Settings fromConfig();
  };

  // Scans the spool directory and, with imageOnTheFly off, creates or empties
  // each writer's image file. Exception*: "spoolDir does not exist",
  // "can't create imageFile", "can't stat imageFile", "can't stat spoolDir",
  // "internal error: can't read sessionInfo". Build it with make_shared
  // (sessions keep a shared reference).
  explicit Store(Settings settings);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // ---- the current store
  static std::shared_ptr<Store> current();  // empty while none is built
  // Builds a store from `settings` and makes it current. When building
  // throws, the store that was current stays so and the throw goes on.
  static void rebuild(Settings settings);
  static void rebuildFromConfig() { rebuild(Settings::fromConfig()); }
  static void clear();

  // ---- names
  // The owner key (at most 63 characters), "-", then the name up to 64
  // characters in all; every "/" and "-" of owner and name becomes "_".
  static std::string sessionId(const std::string& owner, const std::string& name);
  std::string sessionPath(const std::string& id) const;

  // ---- sessions
  // Opens the session `name` of `owner` for `client`, waiting first for one
  // of the maxOpenSessions places (HINT "rank N" lines while it waits). With
  // `create` an existing session is deleted first (newSession); without it
  // the existing one is reopened with its counters and becomes the most
  // recently used (openSession). Exception*: "too many users at the same
  // time", "Waiting for session cancelled.", "The session ID is already
  // active.", "Cannot get session directory.", the Session constructor's.
  // On failure the client is no longer queued.
  std::unique_ptr<Session> createSession(StoreClient& client, const std::string& owner,
                                         const std::string& name, bool create);
  // Called by the Session destructor: frees its place and lets the next
  // waiting client in.
  void unregister(Session& session);
  // Deletes a closed session ("Cannot remove an active session.").
  void removeSession(const std::string& id);
  // The names of `owner`'s sessions in directory order, at most `limit`.
  std::vector<String> listSessions(const std::string& owner, int limit);
  // files, tracks and KB of a session; zeros when its directory is absent.
  SessionInfo getSessionInfo(const std::string& owner, const std::string& name);

  // While one exists for a session ID, that session is never removed to
  // make room, by this store or one built later: a burn holds it from the
  // moment it is queued until it has ended. Process-wide.
  class BurnHold {
   public:
    explicit BurnHold(std::string id);
    ~BurnHold();
    BurnHold(const BurnHold&) = delete;
    BurnHold& operator=(const BurnHold&) = delete;

   private:
    std::string id_;
  };
  static bool isHeldForBurn(const std::string& id);

  // ---- the disk
  // Writes `length` bytes to `fd` (a file of an open session). Waits while a
  // writer burns with a buffer below 100 percent, counts the bytes (rounded
  // up to whole KB per call), makes room, then writes. Exception*: "bad file
  // descriptor", "file to big", "hardware error", "unknown error", and "out
  // of disk space" when room cannot be made by deleting closed sessions.
  // The bytes are counted for the session `session` (its ID; "" for none)
  // by what they added to the file on disk; `written`, when given, receives
  // the number of bytes that reached the file, also when the write throws.
  void spoolWrite(const char* bytes, long length, int fd, const std::string& session = "",
                  long* written = nullptr);
  // Before an upload of `bytes` that will take several spool writes: throws
  // "out of disk space" when the spool could not hold it even with every
  // closed session removed (by the spool limit or by the disk), so no
  // project is removed for an upload that fails anyway.
  void checkRoomFor(long long bytes);
  // Files of the open session `id` were deleted: `kbytes` fewer on disk.
  void released(const std::string& id, long long kbytes);
  // Makes room: deletes the least recently used closed sessions while the
  // file system's free blocks are not above the reserve or the counted size
  // exceeds the limit. "out of disk space" when nothing closed is left.
  void freeSpace();
  // Blocks still needed by image files on the spool's file system.
  long long imageReserve() const;

  // ---- counters for the status pages (no lock needed)
  int openSessions() const { return openSessions_.load(); }
  int sessionsTotal() const { return sessionsTotal_.load(); }
  long long sizeInKBytes() const { return sizeInKBytes_.load(); }
  long long maxSizeInKBytes() const { return maxSizeInKBytes_.load(); }

  const Settings& settings() const { return settings_; }
  const std::string& spoolDir() const { return spoolDir_; }
  int maxOpenSessions() const { return maxOpenSessions_; }
  long long reservedBlocks() const { return reservedBlocks_; }
  bool imageOnSpool(int writer) const;
  Queue& queue() { return queue_; }

 private:
  // Sessions being deleted are first renamed to this prefix, a number and
  // no "-" (so never a session ID); a store removes leftovers when built.
  static constexpr const char* kRemovedPrefix = ".removing.";
  static bool isRemovedName(const char* name);

  // All called with mutex_ held.
  bool isActive(const std::string& id) const;
  // Takes the closed session `id` out of the accounting and out of its
  // place; returns the path its tree was moved to ("" when nothing is left
  // to delete), which the caller hands to deleteRemoved without the mutex.
  std::string removeLocked(const std::string& id);
  // Picks the least recently used closed session other than those in
  // `skip`, adds it there and removes it as removeLocked does; "out of disk
  // space" when there is none.
  std::string removeOldestSession(std::set<std::string>& skip);
  // Makes room; `lock` holds mutex_ and is released while trees are deleted.
  void freeSpaceLocked(std::unique_lock<std::mutex>& lock, std::set<std::string>& skip);
  // Whether the last look at the disk (freeSpaceLocked) is recent and left
  // room for `blocks` more on top of what was written since, by a wide
  // margin: then a small spool write needs no look of its own.
  bool roomFromLastLook(long long blocks) const;

  // Start-up repair of one session (see above); false when it was removed.
  bool recoverSession(const std::string& name, const std::string& path);
  // Settles a spool write: the file grew from `sizeBefore` to its size now;
  // `reserved` KB were counted for it in advance.
  void settleWrite(const std::string& session, int fd, long long sizeBefore, long long reserved);

  // Called without mutex_: deletes a moved tree, paced by waitWhileWriting.
  void deleteRemoved(const std::string& moved);
  long long blocks(long long bytes) const;
  int writerCount() const { return static_cast<int>(settings_.imageFiles.size()); }

  const Settings settings_;
  const std::string spoolDir_;  // trailing "/" removed; a lone "/" stays
  const int maxOpenSessions_;

  std::mutex mutex_;                // guards sessions_ and the accounting below
  std::vector<Session*> sessions_;  // maxOpenSessions_ slots; not owned; null when free
  // KB on disk of every session in the spool, by ID; its size is
  // sessionsTotal_, its sum sizeInKBytes_ (plus writes under way).
  std::map<std::string, long long> kbytes_;
  std::atomic<int> openSessions_{0};
  std::atomic<int> sessionsTotal_{0};
  std::atomic<long long> sizeInKBytes_{0};
  std::atomic<long long> maxSizeInKBytes_{0};
  long long blockSize_ = 4096;      // set once by the constructor
  long long reservedBlocks_ = 0;    // set once by the constructor
  std::vector<bool> imageOnSpool_;  // per writer; set once by the constructor
  // The last look at the disk that found room (guarded by mutex_): when,
  // the free blocks beyond the reserve then, and the blocks written since.
  std::chrono::steady_clock::time_point lastLook_{};
  long long roomAtLastLook_ = 0;
  long long writtenSinceLook_ = 0;

  Queue queue_{Queue::kCapacity};  // admission queue; its own mutex
};
