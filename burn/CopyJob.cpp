/*
 * Copies a master CD from one drive to media in another. run() first asks refusal() whether two
 * suitable drives exist, then takes the source and the writer, waits for the master and calls
 * copyOnce() for each copy. Drives are marked in the shared writerStatus table, and the job stands
 * in the WriterQueues under two keys, the client number and its negative. The flags sourceTaken_
 * and writerTaken_ tell the failure path which drives it has to eject and free. Failures travel as
 * Exception pointers.
 */
#include "burn/CopyJob.h"

#include <ctime>
#include <memory>

#include "burn/BurnJob.h"
#include "burn/CdWriter.h"
#include "burn/CdrdaoCopy.h"
#include "burn/DVDplusRW.h"
#include "burn/MediumInspector.h"
#include "burn/WriterQueues.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "job/WriterStatus.h"

namespace {

// The returned shared_ptr keeps these queues alive while a caller works with them, even if
// current() hands out another object in the meantime.
std::shared_ptr<WriterQueues> queues() {
  std::shared_ptr<WriterQueues> current = WriterQueues::current();
  if (!current) throw new Exception("No writer available!");
  return current;
}

// The speed slot of a medium type (the order of Writer::Speed), or -1.
int speedSlot(const std::string& medium) { return Writer::slotOf(medium); }

// Marks drive `drive` as held by `connection` when it is free.
void hold(int drive, DVDplusRW& connection) {
  WriterStatus& status = writerStatus[drive];
  // The state is stored last, so a thread that sees kReserved finds the owner already set. A drive
  // that is not free keeps its state, owner and deadline; only the names are updated.
  if (status.state.load() == WriterStatus::kFree) {
    status.owner = &connection;
    status.deadline = 0;
    status.state = WriterStatus::kReserved;
  }
  setWriterOwner(drive, {connection.localUserName(), connection.peerName()});
}

void releaseDrive(int drive) {
  // The number indexes writerStatus, so one outside the table is ignored.
  if (drive < 0 || drive >= kWriterStatusEntries) return;
  writerStatus[drive].state = WriterStatus::kFree;
  writerStatus[drive].owner = nullptr;
  writerStatus[drive].deadline = 0;
  setWriterOwner(drive, {});
}

// Runs a step of a failure path: what it throws is logged, never passed on,
// so it cannot hide the failure being handled.
template <typename Step>
void quietly(const char* what, Step step) {
  try {
    step();
  } catch (Exception* e) {
    // Exceptions are thrown as heap pointers; taking ownership here frees this one after logging.
    std::unique_ptr<Exception> owned(e);
    LOG_PRINT(3, STR + "CopyJob: " + what + ": " + e->getMessage());
  }
}

}  // namespace

CopyJob::CopyJob(DVDplusRW& connection) : connection_(connection) {}

// Looks for a pair of different drives, one reading CDs and one writing the medium fast enough,
// and returns "" at the first pair. A single drive that does both sets both flags but never forms
// a pair, which gives the message.
std::string CopyJob::refusal(const std::string& medium, int speed) {
  std::vector<Writer> writers = Config::get().writers();
  int slot = speedSlot(medium);
  // A speed of 0 or less asks for any speed, but the drive must still offer at least 1, because 0
  // in a slot means it cannot write that medium.
  int needed = speed > 0 ? speed : 1;
  bool anySource = false, anyWriter = false;
  for (size_t s = 0; s < writers.size(); ++s) {
    if (writers[s].speeds[Writer::kCD] <= 0) continue;
    anySource = true;
    for (size_t w = 0; w < writers.size(); ++w) {
      if (slot < 0 || writers[w].speeds[slot] < needed) continue;
      anyWriter = true;
      if (w != s) return "";
    }
  }
  if (!anySource || !anyWriter) return "";
  return "A CD copy needs two drives: no other drive can write the copy";
}

// With a needed speed of 16, drive 0 writing at 48 and drive 1 not writing at all, both read CDs
// but only {1} is returned; if both could write, {0, 1} would be. The test for a writer must match
// the one in refusal().
std::vector<int> CopyJob::sourceCandidates(const std::string& medium, int speed) {
  std::vector<Writer> writers = Config::get().writers();
  int slot = speedSlot(medium);
  int needed = speed > 0 ? speed : 1;
  std::vector<int> readers, pureReaders;
  for (size_t d = 0; d < writers.size(); ++d) {
    if (writers[d].speeds[Writer::kCD] <= 0) continue;
    readers.push_back(static_cast<int>(d));
    if (slot < 0 || writers[d].speeds[slot] < needed) pureReaders.push_back(static_cast<int>(d));
  }
  return pureReaders.empty() ? readers : pureReaders;
}

void CopyJob::takeSource() {
  // Client 7 queues as -7 for the source and as 7 for the writer, so the two entries can be
  // removed separately.
  const int key = -connection_.clientNumber();
  BurnOptions& options = connection_.burnOptions();
  std::shared_ptr<WriterQueues> writerQueues = queues();
  // A drive that cannot write the copy is the source wherever there is one,
  // so the writers stay free for the copy; without one any reader will do
  // (refusal() made sure another drive can then write).
  std::vector<int> candidates = sourceCandidates(options.medium, options.speed);
  if (candidates.empty())
    writerQueues->join("CD", 1, key);  // no reader: the queues' own message
  else
    writerQueues->joinDrives(candidates, key);
  int reader = writerQueues->acquire(key, connection_);
  if (reader < 0 || reader >= kWriterStatusEntries) throw new Exception("No reader available!");
  connection_.setReaderNumber(reader);
  hold(reader, connection_);
  // Set once the drive is held and before the eject, so that a failing eject still gets the drive
  // released.
  sourceTaken_ = true;
  MediumInspector(connection_).ejectReader();
}

void CopyJob::takeWriter() {
  BurnOptions& options = connection_.burnOptions();
  std::shared_ptr<WriterQueues> writerQueues = queues();
  writerQueues->join(options.medium, options.speed, connection_.clientNumber());
  int writer = writerQueues->acquire(connection_.clientNumber(), connection_);
  if (writer < 0 || writer >= kWriterStatusEntries) throw new Exception("No writer available!");
  connection_.setWriterNumber(writer);
  hold(writer, connection_);
  writerTaken_ = true;
}

void CopyJob::waitForMaster() {
  Config& config = Config::get();
  const int reader = connection_.readerNumber();
  const int minutes = config.plain().waitForCD;
  WriterStatus& status = writerStatus[reader];
  // The deadline lives in the shared status entry of the source drive; 10 minutes give now + 600
  // seconds. 0 stands for no deadline.
  status.deadline = time(nullptr) + 60LL * minutes;
  MediumInspector inspector(connection_);
  bool toldBlank = false, loggedWait = false, cancelled = false;
  // Each pass looks at the drive before it checks for cancel and deadline, so a master found at
  // the last look still wins over both.
  for (;;) {
    MediumInspector::Source source = inspector.inspectSource();
    if (source == MediumInspector::Source::kReadable) {
      status.deadline = 0;
      theLog.printf(3, "CopyJob: the master is in the drive No. %d", reader + 1);
      return;
    }
    if (!loggedWait) {
      theLog.printf(3, "CopyJob: waiting for the master CD in the drive No. %d", reader + 1);
      loggedWait = true;
    }
    if (source == MediumInspector::Source::kBlank && !toldBlank) {
      // A blank medium is no master: out with it, then say why.
      inspector.ejectReader();
      connection_.sendToClient("INFO", "The medium in the drive No. " + std::to_string(reader + 1) +
                                           " is blank: please insert the master CD!");
      toldBlank = true;
    }
    if (cancelled) throw new Exception("waiting for the master CD cancelled");
    if (status.deadline.load() < time(nullptr))
      throw new Exception("no master CD in the drive No. %d within %d minutes", reader + 1,
                          minutes);
    // A detached connection only sleeps and does not look for a cancel; the deadline still ends
    // its wait.
    if (connection_.detached())
      connection_.pause(5);
    else
      cancelled = connection_.filterCancel(5);
  }
}

void CopyJob::copyOnce(int copy) {
  BurnOptions& options = connection_.burnOptions();
  Config& config = Config::get();
  BurnJob(connection_).reserveWriter();
  if (options.blankTOC) {
    connection_.sendToClient("HINT", "blanking TOC");
    connection_.run_cdrecordBlank("fast");
  }
  connection_.sendToClient("HINT", "cdrecord started");
  writerStatus[connection_.readerNumber()].state = WriterStatus::kReading;
  if (!config.active(setting::cdrdao)) {
    CdWriter(connection_).copy();
    if (options.verify) connection_.verify();
  } else {
    CdrdaoCopy(connection_).run();
    // An audio master has no file system to compare.
    if (options.verify && connection_.mediumStatus().sourceIsData) connection_.verify();
  }
  // Logged only after the verification, so a copy whose verification throws is logged by run()
  // with the error instead of "OK".
  connection_.logSession("C", "OK");
  MediumInspector(connection_).ejectWriter();
  if (options.copies > 1)
    theLog.printf3("cdrecord success (copy %d)", copy);
  else
    theLog.print(3, "cdrecord success");
}

void CopyJob::run() {
  BurnOptions& options = connection_.burnOptions();
  std::string refused = refusal(options.medium, options.speed);
  // The text is passed as an argument, not as the format, so a percent sign in it cannot be
  // misread. Nothing is held yet, hence no release.
  if (!refused.empty()) throw new Exception("%s", refused.c_str());
  try {
    takeSource();
    takeWriter();
    connection_.setBurnStartTime(time(nullptr));
    std::vector<Writer> writers = Config::get().writers();
    int reader = connection_.readerNumber();
    std::string description =
        static_cast<size_t>(reader) < writers.size() ? writers[reader].description : "";
    connection_.sendToClient("INFO", "Please insert the master CD into the drive No. " +
                                         std::to_string(reader + 1) + " (" + description + ")!");
    // The tray was opened for the master: nothing may read it before a
    // master is in and the tray is closed again (it stays for every copy).
    waitForMaster();
    for (int copy = 1; copy <= options.copies; ++copy) {
      try {
        copyOnce(copy);
      } catch (Exception* e) {
        // Runs through quietly(), because a second exception here would replace the one still to
        // be logged and rethrown.
        quietly("readTOC", [&] { connection_.readTOC(); });
        connection_.logSession("C", e->getMessage().str());
        throw;
      }
    }
    MediumInspector(connection_).ejectReader();
    connection_.replyOK("cdrecord success");
    // Comes last in the try block: if the eject or the reply throws, the flags are still set and
    // the failure path frees both drives.
    releaseAfterSuccess();
  } catch (Exception*) {
    releaseAfterFailure();
    throw;
  }
}

// The writer is not ejected here, since copyOnce() did so after each copy.
void CopyJob::releaseAfterSuccess() {
  const int key = connection_.clientNumber();
  releaseDrive(connection_.writerNumber());
  if (std::shared_ptr<WriterQueues> q = WriterQueues::current()) q->remove(key);
  releaseDrive(connection_.readerNumber());
  if (std::shared_ptr<WriterQueues> q = WriterQueues::current()) q->remove(-key);
  writerTaken_ = sourceTaken_ = false;
}

void CopyJob::releaseAfterFailure() {
  const int key = connection_.clientNumber();
  if (writerTaken_) {
    quietly("eject the writer", [&] {
      // A writer without a disc is left closed.
      if (!connection_.noDisc(false)) MediumInspector(connection_).ejectWriter();
    });
    // Outside quietly(), so the drive is freed even when its eject failed.
    releaseDrive(connection_.writerNumber());
  }
  if (sourceTaken_) {
    quietly("eject the source", [&] { MediumInspector(connection_).ejectReader(); });
    releaseDrive(connection_.readerNumber());
  }
  // Out of every queue under both keys, whichever step failed.
  if (std::shared_ptr<WriterQueues> q = WriterQueues::current()) {
    q->remove(key);
    q->remove(-key);
  }
  writerTaken_ = sourceTaken_ = false;
}
