// One spooled project: a directory below the spool directory holding the
// project's tracks and its info file, and the object through which one
// connection fills it.
//
// Layout of a session directory (every directory made here has mode 0700):
//   REDodorud.info     the counters (SessionInfo); makes the directory a session
//   track001           a data track: the client's files, in their own tree
//   track002.wav       an audio track (44,100 Hz, 16 bit, stereo)
//   track003.iso       an image track ("image" or "iso"), a file or a link
//   track004           a track of any other type, stored as sent
// Tracks are numbered from 1 by "track%03d%s" (numbers above 999 take more
// digits); all kinds share one numbering.
//
// Ownership and threads: a Session is made by Store::createSession, owned by
// the connection handler that opened it and used by that connection's thread
// only; it has no lock. It keeps its store alive (shared_ptr) and unregisters
// from it when destroyed. The connection (StoreClient) must outlive it.
//
// Bytes: every byte written into the session passes Store::spoolWrite, and
// every file deleted inside it is reported to the store (Store::released),
// so the store's count is what the disk holds.
//
// Completeness: an upload (a file from putFileStart to putFileEnd, a stored
// track piece, an audio track from its start to its header) is recorded in
// the info file as incomplete before its first byte reaches the disk, and
// as ended once it has; each record replaces the info file. A file the
// client never ended (it went away, the upload failed, the server died)
// stays named there: `incompleteUploads` lists them, a burn refuses the
// session while one is left, and the store removes them at start-up.
//
// Raw bytes announced by a command (putFile, putFileData, storeTrack,
// putTrack): these operations consume exactly `count` bytes of the input in
// every outcome. When one fails after it started, it reads and drops the
// bytes it has not yet consumed before it throws, so that they are never
// taken for command lines. The part already written stays in the file.
// Only a client that goes away ends the reading early ("unexpected end of
// inStream").
//
// Every failure is an Exception* with the user-visible text; the session
// stays open and usable afterwards.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/String.h"
#include "os/FileDescriptor.h"
#include "protocol/SessionInfo.h"
#include "protocol/StoreClient.h"

class AudioToWAV;
class Store;

class Session {
 public:
  // Opens the session directory `dir` with the ID `id` for `connection`.
  // An existing directory is reopened: the counters come from its info file
  // ("internal error: Cannot read sessionInfo."), and the uploads it names
  // as never ended are removed (dropIncomplete). Otherwise the directory and
  // an empty info file are created ("internal error: Cannot create
  // infofile."). Called by Store::createSession under the store's mutex.
  Session(StoreClient& connection, std::shared_ptr<Store> store, std::string id, std::string dir);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Closes an open upload file (no mode or time applied), saves the counters
  // to the info file, unregisters from the store, and removes the session
  // when the setting removeSessions is on.
  ~Session();

  // ---- uploads of data files (names are relative to the data track)
  // Starts the file `name` in the current data track (a new data track when
  // the current track is none or not a directory); replaces what was there.
  // "file name contains /../", "file name contains link", "cannot open file".
  void putFileStart(const String& name);
  // Appends bytes held in memory to the open file ("no open file",
  // "session to big", the store's write errors).
  void putFileContinue(const char* bytes, long count);
  // Appends the next `count` raw bytes of `input` to the open file
  // ("no open file", "session to big", "unexpected end of inStream", the
  // store's write errors).
  void putFileData(ByteSource& input, long count);
  // Closes the open file; when mode >= 0 applies its permission bits
  // (mode & 0777: never set-user-id or set-group-id) and time (seconds
  // since 1970). Without an open file nothing happens.
  void putFileEnd(int mode, long long time);
  // putFileStart, putFileData, putFileEnd in one.
  void putFile(ByteSource& input, const String& name, long count, int mode, long long time);

  // Creates the directory `name` and its parents (mode 0700 always; `mode`
  // is not applied) and sets its times to `time`.
  void mkdir(const String& name, int mode, long long time);
  // Makes `name` a symbolic link to `target` (a path on the server). Once a
  // session holds links, names that pass through a link are refused.
  void linkFile(const String& target, const String& name);
  // An upload that the server links from its own file system instead of
  // storing it: `name` (resolved like an upload, replacing what is there)
  // becomes a symbolic link to `target`, whose `bytes` count against the
  // session's allowance ("session to big" before anything changes). False
  // when the link cannot be made; the caller then stores the upload after
  // all.
  bool linkUpload(const String& target, const String& name, long bytes);
  // Deletes `name` (a directory with everything below it); errors ignored.
  void remove(const String& name);

  // ---- tracks
  // Starts a new track of `type`; the suffix follows the type (".iso" for
  // "image" and "iso", ".wav" for "wav", "mp3" and "ogg"). An audio track
  // still being converted is closed first (closeAudioTrack, which may throw).
  // For "wav", "mp3" and "ogg" unless `noConversion`, the converter of that
  // type is started: the track's bytes are decoded while they arrive.
  void newTrack(const String& type, bool noConversion);
  // Appends the next `count` raw bytes of `input` to the current track
  // ("cannot store track", "session to big", "unexpected end of inStream").
  // An audio track takes the bytes through its converter; when conversion
  // fails (the converter's message, "unexpected end of converter",
  // "converter timeout") the track is dropped: its file is deleted and its
  // number given back, so no half track is ever counted or burnt.
  void storeTrack(ByteSource& input, long count);
  // The putTrack command: newTrack (type, false) unless the type is
  // "continue", then storeTrack. Consumes `count` bytes in every outcome.
  void putTrack(ByteSource& input, const String& type, long count);
  // Adds the file `source` on the server as a new track of `type`. A WAV in
  // CD format (and any type other than "wav", "mp3" and "ogg") becomes a
  // link; a WAV is checked first ("Cannot open <path>", "is not a WAV",
  // "has an invalid format"); other audio is converted into the track at
  // once ("Cannot open track <path> on the server", conversion failures).
  // `readFrom`, when given, is what is read in place of `source` (the
  // caller's descriptor of the checked file, /proc/self/fd/N); a link
  // always names `source`.
  void linkTrack(const String& source, const String& type, const String& readFrom = String());
  // Finishes the audio track being converted: the decoder sees the end of
  // its input, the rest of its output is stored and the WAV header written.
  // When the conversion failed the track is dropped (as in storeTrack) and
  // Exception* "track N could not be converted: <reason>" is thrown. Without
  // a converter it only logs.
  void closeAudioTrack();

  // The session is temporary (no login, or no name): recorded, so that a
  // store starting after a crash removes it.
  void setTemporary();
  // An audio track is being converted (it ends with closeAudioTrack).
  bool convertingAudio() const { return converter_ != nullptr; }
  // Uploads that began and never ended, relative to the session directory.
  const std::vector<std::string>& incompleteUploads() const { return info_.incomplete; }

  // The burn engine's walk: track 1, 2, ... up to the first missing number.
  // Each returns the track's path, or an empty String when there is none.
  String firstTrack();
  String nextTrack();

  // ---- read access
  const std::string& id() const { return id_; }
  const std::string& dir() const { return dir_; }
  StoreClient& connection() const { return connection_; }
  int files() const { return info_.files; }
  int tracks() const { return info_.tracks; }
  long long sizeInKBytes() const { return info_.sizeInKBytes; }
  long long linkedKBytes() const { return info_.linkedKBytes; }
  int links() const { return links_; }
  int trackIndex() const { return trackIndex_; }
  // The current track's path ("" when none).
  const std::string& currentPath() const { return currentPath_; }
  bool hasOpenFile() const { return file_.fd >= 0; }

  // Deletes `path` and, for a directory, everything below it. Links are
  // unlinked, never followed; errors are ignored. When `pauseForWriters` is
  // at least 0, each entry first waits while one of that many writers burns
  // with a buffer below 100 percent (waitWhileWriting).
  static void removeTree(const std::string& path, int pauseForWriters = -1);
  // What `path` takes in the spool's count: every regular file at or below
  // it, each rounded up to whole KB; links are not followed and count 0,
  // directories count 0, the info file of a session directory is left out.
  static long long treeKBytes(const std::string& path);
  // Removes the fragments `info` names as incomplete from the session
  // directory `dir` (ID `id`, for the log), lowers its counters to match
  // (a data file: files - 1; the last track: its number given back) and
  // empties `incomplete`. Returns the KB removed. Such an upload can never
  // be continued: it belonged to a connection (or a process) that is gone.
  static long long dropIncomplete(const std::string& dir, const std::string& id, SessionInfo& info);
  // KB the constructor removed that way when it reopened the session.
  long long droppedKBytes() const { return droppedKBytes_; }

 private:
  struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset();
  };

  // Name resolution: ensures a data track, refuses ".." and names through
  // links, creates the missing directories (all of the path when
  // `wholePath`, else its parent) and returns the path in the track.
  std::string resolve(const String& name, bool wholePath);
  // The quick way for a new file whose directory is the one the last file
  // went into: created relative to that directory's descriptor. False when
  // it does not apply or the name exists already (the full path decides).
  bool createInLastDirectory(const std::string& name);
  // Keeps the directory of the file just created at `path` for the next.
  void rememberDirectory(const std::string& name, const std::string& path);
  // Called by everything that may remove, replace or leave the directory.
  void forgetDirectory();
  void closeFile();
  // Writes the info file now (a record of an upload's start or end). A full
  // disk gets the store's room-making and one more try; Exception* "out of
  // disk space" or "cannot write sessionInfo" when the record cannot be made.
  void saveInfo();
  // The path of `absolute` relative to the session directory.
  std::string relative(const std::string& absolute) const;
  // Marks `absolute` incomplete (saving the record) before its bytes come.
  void beginUpload(const std::string& absolute);
  // Records the end of the upload of `absolute` (saving the record).
  void endUpload(const std::string& absolute);
  // Deletes `path` (a tree) inside the session, tells the store what it
  // freed and forgets the incomplete uploads below it.
  void removeCounted(const std::string& path);
  // The size rule, decided before any byte is written: "session to big".
  void checkAllowance(long count) const;
  // Writes bytes held in memory into fd (accounting, then Store::spoolWrite).
  void copy(const char* bytes, long count, int fd);
  // A block of the converter's output: counted by the bytes of the whole
  // track (its kilobytes rounded up once), not block by block, since the
  // blocks' sizes follow the pieces the upload came in.
  void copyConverted(const char* bytes, long count, int fd);
  // Moves `remaining` bytes of `input` into fd, buffer by buffer; counts
  // `remaining` down as bytes are consumed, so a caller can drop the rest
  // after a failure.
  void copy2(ByteSource& input, long& remaining, int fd, const char* place);
  void storeTrackConsuming(ByteSource& input, long& remaining);
  void storeAudio(ByteSource& input, long count);
  // closeAudioTrack without the throw: the failure text, "" when the track
  // is good (or there was no converter).
  std::string finishAudioTrack();
  // Forgets the current audio track: ends its converter, deletes its file,
  // gives its number back.
  void dropAudioTrack();

  StoreClient& connection_;
  std::shared_ptr<Store> store_;
  const std::string id_;
  const std::string dir_;  // no trailing "/"
  Fd file_;                // the file being uploaded
  std::string filePath_;   // its path ("" when none)
  struct {
    FileDescriptor fd;   // the directory the last file went into
    std::string track;   // currentPath_ then
    std::string parent;  // that directory's path in the track ("" the root)
  } lastDirectory_;
  std::string currentPath_;  // the current track ("" when none)
  int trackIndex_ = 0;
  SessionInfo info_;  // files, tracks, sizeInKBytes
  int links_ = 0;
  long long droppedKBytes_ = 0;
  std::unique_ptr<char[]> buffer_;         // upload buffer, made on first use
  std::unique_ptr<AudioToWAV> converter_;  // of the audio track being filled
  long long convertedBytes_ = 0;           // its output so far, counted in sizeInKBytes
};
