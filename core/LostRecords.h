// Whole records in append-only files, and the count of those that could not
// be written.
//
// The log and the activity logs are read line by line, by people and by the
// status page. On a full file system (or a file-size limit) write() takes
// part of a record and refuses the rest; the next record, written once
// space returns, would then continue the cut one on the same line. So a
// record is appended whole or not at all: `appendWhole` cuts the file back
// to its length before the record when the record did not fit.
//
// A record that could not be written is counted (`lost`); the owner of the
// file writes `summary` (how many, since when, why) with the next record that
// fits, and then `clear`s the count. The object is not locked: it lives
// beside the file it counts for and is guarded by that file's mutex. The
// count of every object is also summed in a process-wide atomic, so the
// status page can tell that the log directory is full without any lock.
#pragma once

#include <atomic>
#include <ctime>
#include <string>
#include <string_view>

class LostRecords {
 public:
  LostRecords() = default;
  LostRecords(const LostRecords&) = delete;
  LostRecords& operator=(const LostRecords&) = delete;
  ~LostRecords() { clear(); }

  // Appends `record` to `fd`, a file opened with O_APPEND that only this
  // process writes (under the caller's lock). On a failure the part that
  // went in is cut off again and false is returned; `*error` gets errno.
  // Standard output and pipes are written as they are (nothing to cut).
  static bool appendWhole(int fd, std::string_view record, int* error = nullptr);

  // One more record lost, for `error`.
  void lost(int error, time_t now);
  long count() const { return count_; }
  // "N records could not be written since YYYYMMDD HH:MM:SS (reason)";
  // `noun` names what was lost ("log entries", "records of sessions").
  std::string summary(const char* noun) const;
  void clear();

  // Records lost in the whole process and not yet followed by a record
  // that fit, and the time of the oldest such loss (0 when none).
  static long pendingInProcess();
  static time_t pendingSince();

 private:
  long count_ = 0;
  time_t since_ = 0;
  int error_ = 0;
};
