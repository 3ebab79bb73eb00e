/*
 * Answers questions about the medium in a drive by running cdrecord once per question and reading
 * what it prints or how its SCSI commands ended. The factory builds each run; given the client's
 * MediumStatus it can fill that record, given null it leaves the record alone. noDisc() and
 * inspectSource() share noDiscIn(), and both table-of-contents reads share runToc(). isMediumOK()
 * goes through client_.readTOC(), so a client that overrides the read decides which variant runs,
 * and then judges by isBlank.
 */
#include "burn/MediumInspector.h"

#include <stdio.h>
#include <unistd.h>

#include "core/Exception.h"
#include "core/Log.h"

namespace {

// SCSI facts the no-disc test reads from TEST UNIT READY (operation 0x00).
constexpr int kTestUnitReady = 0x00;
constexpr int kMediumNotPresent = 0x3A;
// A qualifier has meaning only beside its sense code: 0x01 says "tray closed" after 0x3A but
// "becoming ready" after 0x04, so the two are tested in pairs.
constexpr int kTrayClosed = 0x01;
constexpr int kNotReady = 0x04;
constexpr int kBecomingReady = 0x01;

bool isNumberedTrack(const String& line) {
  // "track:lout" is the lead-out, which even a blank disc may report.
  return line.startsWith("track:") && !line.startsWith("track:lout");
}

}  // namespace

MediumInspector::MediumInspector(InspectionClient& client)
    : MediumInspector(
          client,
          [](int drive, MediumStatus* status) { return std::make_unique<Cdrecord>(drive, status); },
          [](int seconds) { sleep(seconds); }) {}

MediumInspector::MediumInspector(InspectionClient& client, ToolFactory factory, Sleeper sleeper)
    : client_(client), factory_(std::move(factory)), sleeper_(std::move(sleeper)) {}

bool MediumInspector::noDisc(bool ejectWhenEmpty) {
  return noDiscIn(client_.writerNumber(), ejectWhenEmpty);
}

MediumInspector::Source MediumInspector::inspectSource() {
  const int reader = client_.readerNumber();
  // An empty closed tray is opened here, so a source disc can be put in.
  if (noDiscIn(reader, true)) return Source::kNoMedium;
  // No status record is passed: the client's record describes the medium in the writer, and this
  // run looks at the reader.
  std::unique_ptr<Cdrecord> tool = factory_(reader, nullptr);
  tool->addArgText(String("-toc"));
  tool->setLog(client_.nextChildLogName());
  tool->logCommandLine();
  tool->start();
  // The loop reads to the end of the output even after a track was found, so getResult() comes
  // after the last line.
  bool tracks = false;
  while (const String* line = tool->readLine()) tracks = tracks || isNumberedTrack(*line);
  tool->getResult();
  return tracks ? Source::kReadable : Source::kBlank;
}

bool MediumInspector::noDiscIn(int drive, bool ejectWhenEmpty) {
  // Each pass is a fresh cdrecord run. An open tray (0x3A with another qualifier and no success)
  // ends in "no disc" on the first pass, while a drive that stays at 0x04/0x01 uses all 20 passes,
  // about 40 seconds of waiting.
  for (int pass = 0; pass < kNoDiscPasses; ++pass) {
    std::unique_ptr<Cdrecord> tool = factory_(drive, nullptr);
    tool->addArgText(String("-inq"));
    tool->addArgText(String("-V"));
    int result = tool->run();
    theLog.trace("Server::noDisc()", "1 %d", result);
    const CdrecordParser::CommandRecord& unitReady = tool->command(kTestUnitReady);
    // Both are needed for a medium to count: the run ended with 0 and at least one TEST UNIT READY
    // succeeded.
    if (result == 0 && unitReady.successes > 0) return false;
    if (unitReady.senseCode == kMediumNotPresent &&
        (unitReady.qualifier == kTrayClosed || unitReady.successes > 0)) {
      // A closed tray without a medium: look once more, then open it.
      if (pass == 0) {
        sleeper_(1);
        continue;
      }
      // After this the sense code is still 0x3A, so the becoming-ready test below does not match
      // and the method returns true.
      if (ejectWhenEmpty) trayCommand(drive, "-eject");
    }
    if (unitReady.senseCode == kNotReady && unitReady.qualifier == kBecomingReady) {
      sleeper_(2);
      continue;
    }
    return true;
  }
  return true;
}

void MediumInspector::readTOC() { runToc(false); }

void MediumInspector::readTOCProtected() { runToc(true); }

void MediumInspector::runToc(bool trackAddresses) {
  const char* place = trackAddresses ? "ServerPro::readTOC()" : "Server::readTOC()";
  LOG_PRINT(5, STR + place + " start");
  MediumStatus& status = client_.mediumStatus();
  // Reset first, because the loop writes msinfoFirst only for a numbered track; without this a
  // blank disc would keep the address of an earlier one.
  if (trackAddresses) status.msinfoFirst = -1;
  std::unique_ptr<Cdrecord> tool = factory_(client_.writerNumber(), &status);
  tool->addArgText(String("-toc"));
  tool->setLog(client_.nextChildLogName());
  tool->logCommandLine();
  tool->start();
  int blank = 1;
  while (const String* line = tool->readLine()) {
    if (isNumberedTrack(*line)) blank = 0;
    // For "track: 1 lba: 0" and then "track: 2 lba: 12000", msinfoFirst ends as 12000.
    // "track:lout" fails at %d, so the lead-out address is not stored.
    int track;
    long lba;
    // msinfoFirst ends as the start of the last numbered track.
    if (trackAddresses && sscanf(line->c_str(), "track: %d lba: %ld", &track, &lba) == 2)
      status.msinfoFirst = lba;
  }
  tool->getResult();
  // Assigned after the run has ended, so an exception on the way leaves the earlier isBlank in
  // place, which isMediumOK() relies on.
  status.isBlank = blank;
  LOG_PRINT(5, STR + place + " isBlank = " + status.isBlank);
}

void MediumInspector::readATIP() {
  std::unique_ptr<Cdrecord> tool = factory_(client_.writerNumber(), &client_.mediumStatus());
  tool->addArgText(String("-atip"));
  tool->setLog(client_.nextChildLogName());
  tool->logCommandLine();
  tool->run();
}

void MediumInspector::readMultiSessionInfo() {
  std::unique_ptr<Cdrecord> tool = factory_(client_.writerNumber(), nullptr);
  tool->addArgText(String("-msinfo"));
  tool->setLog(client_.nextChildLogName());
  tool->logCommandLine();
  tool->start();
  // The values are the line "first,next". Warnings the tool writes to its
  // (merged) error stream may come before it, so the first line of that
  // form counts, not merely the first line.
  long first = 0, next = 0;
  // Keeps the first match: after "0,11702" a later pair is ignored, and the hint becomes "msinfo 0
  // 23404".
  bool read = false;
  while (const String* line = tool->readLine()) {
    long a, b;
    if (!read && sscanf(line->c_str(), "%ld,%ld", &a, &b) == 2) {
      first = a;
      next = b;
      read = true;
    }
  }
  tool->getResult();
  MediumStatus& status = client_.mediumStatus();
  // Checked before the status is touched, so a pair such as "500,300" leaves the old values
  // standing. Without any pair both are 0 and the test is passed over.
  if (read && first > next) throw new Exception("invalid session offset");
  status.msinfoFirst = first;
  status.msinfoNext = next;
  char hint[64];
  snprintf(hint, sizeof hint, "msinfo %ld %ld", 2 * first, 2 * next);
  client_.sendHintLine(hint);
}

void MediumInspector::trayCommand(int drive, const char* argument) {
  // Callers get no sign of failure, so code after a tray command must not assume that the tray
  // moved.
  try {
    std::unique_ptr<Cdrecord> tool = factory_(drive, nullptr);
    tool->addArgText(String(argument));
    tool->run();
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    LOG_PRINT(3, STR + "MediumInspector: cdrecord " + argument + ": " + e->getMessage());
  }
}

void MediumInspector::ejectWriter() { trayCommand(client_.writerNumber(), "-eject"); }
void MediumInspector::ejectReader() { trayCommand(client_.readerNumber(), "-eject"); }
void MediumInspector::loadWriter() { trayCommand(client_.writerNumber(), "-load"); }

bool MediumInspector::isMediumOK() {
  theLog.print(5, "Server::isMediumOK()");
  try {
    client_.readTOC();
  } catch (Exception* e) {
    // The decision then rests on what is known already (-1: nothing).
    std::unique_ptr<Exception> owned(e);
    LOG_PRINT(5, STR + "Server::isMediumOK() readTOC: " + e->getMessage());
  }
  // Only 1 counts as blank. With -1, after a failed read, a client that rejects unprotected media
  // has the medium ejected just like a written one.
  if (client_.mediumStatus().isBlank == 1 || !client_.rejectUnprotected()) return true;
  theLog.print(5, "not empty -> eject");
  client_.sendHintLine("not empty -> eject");
  ejectWriter();
  return false;
}
