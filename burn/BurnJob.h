// The jobs that change a medium, from the queue to the eject: burnSession
// and blank. A job runs on its connection's thread and holds its writer from
// the moment it is taken until the release, across all copies; the release
// (status free, out of the queues) happens on success and failure alike.
#pragma once

#include <string>

class DVDplusRW;

class BurnJob {
 public:
  explicit BurnJob(DVDplusRW& connection);

  // burnSession, after its arguments were applied: every copy reserved,
  // imaged, written, ejected; replies "cdrecord success".
  void burnSession();
  // blank: `line` is the whole command line (mode words all/fast/session).
  void blank(const std::string& line);

  // The reservation: eject, reset the medium record, the message, then wait
  // (5 s passes) for a usable medium until cancelled or timed out.
  void reserveWriter();
  // The reservation message file's lines as INFO lines. Its text asks for
  // a CD-R(W); a job that needs another medium (a DVD, or a CD-RW to blank)
  // gets that medium's name in its place.
  void sendReservationMessage();

 private:
  // Queue for a writer of the medium type and take it (status reserved).
  void takeWriter();
  // Status free and out of the queues; on failure also the eject rule.
  void release(bool failed);
  void writeCopy(bool dataSession);

  DVDplusRW& connection_;
  bool writerTaken_ = false;
  bool keepTrayClosed_ = false;  // no eject at the release: the medium was refused as it is
  // The medium named in the reservation message instead of "CD-R(W)"; empty
  // for CD writing and copying, whose message stays as written.
  std::string neededMedium_;
};
