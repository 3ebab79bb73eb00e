// The copy job (burnCopy): a master CD in one drive (the source drive) is
// copied onto one medium per copy in a writer, with cdrecord reading the
// source's data track or, when the item `cdrdao` is on, with cdrdao on the
// fly (audio masters included).
//
// The job holds two drives at once, always taken in one order: the source
// drive first (queued under the negated connection number), then the
// writer. The source's tray is opened for the master, and no copy begins
// before the drive holds a readable medium. Both stay held across all copies and are released,
// their trays handled, on success and on every failure.
#pragma once

#include <string>
#include <vector>

class DVDplusRW;

class CopyJob {
 public:
  explicit CopyJob(DVDplusRW& connection);

  // Replies "cdrecord success" after the last copy; Exception* with the
  // failure's message otherwise (both drives released first).
  void run();

  // Why the detected drives can make no copy onto `medium` at `speed`, or
  // "" when they can. Only the case of one drive that would have to be both
  // the source and the writer is answered here (its job could never reach
  // the head of the writer's queue); the queues report a missing source or
  // writer in their own words.
  static std::string refusal(const std::string& medium, int speed);
  // The drives the source is taken from: the readers of CDs that cannot
  // write `medium` at `speed`, or every reader when all of them can.
  static std::vector<int> sourceCandidates(const std::string& medium, int speed);

 private:
  void takeSource();
  void takeWriter();
  // Waits (5 s passes, reading the client) until the source drive holds a
  // readable medium; a blank one is ejected with a message. Exception*
  // "no master CD in the drive No. N within M minutes" after waitForCD
  // minutes, "waiting for the master CD cancelled".
  void waitForMaster();
  void copyOnce(int copy);
  void releaseAfterSuccess();
  void releaseAfterFailure();

  DVDplusRW& connection_;
  bool sourceTaken_ = false;
  bool writerTaken_ = false;
};
