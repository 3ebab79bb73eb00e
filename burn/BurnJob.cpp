/*
 * Takes a drive through a burn or a blank: queue for it, wait for a usable medium, run the tools,
 * give it back. takeWriter stores the drive's number in the connection, and reserveWriter depends
 * on it, so that order is fixed; release copes with a job that got no drive. The shared
 * writerStatus entry shows the job's state, owner and deadline while it runs. Exceptions are
 * thrown as pointers: a handler that swallows one must delete it, one that passes it on must not.
 */
#include "burn/BurnJob.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "burn/CdWriter.h"
#include "burn/DVDplusRW.h"
#include "burn/ImageMaker.h"
#include "burn/MediumInspector.h"
#include "burn/SessionCheck.h"
#include "burn/WriterQueues.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/MediumCapacity.h"
#include "job/WriterStatus.h"
#include "os/File.h"

namespace {

// DVDs and BDs are written with growisofs, CDs with cdrecord.
bool byGrowisofs(const std::string& medium) {
  return capacity::isDVD(medium) || capacity::isBD(medium);
}

// The caller gets its own share of the queues, so they stay alive for it even if the current set
// is replaced meanwhile.
std::shared_ptr<WriterQueues> queues() {
  std::shared_ptr<WriterQueues> current = WriterQueues::current();
  if (!current) throw new Exception("No writer available!");
  return current;
}

// Replaces the first `from` in `line` by `to`.
void replaceFirst(std::string& line, const std::string& from, const std::string& to) {
  // One match per call: a line that names `from` twice keeps the second, and a line without it
  // stays unchanged.
  size_t at = line.find(from);
  if (at != std::string::npos) line.replace(at, from.size(), to);
}

}  // namespace

BurnJob::BurnJob(DVDplusRW& connection) : connection_(connection) {}

void BurnJob::takeWriter() {
  BurnOptions& options = connection_.burnOptions();
  std::shared_ptr<WriterQueues> writerQueues = queues();
  // From here on the client stands in the queues even if acquire throws, which is why release
  // removes it there although no writer was taken.
  writerQueues->join(options.medium, options.speed, connection_.clientNumber());
  int writer = writerQueues->acquire(connection_.clientNumber(), connection_);
  // The number indexes writerStatus below, so it is tested against the table's size first.
  if (writer < 0 || writer >= kWriterStatusEntries) throw new Exception("No writer available!");
  WriterStatus& status = writerStatus[writer];
  // An entry in another state keeps its owner and deadline. The state is set last, so an entry
  // seen as reserved already has both.
  if (status.state.load() == WriterStatus::kFree) {
    status.owner = &connection_;
    status.deadline = 0;
    status.state = WriterStatus::kReserved;
  }
  connection_.setWriterNumber(writer);
  // The account (what the sessions log records) and where the job came from.
  setWriterOwner(writer, {connection_.loginName(), connection_.shownPeer()});
  // Set only after the entry and its owner are in place: release reads it to decide whether there
  // is an entry to clear.
  writerTaken_ = true;
}

void BurnJob::sendReservationMessage() {
  Config& config = Config::get();
  // The `e` opens the file close-on-exec, so a tool started meanwhile does not inherit it.
  File file(config.waitMessageFile(), "re");
  if (!file) {
    connection_.sendToClient(
        "INFO", "Please insert a " + (neededMedium_.empty() ? "CD-R(W)" : neededMedium_) + "!");
    return;
  }
  int minutes = config.plain().waitForCD;
  int writer = connection_.writerNumber();
  std::vector<Writer> writers = config.writers();
  std::string description =
      writer >= 0 && writer < static_cast<int>(writers.size()) ? writers[writer].description : "";
  char buffer[1024];
  while (fgets(buffer, sizeof buffer, file.get())) {
    std::string line = buffer;
    if (line.empty() || line.back() != '\n') break;  // a last line without line feed is not sent
    line.pop_back();
    replaceFirst(line, "%d", std::to_string(minutes));
    replaceFirst(line, "$reservedMinutes", std::to_string(minutes));
    // Writers count from 0 inside and from 1 for people: writer 0 is shown as 1.
    replaceFirst(line, "$writerNo", std::to_string(writer + 1));
    replaceFirst(line, "$writerType", description);
    if (!neededMedium_.empty()) replaceFirst(line, "CD-R(W)", neededMedium_);
    connection_.sendToClient("INFO", line);
  }
}

void BurnJob::reserveWriter() {
  Config& config = Config::get();
  MediumInspector inspector(connection_);
  if (config.active(setting::ejectOnReservation)) inspector.ejectWriter();
  // The previous copy's disc must not be taken for the new one, so its record is emptied before
  // the wait begins.
  connection_.mediumStatus().reset();
  sendReservationMessage();
  BurnOptions& options = connection_.burnOptions();
  // An offline client is answered now, not at the end of the burn. The reply goes out before the
  // detach, since a detached connection drops what is meant for its client.
  if (!options.burnOffline)
    connection_.sendToClient("HINT", "writer reserved");
  else
    connection_.replyOK("burning offline");
  if (options.burnOffline) connection_.setDetached();

  WriterStatus& status = writerStatus[connection_.writerNumber()];
  // waitForCD is in minutes: 10 puts the deadline 600 seconds ahead. Each copy starts a full wait
  // of its own.
  status.deadline = time(nullptr) + 60LL * config.plain().waitForCD;
  status.owner = &connection_;
  status.state = WriterStatus::kReserved;
  theLog.print(2, "writer reserved - waiting for CD");

  bool cancelled = false, timedOut = false;
  // A cancel or timeout noted at the end of one pass takes effect in the next, ahead of the
  // medium's answer.
  for (;;) {
    bool usable = !connection_.noDisc(true) && connection_.isMediumOK();
    if (cancelled || timedOut) {
      inspector.loadWriter();
      throw new Exception(cancelled ? "reservation cancelled" : "reservation timeout");
    }
    if (usable) {
      connection_.sendToClient("HINT", "CD detected");
      return;
    }
    // An offline job has no client left to cancel it, so it merely sleeps and the deadline alone
    // ends a fruitless wait.
    if (!options.burnOffline) {
      cancelled = connection_.filterCancel(5);
    } else {
      connection_.pause(5);
    }
    if (status.deadline.load() < time(nullptr)) timedOut = true;
  }
}

void BurnJob::release(bool failed) {
  connection_.unpinTracks();
  if (!writerTaken_) {
    if (std::shared_ptr<WriterQueues> q = WriterQueues::current())
      q->remove(connection_.clientNumber());
    return;
  }
  Config& config = Config::get();
  int writer = connection_.writerNumber();
  // Only for failures: after a success the job has already applied the eject rule itself.
  if (failed && !keepTrayClosed_) {
    // A failed eject is logged and dropped. If it left this method, the entry below would stay
    // taken and the error that ended the job would be replaced by this one.
    try {
      if (config.active(setting::ejectOnDone) && !connection_.noDisc(false))
        MediumInspector(connection_).ejectWriter();
    } catch (Exception* e) {
      std::unique_ptr<Exception> owned(e);
      LOG_PRINT(1, STR + "BurnJob::release: " + e->getMessage());
    }
  }
  writerStatus[writer].state = WriterStatus::kFree;
  writerStatus[writer].owner = nullptr;
  writerStatus[writer].deadline = 0;
  setWriterOwner(writer, {});
  Config::Plain plain = config.plain();
  // The image file is emptied, not deleted, to give its disk space back. A streamed image never
  // filled it.
  if (plain.removeSessions && !plain.imageOnTheFly) {
    std::vector<Writer> writers = config.writers();
    if (writer < static_cast<int>(writers.size())) truncate(writers[writer].imageFile.c_str(), 0);
  }
  if (std::shared_ptr<WriterQueues> q = WriterQueues::current())
    q->remove(connection_.clientNumber());
  writerTaken_ = false;
}

void BurnJob::writeCopy(bool dataSession) {
  BurnOptions& options = connection_.burnOptions();
  if (options.blankTOC) {
    connection_.sendToClient("HINT", "blanking TOC");
    try {
      connection_.run_cdrecordBlank("fast");
    } catch (Exception* e) {
      std::unique_ptr<Exception> owned(e);
      // Only an erasable medium makes a failed blank the copy's failure.
      if (connection_.mediumStatus().erasable) throw new Exception(e->getMessage());
    }
  }
  if (dataSession) {
    connection_.sendToClient("HINT", "making image");
    // Runs for a streamed image too: it measures the extents that CdWriter gives cdrecord as the
    // size of the stream.
    ImageMaker(connection_).run();
    connection_.sendToClient("HINT", "image ready");
  }
  connection_.sendToClient("HINT", "cdrecord started");
  CdWriter(connection_).writeCD();
}

void BurnJob::burnSession() {
  std::string first = connection_.firstTrack();
  // Thrown outside the try, as nothing is held yet that release would have to give back.
  if (first.empty()) throw new Exception("empty session");
  BurnOptions& options = connection_.burnOptions();
  const bool dvd = byGrowisofs(options.medium);
  if (dvd) neededMedium_ = options.medium;
  try {
    connection_.setJobStartTime(time(nullptr));
    // A session refused here ends the job before it has queued for a writer.
    SessionCheck(connection_).beforeReservation();
    takeWriter();
    connection_.setBurnStartTime(time(nullptr));
    const bool dataSession = connection_.firstTrackIsDirectory();
    const char* kind = dataSession ? "S" : "I";
    for (int copy = 1; copy <= options.copies; ++copy) {
      try {
        reserveWriter();
        // From here on the tools read what is checked now (LinkTree), for
        // every copy and the verification.
        if (!connection_.tracksPinned()) connection_.pinTracks();
        if (dvd)
          connection_.writeDVD();
        else
          writeCopy(dataSession);
        // Verification needs the disc still in the drive, so it precedes the eject; it also
        // precedes the log entry, so a copy whose verification throws is not logged as OK.
        if (options.verify) connection_.verify();
        connection_.logSession(kind, "OK");
        if (Config::get().active(setting::ejectOnDone)) MediumInspector(connection_).ejectWriter();
        if (options.copies > 1)
          theLog.printf3("cdrecord success (copy %d)", copy);
        else
          theLog.print(3, "cdrecord success");
      } catch (Exception* e) {
        // The table of contents is read again after a failed copy. If that fails too, its
        // exception is deleted and the `throw` below still passes on the first one, because the
        // inner handler has ended by then.
        try {
          connection_.readTOC();
        } catch (Exception* ignored) {
          delete ignored;
        }
        connection_.logSession(kind, e->getMessage().str());
        throw;
      }
    }
    connection_.replyOK("cdrecord success");
    release(false);
  } catch (Exception*) {
    release(true);
    throw;
  }
}

void BurnJob::blank(const std::string& line) {
  // The added space lets a mode at the end of the line match: `blank fast` becomes `blank fast `.
  // The word must also have a space before it, so the command's first word is never taken for a
  // mode. With several modes the order of the tests decides, `all` before `fast` before `session`;
  // with none the mode is `help`.
  std::string words = line + " ";
  const char* mode = words.find(" all ") != std::string::npos       ? "all"
                     : words.find(" fast ") != std::string::npos    ? "fast"
                     : words.find(" session ") != std::string::npos ? "session"
                                                                    : "help";
  const std::string& medium = connection_.burnOptions().medium;
  neededMedium_ = capacity::isCD(medium) ? "CD-RW" : medium;
  try {
    takeWriter();
    reserveWriter();
    MediumInspector inspector(connection_);
    // The reservation emptied the medium's record, so it is read in again before the test for an
    // erasable disc.
    inspector.readATIP();
    connection_.readTOC();
    // A CD-R cannot be blanked: say so, and leave it in the closed tray
    // rather than let the tool fail and the release eject it.
    if (capacity::isCD(connection_.burnOptions().medium) &&
        connection_.mediumStatus().notErasable) {
      keepTrayClosed_ = true;
      inspector.loadWriter();
      throw new Exception(
          "the medium in writer %d is not rewritable (only CD-RW media can be blanked)",
          connection_.writerNumber() + 1);
    }
    connection_.sendToClient("HINT", "cdrecord started");
    connection_.run_cdrecordBlank(mode);
    writerStatus[connection_.writerNumber()].percent = 100;
    // The blank has succeeded by now, so an unreadable table of contents does not turn it into a
    // failure.
    try {
      connection_.readTOC();
    } catch (Exception* ignored) {
      delete ignored;
    }
    if (Config::get().active(setting::ejectOnDone)) inspector.ejectWriter();
    theLog.print(3, "cdrecord success");
    connection_.replyOK("cdrecord success");
    release(false);
  } catch (Exception*) {
    release(true);
    throw;
  }
}
