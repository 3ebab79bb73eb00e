#include "protocol/ActivityLog.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "os/FileDescriptor.h"
#include "protocol/MailProgram.h"

namespace {

// A time the connection never set counts as the connection's start.
time_t orStart(time_t when, time_t start) { return when != 0 ? when : start; }

std::string configValue(const char* name) {
  try {
    return Config::get().getActiveValue(name).str();
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    return "";
  }
}

std::string plainMailAddress() {
  try {
    return Config::get().plain().eMailOnError;
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    return "";
  }
}

// Appends the record `text` to `path` whole or not at all. A file that
// cannot be opened is skipped (false). A record that does not fit (a full
// log directory) is counted in `lost`; the next record that fits logs how
// many were lost. True when the file was opened, whether or not the record
// went in: the job is recorded elsewhere (status, notice) all the same.
bool append(const std::string& path, const std::string& text, LostRecords& lost, const char* noun) {
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!file) {
    // A file that cannot be created for want of space is a lost record too;
    // a missing or unwritable directory is skipped without a word.
    if (errno == ENOSPC || errno == EDQUOT) lost.lost(errno, time(nullptr));
    return false;
  }
  int error = 0;
  if (!LostRecords::appendWhole(file.get(), text, &error)) {
    lost.lost(error, time(nullptr));
    return true;
  }
  if (lost.count() > 0) {
    theLog.printf(1, "ActivityLog: %s", lost.summary(noun).c_str());
    lost.clear();
  }
  return true;
}

}  // namespace

std::string ActivityLog::timeText(time_t when) {
  struct tm t {};
  localtime_r(&when, &t);
  char text[64];
  snprintf(text, sizeof text, "%d%02d%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
           t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

std::string ActivityLog::durationText(long long seconds) {
  long long day = seconds % 86400;
  if (day < 0) day += 86400;
  char text[16];
  snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(day / 3600),
           static_cast<int>(day / 60 % 60), static_cast<int>(day % 60));
  return text;
}

long long ActivityLog::sizeKB(const Medium& m) {
  if (m.blocksCurrent <= m.blocksRemaining) return 0;
  // 64-bit: the figures come from a tool's output and must not overflow; for
  // every real medium this is the same as the classic 32-bit sum.
  return static_cast<long long>(m.sectorSize / 512) *
         (static_cast<long long>(m.blocksCurrent) - m.blocksRemaining) / 2;
}

std::string ActivityLog::underscored(std::string text) {
  // Control characters too: a line feed in a message would split the line
  // that the status page reads back at start-up.
  for (char& c : text)
    if (c == ' ' || static_cast<unsigned char>(c) < 32 || c == 127) c = '_';
  return text;
}

std::string ActivityLog::connectsLine(time_t start, const std::string& login, time_t now,
                                      long long bytesReceived) {
  char bytes[32];
  snprintf(bytes, sizeof bytes, "%10lld", bytesReceived);
  // The login is the client's own text (the "user" command names it): one
  // word, so that a blank or line feed in it cannot shift or add a line.
  std::string padded = underscored(login);
  if (padded.size() < 20) padded += std::string(20 - padded.size(), ' ');
  return timeText(start) + " " + padded + " " + durationText(static_cast<long long>(now - start)) +
         " " + bytes + "\n";
}

std::string ActivityLog::sessionsLine(const Job& job, time_t now, const std::string& kind,
                                      const std::string& result) {
  time_t start = job.connectionStart;
  std::string login = underscored(job.loginName);
  if (login.size() < 20) login += std::string(20 - login.size(), ' ');
  long long preparation = static_cast<long long>(orStart(job.jobStart, start)) -
                          static_cast<long long>(orStart(job.sessionTime, start));
  long long burn = static_cast<long long>(now) - orStart(job.burnStart, start);
  return timeText(start) + " " + login + " " + durationText(preparation) + " " +
         durationText(burn) + " " + std::to_string(sizeKB(job.medium) * 1024) + " " + kind + " " +
         result + "\n";
}

std::string ActivityLog::mediumInfoLine(const Medium& m, const std::string& result) {
  char text[160];
  snprintf(text, sizeof text, "%-4d %4d %4d %14s %2s %6ld %6ld %6ld %2d", m.manufacturerIndex, -1,
           -1, "unknown", m.erasable ? "RW" : "R", m.blocksTotal, m.blocksCurrent,
           m.blocksRemaining, m.speed);
  return std::string(text) + " " + result + "\n";
}

std::string ActivityLog::mailText(const Job& job, const std::string& kind,
                                  const std::string& result) {
  std::string line =
      timeText(job.connectionStart) + " " + job.loginName + " " + kind + " " + result;
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  return line + "\n";
}

ActivityLog& ActivityLog::instance() {
  static ActivityLog log;
  return log;
}

ActivityLog::ActivityLog() : ActivityLog([] { return configValue("logDir"); }, plainMailAddress) {}

ActivityLog::ActivityLog(std::function<std::string()> logDir,
                         std::function<std::string()> mailAddress)
    : logDir_(std::move(logDir)), mailAddress_(std::move(mailAddress)) {}

void ActivityLog::setSessionSink(SessionSink sink) {
  std::lock_guard<std::mutex> guard(sessionsMutex_);
  sink_ = std::move(sink);
}

std::string ActivityLog::logDir() const { return logDir_ ? logDir_() : ""; }

void ActivityLog::logConnection(time_t start, const std::string& login, long long bytesReceived) {
  std::lock_guard<std::mutex> guard(connectsMutex_);
  std::string dir = logDir();
  if (dir.empty()) return;
  append(dir + "/connects", connectsLine(start, login, time(nullptr), bytesReceived), connectsLost_,
         "records of connects");
}

std::string ActivityLog::removedLine(time_t when, const std::string& owner,
                                     const std::string& project, long long kbytes) {
  return timeText(when) + " " + underscored(owner) + " " + underscored(project) + " " +
         std::to_string(kbytes) + "\n";
}

void ActivityLog::logRemoved(const std::string& owner, const std::string& project,
                             long long kbytes) {
  std::lock_guard<std::mutex> guard(removedMutex_);
  std::string dir = logDir();
  if (dir.empty()) return;
  append(dir + "/removed", removedLine(time(nullptr), owner, project, kbytes), removedLost_,
         "records of removed");
}

void ActivityLog::logSession(const Job& job, const std::string& kind, const std::string& result) {
  std::string address, notice;
  {
    std::lock_guard<std::mutex> guard(sessionsMutex_);
    const std::string shown = underscored(result);
    std::string dir = logDir();
    if (dir.empty()) return;
    time_t now = time(nullptr);
    if (!append(dir + "/sessions", sessionsLine(job, now, kind, shown), sessionsLost_,
                "records of sessions"))
      return;
    if (result != "OK") {
      address = mailAddress_ ? mailAddress_() : "";
      if (!address.empty()) notice = mailText(job, kind, result);
    }
    if (sink_) {
      std::string when = timeText(now);
      sink_(when.substr(0, 8), when.substr(9), job.loginName + "@" + job.peer, sizeKB(job.medium),
            result);
    }
    logMediumInfo(job.medium, shown);
  }
  // The notice goes out after the records are written and the mutex is let
  // go: a mail program that hangs holds up this job's end only, never the
  // records of the jobs that end meanwhile.
  if (!address.empty()) sendMail(address, notice);
}

void ActivityLog::logMediumInfo(const Medium& medium, const std::string& result) {
  std::lock_guard<std::mutex> guard(mediumInfoMutex_);
  std::string dir = logDir();
  if (dir.empty()) return;
  append(dir + "/CDinfos", mediumInfoLine(medium, result), mediumInfoLost_, "records of CDinfos");
}

void ActivityLog::sendMail(const std::string& address, const std::string& text) {
  // No address begins with "-": such a value would be read as one of mail's
  // options (bsd-mailx: -f reads a mailbox, -I makes it interactive, -r
  // forges the sender), so no notice goes out and the log says why. The
  // mail run ends the options with "--" as well.
  if (address[0] == '-') {
    theLog.printf(1, "ActivityLog: eMailOnError %s begins with '-': no mail sent", address.c_str());
    return;
  }
  // The outcome is ignored: a notice that cannot be sent changes nothing.
  try {
    int result = mailprogram::send(mailProgram_, "CD-Writer-Error", address, text).result;
    if (result != 0)
      theLog.printf3("ActivityLog: mail to %s ended with %d", address.c_str(), result);
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    LOG_PRINT(3, STR + "ActivityLog::sendMail: " + e->getMessage());
  }
}
