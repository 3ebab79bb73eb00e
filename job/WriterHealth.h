// The health of each writer: discs written, failures by kind, the last
// error and the last good disc, the failures in a row, and whether the
// writer is out of service. The burn layer records every medium written or
// failed; the writer queues give no job to a writer out of service; the
// status pages and the metrics read a snapshot; the configuration editor
// returns a writer to service.
//
// The figures survive a restart: they live in the file "writerHealth" in
// the log directory, one line per writer, replaced whole after every change
// (written beside it, flushed to disk, then renamed over it), so a crash
// leaves either the old file or the new one. A writer is known by its index
// in the writer table.
//
// Only faults of the drive or its medium count towards taking a writer out
// of service: a failure that is the user's or the project's (a cancelled
// wait, a medium of the wrong kind, a project that may not fit, a refused
// image) is counted as "other" and neither extends nor ends a run of
// failures.
//
// Thread safety: one mutex guards everything; the file is written under it
// (it is small, and it is written once per disc).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class WriterHealth {
 public:
  enum Kind { kMediumError, kDriveError, kVerifyDifference, kToolDied, kOther, kKinds };
  // "medium error", "drive error", "verify difference", "tool died", "other".
  static const char* kindName(Kind kind);
  // The same as a word for metric labels: "medium", "drive", "verify",
  // "tool_died", "other".
  static const char* kindLabel(Kind kind);

  // Which kind of failure the text of a failed copy tells of (pure).
  static Kind classify(const std::string& failure);

  struct Record {
    long long discs = 0;  // media written successfully
    long long failures[kKinds] = {};
    int consecutive = 0;          // drive or medium failures since the last good disc
    long long lastGood = 0;       // epoch seconds of the last good disc; 0 for none
    long long lastErrorTime = 0;  // epoch seconds; 0 for none
    std::string lastError;        // the failure text, one line
    bool outOfService = false;
    std::string reason;  // why it is out of service; "" while in service
  };

  // `directory` says where the file lives now (the log directory); it is
  // asked on every call, and the figures are read again when it changes.
  explicit WriterHealth(std::function<std::string()> directory);

  // The process-wide object, in the configured log directory.
  static WriterHealth& instance();

  // Records one medium of `writer`: written (ok) or failed with `failure`.
  // A drive or medium fault extends the run of failures; when the run
  // reaches `limit` (0: never) the writer goes out of service. Returns true
  // when this call put it out of service. `kind` is the job kind for the
  // job counters ("S" data, "I" image, "C" copy).
  bool record(int writer, const std::string& kind, bool ok, const std::string& failure,
              long long now, int limit);

  // Puts `writer` back into service and starts its run of failures again.
  // Returns false when it was in service.
  bool returnToService(int writer);

  bool outOfService(int writer);
  std::string reason(int writer);
  // Every writer recorded so far (index = writer), and the jobs counted
  // since the start as "kind result" -> count (result "ok" or "failed").
  std::vector<Record> snapshot();
  std::map<std::string, long long> jobs();

  // The file's path in `directory`.
  static std::string filePath(const std::string& directory);

 private:
  void loadIfMoved();  // with mutex_ held
  void save();         // with mutex_ held

  std::function<std::string()> directory_;
  std::mutex mutex_;
  std::string loadedFrom_;                 // guarded by mutex_
  bool loaded_ = false;                    // guarded by mutex_
  std::vector<Record> writers_;            // guarded by mutex_
  std::map<std::string, long long> jobs_;  // guarded by mutex_
};
