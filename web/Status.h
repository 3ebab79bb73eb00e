// The process-wide status object: the history of finished burn sessions
// (the last ten as table rows), the totals before and since this start, and
// the table operations that render the status page's live content as HTML
// table rows.
//
// The rows carry "<i18n>" keys for the colours and words; the page template
// engine translates them after putting the tables in place. Texts that come
// from outside (user names, results, drive descriptions) are HTML-escaped.
//
// Locks: `mutex_` guards the ring, the session number and the totals. The
// configuration, the writer table and the StatusSources hooks are read
// without it; a table never holds it while it calls out.
#pragma once

#include <mutex>
#include <string>

#include "core/String.h"

class Status {
 public:
  static constexpr int kRecentSessions = 10;

  // An empty status: no sessions, all totals 0.
  Status();
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;

  // The process-wide object (built on first use, empty).
  static Status& instance();
  // Reads the log directory into the process-wide object once, at start-up
  // (a missing file leaves it empty). Later calls do nothing. The totals
  // come from `logDir`/totals when it exists (the sessions file is rotated,
  // the totals must not start again), else from the sessions file; the
  // recent rows always come from the sessions file. From then on every
  // session also rewrites the totals file.
  static void initialise(const std::string& logDir);
  // What initialise does, for any object (tests).
  void readLogDirectory(const std::string& logDir);

  // Feeds every line of the sessions log `path` to addSession and turns the
  // totals counted so far into the totals before start. A missing file is
  // skipped. Lines: date time user . . sizeInBytes . result...
  void readSessionsLog(const std::string& path);

  // Records one finished session (the activity log calls this after every
  // job). A result containing "OK" counts as successful.
  void addSession(const String& date, const String& time, const String& user, long long sizeKB,
                  const String& result);

  // The table operations; each returns the rows for one marker of the
  // status template.
  String connectionsTable() const;
  String sessionsTable() const;
  String statisticsTable() const;
  String storeTable() const;
  String writersTable() const;
  String cdromsTable() const { return String(); }
  // The same tables as one JSON object, for monitoring ("/status.json"):
  // writers with state and progress, connections, spool, recent sessions
  // (newest first) and totals.
  std::string statusJson() const;

  // The complete about page (product, home page, translation, tools).
  static String aboutPage();

  // Counters, for tests and the pages.
  int sessionNumber() const;
  int successfulBefore() const;
  int successfulSince() const;
  long long mBytesBefore() const;
  long long mBytesSince() const;

  // The cell pieces shared by the tables.
  static constexpr const char* kCellStart =
      "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
  static constexpr const char* kCellEnd = "</td>";
  static constexpr const char* kCellColour = "\"<i18n>colorTableCellBackground</i18n>\"";

  // The statistics row that says the log directory is full: log entries
  // or activity records that could not be written and not yet followed by
  // one that fit. Empty while every record went in.
  static std::string logDirectoryRow();

  // & < > " and @ become entities (@ so that no user text can spell one of
  // the page's placeholders, which are replaced after the tables).
  static std::string escape(std::string_view text);
  // A sessions-log date "YYYYMMDD" as "<date>YYYYMMDD</date>", which the
  // page builder writes in the page's language; any other text escaped.
  static std::string dateCell(std::string_view date);
  // "52 MB" below a GB, else "1.4 GB" (truncated to a tenth; the decimal
  // point and the units are message keys).
  static std::string amountOfData(long long mBytes);

 private:
  struct Totals {
    int sessions = 0;    // sessions recorded, failed ones too
    int successful = 0;  // of them written
    long long mBytes = 0;
  };
  static bool readTotals(const std::string& path, Totals& totals);
  static void writeTotals(const std::string& path, const Totals& totals);

  mutable std::mutex mutex_;
  std::string totalsPath_;             // guarded by mutex_; "" until the log directory was read
  std::string ring_[kRecentSessions];  // guarded by mutex_
  // The rows of ring_ as data (same slots), for statusJson.
  struct Recent {
    int number = 0;
    std::string date, time, user, result;  // user "" when showUsers is off
    long long sizeKB = 0;
  };
  Recent recent_[kRecentSessions];  // guarded by mutex_
  int ringStart_ = 0;               // guarded by mutex_; index of the oldest row
  int ringCount_ = 0;               // guarded by mutex_
  int sessionNumber_ = 0;           // guarded by mutex_
  int successfulBefore_ = 0;        // guarded by mutex_
  int successfulSince_ = 0;         // guarded by mutex_
  long long mBytesBefore_ = 0;      // guarded by mutex_
  long long mBytesSince_ = 0;       // guarded by mutex_
};
