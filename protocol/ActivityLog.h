// The activity record under `logDir`: three append-only text files written
// as connections end and media are written.
//
//   connects   one line per ended client connection
//   sessions   one line per medium written or failed (burn and copy jobs);
//              the status page reads it back at start-up for its totals
//   CDinfos    one line beside every sessions line: what the medium was
//   removed    one line per project the spool store removed to make room:
//              "YYYYMMDD HH:MM:SS owner project KB" (owner and project
//              underscored)
//
// The line formats are pure functions (tested with fixed times); the object
// appends them under one mutex per file, so lines are never interleaved.
// A file that cannot be opened is skipped without a message: the job or the
// connection is never affected by its log. A line is written whole or not
// at all: lines a full log directory refused are counted, and the count is
// logged once a line fits again (LostRecords).
//
// A failed medium also sends a notice to the configured `eMailOnError`
// address through the system's `mail` program, run without a shell; the
// text is one line (control characters become blanks), so nothing in a
// result can reach mail's escapes.
//
// Lock order: the sessions mutex is taken before the session sink's own
// locks (the status object's mutex) and before the CDinfos mutex, never the
// other way round. The connects mutex is independent.
#pragma once

#include <ctime>
#include <functional>
#include <mutex>
#include <string>

#include "core/LostRecords.h"

class ActivityLog {
 public:
  // The figures of the medium status record a log line uses.
  struct Medium {
    long blocksTotal = 0;
    long blocksCurrent = 0;
    long blocksRemaining = 0;
    int sectorSize = 2048;
    bool erasable = false;
    int manufacturerIndex = -2;
    int speed = 1;
  };

  // What a connection knows of the job that wrote a medium. A time of 0 was
  // never set: it counts as the connection's start.
  struct Job {
    time_t connectionStart = 0;
    time_t sessionTime = 0;  // newSession / openSession
    time_t jobStart = 0;     // the burn job began
    time_t burnStart = 0;    // the writer was taken / the write began
    std::string loginName;   // the connection's log name ("unknown" before login)
    std::string localUser;   // the client's local user name
    std::string peer;        // the client's address
    Medium medium;
  };

  // Receives every sessions line as the status page shows it: date
  // "YYYYMMDD", time "HH:MM:SS", "account@peer" (the login name, as the
  // sessions log records it, and the client's address), the size in KB and
  // the result as given. Called under the sessions mutex.
  using SessionSink =
      std::function<void(const std::string& date, const std::string& time, const std::string& user,
                         long long sizeKB, const std::string& result)>;

  // ---- the line formats
  // Local time as "YYYYMMDD HH:MM:SS".
  static std::string timeText(time_t when);
  // "%02d:%02d:%02d" of the duration taken modulo one day, as a
  // non-negative remainder (25 hours give 01:00:00, -1 second 23:59:59).
  static std::string durationText(long long seconds);
  // KB written on the medium: (sectorSize / 512) * (current - remaining) / 2
  // when more blocks are current than remain, else 0.
  static long long sizeKB(const Medium& medium);
  // Every blank (and control character) replaced by "_".
  static std::string underscored(std::string text);

  // The login is written underscored in both lines.
  static std::string connectsLine(time_t start, const std::string& login, time_t now,
                                  long long bytesReceived);
  // `result` is the underscored text.
  static std::string sessionsLine(const Job& job, time_t now, const std::string& kind,
                                  const std::string& result);
  static std::string mediumInfoLine(const Medium& medium, const std::string& result);
  static std::string removedLine(time_t when, const std::string& owner, const std::string& project,
                                 long long kbytes);
  // The notice's one line: start, login, kind and the result unchanged.
  static std::string mailText(const Job& job, const std::string& kind, const std::string& result);

  // ---- the files
  // The process-wide record.
  static ActivityLog& instance();

  // Where the files go and where the notice is sent. The defaults read the
  // configuration (`logDir`, `eMailOnError`) at each use; tests give their own.
  ActivityLog();
  ActivityLog(std::function<std::string()> logDir, std::function<std::string()> mailAddress);
  ActivityLog(const ActivityLog&) = delete;
  ActivityLog& operator=(const ActivityLog&) = delete;

  void setSessionSink(SessionSink sink);
  // The program run for the notice ("mail", found through PATH).
  void setMailProgram(std::string program) { mailProgram_ = std::move(program); }

  // Appends the connects line of a connection that ends now.
  void logConnection(time_t start, const std::string& login, long long bytesReceived);
  // Records one medium: the sessions line, the status entry and the CDinfos
  // line, then (outside the sessions mutex) the notice when the result is
  // not "OK". `kind` "S" (data session),
  // "I" (image or audio tracks) or "C" (copy).
  void logSession(const Job& job, const std::string& kind, const std::string& result);
  // Appends the removed line of a project the spool store removed to make
  // room for others.
  void logRemoved(const std::string& owner, const std::string& project, long long kbytes);

 private:
  void logMediumInfo(const Medium& medium, const std::string& result);
  void sendMail(const std::string& address, const std::string& text);
  std::string logDir() const;

  std::function<std::string()> logDir_;
  std::function<std::string()> mailAddress_;
  std::string mailProgram_ = "mail";
  std::mutex connectsMutex_;
  LostRecords connectsLost_;    // guarded by connectsMutex_
  std::mutex sessionsMutex_;    // taken before the sink's locks and mediumInfoMutex_
  SessionSink sink_;            // guarded by sessionsMutex_
  LostRecords sessionsLost_;    // guarded by sessionsMutex_
  std::mutex mediumInfoMutex_;  // the CDinfos file
  LostRecords mediumInfoLost_;  // guarded by mediumInfoMutex_
  std::mutex removedMutex_;     // the removed file
  LostRecords removedLost_;     // guarded by removedMutex_
};
