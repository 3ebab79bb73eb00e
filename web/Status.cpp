/*
 * Keeps the record of finished burn sessions and renders it, with the live state of writers,
 * connections and spool, as HTML table rows or as one JSON object. At start-up readLogDirectory
 * replays the sessions log through addSession, the same path a finished job takes later, and then
 * sets the counters from the totals file. addSession stores a session twice, as a rendered row and
 * as plain data, in two rings that share their slots. Live numbers come from the installed
 * StatusSources hooks, and a hook that is not set yields a default, a question mark or null.
 * mutex_ is not recursive, so a method must let it go before it calls another one that locks it.
 */
#include "web/Status.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/LostRecords.h"
#include "core/ProductInfo.h"
#include "core/Util.h"
#include "job/WriterHealth.h"
#include "os/File.h"
#include "protocol/ActivityLog.h"
#include "protocol/Evictions.h"
#include "web/Json.h"
#include "web/StatusSources.h"

namespace {

// Held just long enough to copy or replace the hooks. They are called on the copy, so a slow hook
// does not block install().
std::mutex sourcesMutex;
StatusSources installedSources;  // guarded by sourcesMutex

constexpr size_t kRemovedShown = 5;  // evictions the store table shows

// Puts the content in as it is: text from outside must have gone through escape() before, while
// message keys and markup must not.
std::string cell(const std::string& content) {
  return std::string(Status::kCellStart) + content + Status::kCellEnd;
}

// Splits a line into words at blanks and tabs; `starts` receives where each
// word begins, so the caller can take the rest of the line from a word on.
std::vector<std::string> splitWords(const std::string& line, std::vector<size_t>& starts) {
  // starts is appended to and not cleared, so the caller passes an empty vector; then starts[k] is
  // the offset of words[k].
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // Blanks at the end of the line lead here; without this test they would add an empty last
    // word.
    if (i >= line.size()) break;
    size_t begin = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    starts.push_back(begin);
    words.push_back(line.substr(begin, i - begin));
  }
  return words;
}

// Accepts plain decimal digits only, so a sign, a blank or an empty word fails, and size is then
// left untouched. The limit of 18 digits rules out overflow: the largest value, 18 nines, is below
// the long long maximum of about 9.2 * 10^18.
bool parseSize(const std::string& word, long long& size) {
  if (word.empty() || word.size() > 18) return false;
  long long value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  size = value;
  return true;
}

}  // namespace

StatusSources StatusSources::get() {
  std::lock_guard<std::mutex> guard(sourcesMutex);
  return installedSources;
}

void StatusSources::install(StatusSources sources) {
  std::lock_guard<std::mutex> guard(sourcesMutex);
  installedSources = std::move(sources);
}

Status::Status() { theLog.print(4, "Status::Status()"); }

Status& Status::instance() {
  // The language runs the construction of a local static once, even when several threads arrive
  // here first.
  static Status status;
  return status;
}

void Status::initialise(const std::string& logDir) {
  static std::once_flag once;
  // A caller that comes while the first one is still reading waits until it is done. If the
  // reading throws, the flag stays unset and the next call tries again.
  std::call_once(once, [&] { instance().readLogDirectory(logDir); });
}

// Order matters here: the row numbers are set up first, the log is replayed next, the saved totals
// replace the replayed counts after that, and the totals path is set last.
void Status::readLogDirectory(const std::string& logDir) {
  const std::string totalsPath = logDir + "/totals";
  Totals totals;
  bool kept = readTotals(totalsPath, totals);
  if (kept) {
    // The sessions file may have been rotated since the totals were
    // written: its lines give the recent rows and go on with the numbers
    // the totals have reached, but count nothing twice.
    Status scratch;
    // The scratch object is used only to count the lines that addSession would accept. Its
    // totalsPath_ is empty, so this pass writes no totals file.
    scratch.readSessionsLog(logDir + "/sessions");
    int lines = scratch.sessionNumber();
    std::lock_guard<std::mutex> guard(mutex_);
    // The replay below then ends at the saved number. With 120 sessions in the totals and 7 usable
    // lines in the log, it starts at 113 and numbers the rows 114 to 120. A log with more lines
    // than the totals know starts at 0.
    sessionNumber_ = std::max(0, totals.sessions - lines);
  }
  // Must run without mutex_, because addSession locks it for each line; the guard above ended with
  // its block.
  readSessionsLog(logDir + "/sessions");
  std::lock_guard<std::mutex> guard(mutex_);
  if (kept) {
    // The larger number wins: if the totals say 5 but the log held 8 lines, counting goes on from
    // 8.
    sessionNumber_ = std::max(sessionNumber_, totals.sessions);
    // Assigned, not added: the replay has already put the log's own sessions into these two
    // fields, and the saved totals include them. Without a totals file the replayed counts stay.
    successfulBefore_ = totals.successful;
    mBytesBefore_ = totals.mBytes;
  }
  // Set last, since addSession writes the totals file as soon as this is not empty; set earlier,
  // the replay would rewrite the file for each line with unfinished counts.
  totalsPath_ = totalsPath;
}

// Returns true when at least one known key was found; keys that are missing keep the value totals
// came with. The order of the lines does not matter and unknown lines are skipped.
bool Status::readTotals(const std::string& path, Totals& totals) {
  File file(path, "re");
  if (!file) return false;
  char line[128];
  bool any = false;
  while (fgets(line, sizeof line, file.get()) != nullptr) {
    long long value = 0;
    if (sscanf(line, "sessions=%lld", &value) == 1)
      totals.sessions = static_cast<int>(value);
    else if (sscanf(line, "successful=%lld", &value) == 1)
      totals.successful = static_cast<int>(value);
    else if (sscanf(line, "mbytes=%lld", &value) == 1)
      totals.mBytes = value;
    else
      continue;
    // Reached only after one of the three keys matched, because the last branch goes on to the
    // next line.
    any = true;
  }
  return any;
}

void Status::writeTotals(const std::string& path, const Totals& totals) {
  // Replaced whole (a new file renamed over the old one), so a reader, a
  // crash or a full disk never leaves half a file: at worst the old one.
  std::string temporary = path + ".new";
  {
    // The inner block ends the life of the File before the rename below. The "e" in the mode keeps
    // the descriptor from being inherited by programs the process starts.
    File file(temporary, "we");
    if (!file) return;
    fprintf(file.get(), "sessions=%d\nsuccessful=%d\nmbytes=%lld\n", totals.sessions,
            totals.successful, totals.mBytes);
    // The text may still sit in the stdio buffer, so a full disk can show up only at the flush. In
    // that case the new file is dropped and the old totals stay in place.
    if (fflush(file.get()) != 0 || ferror(file.get())) {
      unlink(temporary.c_str());
      return;
    }
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) unlink(temporary.c_str());
}

std::string Status::escape(std::string_view text) {
  // "@" as its character reference too: the page's placeholders
  // ("@CONFIGDIR@/", "@VERSION@", ...) are replaced after the tables are in
  // place, and a user name must never spell one.
  std::string html = util::escapeHtml(text);
  // The at signs are replaced after the HTML escaping; the other way round, the ampersand of the
  // new reference would itself be escaped.
  std::string out;
  out.reserve(html.size());
  for (char c : html) {
    if (c == '@')
      out += "&#64;";
    else
      out += c;
  }
  return out;
}

std::string Status::dateCell(std::string_view date) {
  // An 8-digit date is left to the page builder, which writes it in the
  // page's language ("dateFormat" of the message tables); anything else
  // (a hand-edited log line) is shown as it is.
  bool digits = date.size() == 8;
  // Only the form is checked, not the calendar: 20241399 passes too. A date that passes holds
  // nothing but digits and therefore needs no escaping.
  for (char c : date) digits = digits && c >= '0' && c <= '9';
  if (!digits) return escape(date);
  return "<date>" + std::string(date) + "</date>";
}

std::string Status::amountOfData(long long mBytes) {
  if (mBytes < 1024) return std::to_string(mBytes) + " <i18n>MB</i18n>";
  // One decimal place, truncated: 1.9 GB is never shown as 2 GB.
  long long tenths = mBytes * 10 / 1024;
  return std::to_string(tenths / 10) + "<i18n>decimalPoint</i18n>" + std::to_string(tenths % 10) +
         " <i18n>GB</i18n>";
}

void Status::readSessionsLog(const std::string& path) {
  if (File file(path, "re"); file) {
    // Lines are read with a limit of 4096 bytes; the rest of a longer line
    // is read as a line of its own (and skipped unless it looks like one).
    char line[4096];
    while (fgets(line, sizeof line, file.get()) != nullptr) {
      std::string text(line);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      // New for each line, because splitWords appends to it.
      std::vector<size_t> starts;
      std::vector<std::string> words = splitWords(text, starts);
      long long bytes = 0;
      // The sixth word must be the size in bytes. A line that is too short or has something else
      // there is skipped whole and takes no session number.
      if (words.size() < 6 || !parseSize(words[5], bytes)) continue;
      // The result is the rest of the line from the eighth word on, with its inner blanks kept. A
      // line without an eighth word has an empty result and so does not count as successful.
      std::string result = words.size() >= 8 ? text.substr(starts[7]) : "";
      // Bytes become whole KB: 52428800 bytes are passed on as 51200.
      addSession(String(words[0]), String(words[1]), String(words[2]), bytes / 1024,
                 String(result));
    }
  }
  std::lock_guard<std::mutex> guard(mutex_);
  // Moves what was counted as "since start" over to "before", so after the replay the statistics
  // begin this run at 0. This happens for a missing file too.
  successfulBefore_ += successfulSince_;
  mBytesBefore_ += mBytesSince_;
  successfulSince_ = 0;
  mBytesSince_ = 0;
}

// Used for replayed log lines and for jobs that have just finished. The texts are built first,
// then the counters and the ring change under one lock, and the totals file is written after it.
// For an anonymous user, cutting 7 characters removes "unknown" and keeps the at sign and the
// address.
void Status::addSession(const String& date, const String& time, const String& user,
                        long long sizeKB, const String& result) {
  // The configuration is read before the lock: the status mutex stays a
  // leaf below the sessions log's.
  bool showUsers = true;
  // Exceptions are thrown as pointers here, so the handler takes ownership in order to delete
  // them. The session is recorded even if the setting could not be read; showUsers then keeps its
  // initial true.
  try {
    showUsers = Config::get().active(setting::showUsers);
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
  }
  // The limit itself still counts as KB: 1024 shows as "1024 KB", 1025 as "1 MB". MB are
  // truncated, so 2047 KB is "1 MB" as well.
  std::string size =
      sizeKB <= 1024 ? std::to_string(sizeKB) + " KB" : std::to_string(sizeKB / 1024) + " MB";
  // A job without a login (the protocol's name "unknown", which no account
  // may have) is anonymous, at the address it came from.
  std::string shownUser = !showUsers ? "<i18n>anonymous</i18n>"
                          : user.str().rfind("unknown@", 0) == 0
                              ? "<i18n>anonymous</i18n>" + escape(user.view().substr(7))
                              : escape(user.view());

  // A unique_lock, because it is released by hand before the file is written.
  std::unique_lock<std::mutex> guard(mutex_);
  if (result.indexOf("OK") >= 0) {
    ++successfulSince_;
    // Truncated for each session, not for the sum: two jobs of 1536 KB add 1 MB each, 2 MB
    // together. A failed job adds nothing.
    mBytesSince_ += sizeKB / 1024;
  }
  // Failed sessions get a number as well, so this runs ahead of the successful count.
  ++sessionNumber_;
  // The row is rendered once and kept as text; a later change of showUsers does not alter rows
  // already in the ring.
  std::string row = cell(std::to_string(sessionNumber_)) + cell(dateCell(date.view())) +
                    cell(escape(time.view())) + "<td align=\"center\" bgcolor=" + kCellColour +
                    ">" + shownUser + kCellEnd + "<td align=\"right\" bgcolor=" + kCellColour +
                    " nowrap=\"nowrap\">" + size + kCellEnd + cell(escape(result.view()));
  Recent recent{sessionNumber_, date.str(), time.str(), showUsers ? user.str() : "",
                result.str(),   sizeKB};
  if (ringCount_ < kRecentSessions) {
    // While the ring fills, ringStart_ is still 0 and the slot equals the count. Row and record
    // must go to the same slot, as both rings are read with the same index.
    int slot = (ringStart_ + ringCount_) % kRecentSessions;
    ring_[slot] = std::move(row);
    recent_[slot] = std::move(recent);
    ++ringCount_;
  } else {
    // A full ring overwrites its oldest entry and moves the start on. The eleventh session goes to
    // slot 0 and the start becomes 1, so the newest is found at (1 + 9) % 10 = 0.
    ring_[ringStart_] = std::move(row);
    recent_[ringStart_] = std::move(recent);
    ringStart_ = (ringStart_ + 1) % kRecentSessions;
  }
  // Once the log directory was read, every session also updates the
  // totals file, which outlives the rotation of the sessions file.
  // The file is written after the lock is let go: the callers (the
  // sessions log) come one at a time, so the last write has the last totals.
  if (totalsPath_.empty()) return;
  // Copied while the lock is still held, so the three numbers belong to the same moment.
  Totals totals{sessionNumber_, successfulBefore_ + successfulSince_, mBytesBefore_ + mBytesSince_};
  std::string path = totalsPath_;
  guard.unlock();
  writeTotals(path, totals);
}

String Status::sessionsTable() const {
  std::string out =
      "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">\n"
      "<th><i18n>No</i18n></th><th><i18n>Date</i18n></th><th><i18n>Time</i18n></th>"
      "<th><i18n>User</i18n></th><th><i18n>Size</i18n></th><th><i18n>Result</i18n></th></tr>\n";
  std::lock_guard<std::mutex> guard(mutex_);
  // Runs from newest to oldest. With 10 rows and a start of 3, i = 9 reads slot 2, the newest, and
  // i = 0 reads slot 3, the oldest.
  for (int i = ringCount_ - 1; i >= 0; --i)
    out += "<tr>" + ring_[(ringStart_ + i) % kRecentSessions] + "</tr>\n";
  return String(out);
}

String Status::statisticsTable() const {
  std::lock_guard<std::mutex> guard(mutex_);
  // In both rows the second cell is the amount since start and the third the grand total, which is
  // "before" plus "since".
  std::string out = "<tr>" + cell("<i18n>Sessions</i18n>") +
                    cell(std::to_string(successfulSince_)) +
                    cell(std::to_string(successfulBefore_ + successfulSince_)) + "</tr>\n";
  out += "<tr>" + cell("<i18n>Written</i18n>") + cell(amountOfData(mBytesSince_)) +
         cell(amountOfData(mBytesBefore_ + mBytesSince_)) + "</tr>\n";
  out += logDirectoryRow();
  return String(out);
}

std::string Status::logDirectoryRow() {
  long lost = LostRecords::pendingInProcess();
  if (lost <= 0) return "";
  std::string since = ActivityLog::timeText(LostRecords::pendingSince());
  return "<tr>" + cell("<font color=\"red\"><i18n>Log directory full</i18n></font>") +
         cell(std::to_string(lost) + " <i18n>records not written</i18n>") +
         cell("<i18n>since</i18n> " + escape(since)) + "</tr>\n";
}

String Status::connectionsTable() const {
  StatusSources sources = StatusSources::get();
  Config& config = Config::get();
  // Without a hook the count is shown as 0, while the number of projects below becomes a question
  // mark when there are no store counters.
  int connections = sources.connectionCount ? sources.connectionCount() : 0;
  std::optional<StatusSources::StoreCounters> store;
  if (sources.store) store = sources.store();
  std::string projects = store ? std::to_string(store->openSessions) : "?";
  std::string out = "<tr>\n" + cell("<i18n>Connections</i18n>") +
                    cell(std::to_string(connections)) +
                    cell(std::to_string(config.active(setting::maxOpenConnections))) +
                    "</tr><tr>\n" + cell("<i18n>Projects</i18n>") + cell(projects) +
                    cell(std::to_string(config.active(setting::maxOpenSessions))) + "</tr>\n";
  return String(out);
}

String Status::storeTable() const {
  StatusSources sources = StatusSources::get();
  std::optional<StatusSources::StoreCounters> store;
  if (sources.store) store = sources.store();
  auto number = [&](long long value) { return store ? std::to_string(value) : std::string("?"); };
  int perSession = Config::get().active(setting::maxMBytesPerSession);
  // Also picks the word form: exactly 1 takes the singular, while 0 and the unknown case take the
  // plural.
  long long projects = store ? store->sessionsTotal : 0;
  std::string out =
      "<tr>" +
      cell(number(projects) +
           (projects == 1 ? " <i18n>project</i18n>" : " <i18n>projects</i18n>")) +
      cell(std::to_string(perSession) + " <i18n>MB</i18n> <i18n>per project</i18n>") + "</tr><tr>" +
      cell(number(store ? store->sizeInKBytes / 1024 : 0) + " <i18n>MB</i18n>") +
      cell(number(store ? store->maxSizeInKBytes / 1024 : 0) + " <i18n>MB</i18n>") + "</tr>\n";
  // The projects the spool removed last to make room, newest first.
  for (const Evictions::Entry& gone : Evictions::instance().latest(kRemovedShown))
    out += "<tr>" +
           cell("<i18n>removed to make room</i18n>: " + escape(gone.name) + " (" +
                escape(gone.owner) + ")") +
           cell(escape(ActivityLog::timeText(gone.when))) + "</tr>\n";
  return String(out);
}

String Status::writersTable() const {
  // Indexed by the state code 0 to 7. statusJson has its own list in the same order, so a new
  // state must go into both and into the range checks.
  static const char* kStates[] = {
      "<i18n>free</i18n>",
      "<i18n>reserved</i18n>",
      "<i18n>blanking CD-RW</i18n> (cdrecord)",
      "<i18n>creating image</i18n> (mkisofs)",
      "<i18n>writing</i18n> (cdrecord)",
      "<i18n>fixating</i18n> (cdrecord)",
      "<i18n>verifying</i18n>",
      "<i18n>reading</i18n>",
  };
  StatusSources sources = StatusSources::get();
  Config& config = Config::get();
  bool showUsers = config.active(setting::showUsers);
  std::vector<Writer> writers = config.writers();
  std::vector<WriterHealth::Record> health = WriterHealth::instance().snapshot();
  std::string out;
  for (size_t i = 0; i < writers.size(); ++i) {
    StatusSources::WriterState state;
    if (sources.writer) state = sources.writer(static_cast<int>(i));
    // A code outside the table is treated as 0, which keeps the index within kStates.
    int s = (state.state >= 0 && state.state <= 7) ? state.state : 0;
    std::string text = kStates[s];
    std::string last;
    // The writers and the health records are fetched separately and may differ in length; a writer
    // without a record gets an empty one.
    const WriterHealth::Record record = i < health.size() ? health[i] : WriterHealth::Record();
    // Shown only for an idle writer. One that is taken out of service during a job keeps showing
    // that job until its state returns to 0.
    if (s == 0 && record.outOfService) {
      // Its own state and colour, with the reason: it takes no job until
      // the operator returns it to service.
      const std::string colour = "<i18n>colorOutOfService</i18n>";
      const std::string words = "<i18n>out of service</i18n>";
      text = "<font color=\"" + colour + "\"><b>" + words + "</b></font>: " + escape(record.reason);
      last = "&nbsp;";
    } else if (s == 0) {
      last = "&nbsp;";
    } else if (s == 1) {
      if (showUsers)
        text +=
            " <i18n>by</i18n> " +
            (state.ownerUser == "unknown" ? "<i18n>anonymous</i18n>" : escape(state.ownerUser)) +
            "&#64;" + escape(state.ownerPeer);
      // The deadline is compared with time(), so both are in seconds since the epoch. One that has
      // passed counts as 0 instead of giving a negative clock.
      long long left = state.deadline - static_cast<long long>(::time(nullptr));
      if (left < 0) left = 0;
      char clock[32];
      // 3725 seconds left give 3725 / 3600 = 1, 62 % 60 = 2 and 3725 % 60 = 5, so 01:02:05. From
      // 100 hours on, the first field simply grows wider.
      snprintf(clock, sizeof clock, "%02lld:%02lld:%02lld", left / 3600, left / 60 % 60, left % 60);
      last = clock;
    } else {
      // States 2 to 7 are the running phases and show their progress.
      last = "&nbsp;" + std::to_string(state.percent) + "%";
    }
    long long failures = 0;
    for (int k = 0; k < WriterHealth::kKinds; ++k) failures += record.failures[k];
    // A writer with no discs and no failures on record gets no history line.
    if (record.discs > 0 || failures > 0)
      text += "<br><small><i18n>discs written</i18n> " + std::to_string(record.discs) +
              ", <i18n>failures</i18n> " + std::to_string(failures) + ", <i18n>in a row</i18n> " +
              std::to_string(record.consecutive) + "</small>";
    // Shown counting from 1, whereas the hook and the health records are indexed from 0.
    out += "<tr>" + cell(std::to_string(i + 1)) + cell(escape(writers[i].description)) +
           cell(escape(writers[i].types)) + kCellStart + text + kCellEnd + kCellStart + last +
           kCellEnd + "</tr>";
  }
  return String(out);
}

// This and the next four getters lock for one value each. A session may be recorded between two
// calls, so values that must match have to be read under a single lock, as statisticsTable and
// statusJson do.
int Status::sessionNumber() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return sessionNumber_;
}
int Status::successfulBefore() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return successfulBefore_;
}
int Status::successfulSince() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return successfulSince_;
}
long long Status::mBytesBefore() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return mBytesBefore_;
}
long long Status::mBytesSince() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return mBytesSince_;
}

String Status::aboutPage() {
  struct Tool {
    const char* name;
    const char* home;
    // Null means that no version is looked up and just the link is shown.
    const char* version;  // the tool whose version text the checks recorded, or null
  };
  static const Tool kTools[] = {
      {"cdrecord", "https://tracker.debian.org/pkg/cdrkit", "cdrecord"},
      {"cdrdao", "https://cdrdao.sourceforge.net/", nullptr},
      {"dvd+rw-tools", "http://fy.chalmers.se/~appro/linux/DVD+RW/", "growisofs"},
      {"mpg123", "https://www.mpg123.de/", "mpg123"},
      {"ogg123", "https://xiph.org/vorbis/", "ogg123"},
      {"sox", "https://sox.sourceforge.net/", "sox"},
      {"mkisofs", "https://tracker.debian.org/pkg/cdrkit", "mkisofs"},
  };
  Config& config = Config::get();
  std::string page =
      "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n"
      "<html>\n<head>\n<title>" +
      std::string(product::kName) +
      " - <i18n>About</i18n></title>\n</head>\n<body>\n"
      "<div class=\"about\">\n<h1 align=\"center\">" +
      product::kName + " " + product::kVersion + "</h1>\n" + "<p align=\"center\">" +
      product::kDescription + "</p>\n" +
      "<h2><i18n>Translation</i18n></h2>\n<table class=\"grid\">\n"
      "<tr><th><i18n>Language</i18n></th><th><i18n>Translator(s)</i18n></th></tr>\n"
      "<tr><td><i18n>languageName</i18n></td><td><i18n>translators</i18n></td></tr>\n"
      "</table>\n<h2><i18n>Tools</i18n></h2>\n<ul>\n";
  for (const Tool& tool : kTools) {
    page += std::string("<li><a href=\"") + tool.home + "\">" + tool.name + "</a>";
    // What the installation checks read from the tool itself; nothing
    // before its check ran (the defaults merely repeat the name).
    std::string version = tool.version ? config.toolVersion(tool.version) : "";
    // Name and address come from the constant table above and go in as they are; the version is
    // text read from a program, so it is escaped.
    if (!version.empty() && version != tool.version) page += ": " + escape(version);
    page += "</li>\n";
  }
  page += "</ul>\n</div>\n</body>\n</html>\n";
  return String(page);
}

// Gathers the live parts first, without mutex_, and locks only for the history and totals at the
// end. The commas are set by hand, so a new field must bring its own.
std::string Status::statusJson() const {
  static const char* kStates[] = {"free",    "reserved", "blanking",  "creating image",
                                  "writing", "fixating", "verifying", "reading"};
  StatusSources sources = StatusSources::get();
  Config& config = Config::get();
  bool showUsers = config.active(setting::showUsers);
  std::vector<Writer> writers = config.writers();
  std::vector<WriterHealth::Record> health = WriterHealth::instance().snapshot();
  auto number = [](long long n) { return std::to_string(n); };
  std::string out = "{\"writers\":[";
  for (size_t i = 0; i < writers.size(); ++i) {
    StatusSources::WriterState state;
    if (sources.writer) state = sources.writer(static_cast<int>(i));
    int s = (state.state >= 0 && state.state <= 7) ? state.state : 0;
    // Computed for each writer but used only in state 1, where a negative value becomes 0.
    long long left = state.deadline - static_cast<long long>(::time(nullptr));
    const WriterHealth::Record record = i < health.size() ? health[i] : WriterHealth::Record();
    // Affects only the "state" text. A writer flagged while it is writing reports "writing"
    // together with "inService" false, so a monitor should read both fields.
    const bool out_ = s == 0 && record.outOfService;
    out +=
        std::string(i ? "," : "") + "{\"number\":" + number(static_cast<long long>(i) + 1) +
        ",\"writer\":" + json::quote(writers[i].description) +
        ",\"media\":" + json::quote(writers[i].types) +
        ",\"state\":" + json::quote(out_ ? "out of service" : kStates[s]) +
        ",\"inService\":" + (record.outOfService ? "false" : "true") +
        ",\"outOfServiceReason\":" + (record.outOfService ? json::quote(record.reason) : "null") +
        ",\"discsWritten\":" + number(record.discs) + ",\"failures\":{";
    // Each kind gets its key even when its count is 0, so the set of keys is the same for all
    // writers.
    for (int k = 0; k < WriterHealth::kKinds; ++k)
      out += std::string(k ? "," : "") +
             json::quote(WriterHealth::kindName(static_cast<WriterHealth::Kind>(k))) + ":" +
             number(record.failures[k]);
    out += "},\"failuresInARow\":" + number(record.consecutive) +
           ",\"lastError\":" + (record.lastErrorTime ? json::quote(record.lastError) : "null") +
           ",\"lastErrorTime\":" + number(record.lastErrorTime) +
           ",\"lastGoodDisc\":" + number(record.lastGood) +
           ",\"percent\":" + number(s >= 2 ? state.percent : 0);
    // These keys exist only for a reserved writer, and "owner" is left out entirely, not set to
    // null, when users are hidden.
    if (s == 1) {
      out += ",\"secondsLeft\":" + number(left < 0 ? 0 : left);
      if (showUsers) out += ",\"owner\":" + json::quote(state.ownerUser + "@" + state.ownerPeer);
    }
    out += "}";
  }
  int connections = sources.connectionCount ? sources.connectionCount() : 0;
  std::optional<StatusSources::StoreCounters> store;
  if (sources.store) store = sources.store();
  out += "],\"connections\":{\"now\":" + number(connections) +
         ",\"maximum\":" + number(config.active(setting::maxOpenConnections)) + "}";
  // Unknown store numbers are null here, where the HTML tables show a question mark; the limits
  // come from the configuration and are present either way.
  out += ",\"projects\":{\"now\":" + (store ? number(store->openSessions) : "null") +
         ",\"maximum\":" + number(config.active(setting::maxOpenSessions)) + "}";
  out += ",\"logDirectory\":{\"full\":" +
         std::string(LostRecords::pendingInProcess() > 0 ? "true" : "false") +
         ",\"recordsNotWritten\":" + number(LostRecords::pendingInProcess()) + "}";
  out += ",\"spool\":{\"projects\":" + (store ? number(store->sessionsTotal) : "null") +
         ",\"mbPerProject\":" + number(config.active(setting::maxMBytesPerSession)) +
         ",\"mb\":" + (store ? number(store->sizeInKBytes / 1024) : "null") +
         ",\"maxMb\":" + (store ? number(store->maxSizeInKBytes / 1024) : "null") + "}";
  // Held to the end, so the recent sessions and the totals describe the same moment.
  std::lock_guard<std::mutex> guard(mutex_);
  out += ",\"recentSessions\":[";
  for (int i = ringCount_ - 1; i >= 0; --i) {
    const Recent& r = recent_[(ringStart_ + i) % kRecentSessions];
    // The loop counts down, so the first entry, the one without a comma, is the one at ringCount_
    // - 1. An empty ring gives an empty array.
    out += std::string(i != ringCount_ - 1 ? "," : "") + "{\"number\":" + number(r.number) +
           ",\"date\":" + json::quote(r.date) + ",\"time\":" + json::quote(r.time) +
           ",\"user\":" + (showUsers ? json::quote(r.user) : "null") +
           ",\"sizeKB\":" + number(r.sizeKB) + ",\"result\":" + json::quote(r.result) + "}";
  }
  // The session counts here are of successful ones only, so they can be lower than the highest
  // "number" in the list above.
  out += "],\"totals\":{\"sessionsSinceStart\":" + number(successfulSince_) +
         ",\"sessions\":" + number(successfulBefore_ + successfulSince_) +
         ",\"mbSinceStart\":" + number(mBytesSince_) +
         ",\"mb\":" + number(mBytesBefore_ + mBytesSince_) + "}}";
  return out;
}
