// The verification of a written medium and the read of its volume header,
// both with the verify tool (QVNverify; its simulation twin while
// `simulation` is on) for one connection.
//
// verify compares the medium in the connection's writer with its source:
// the session's first track (a directory: a data session; a path with
// ".iso": an image) or, without an open session (a copy), the source
// drive. Audio sessions and jobs that wrote nothing (laser off) are not
// verified. Every non-empty tool line goes to the client as "QVNverify
// <line>"; the whole megabytes the tool prints become "HINT percentDone N".
// A data session with error lines fails with "N verify errors"; otherwise
// a non-zero exit fails with the tool's last line.
//
// readISOHeader puts the preparer text of the medium's last track into the
// medium status record's mediumText (the write-protection key is there).
#pragma once

#include <string>
#include <vector>

#include "burn/BurnContext.h"
#include "burn/MediumStatus.h"

class Verifier {
 public:
  explicit Verifier(BurnContext& context);

  // `trayLoaded`: the connection's flag; clear when the writing tool has
  // reloaded the tray itself (it is set again), else the tray is cycled so
  // that the drive reads the new medium afresh.
  void verify(bool& trayLoaded);
  // Failures of the run are logged, never thrown: without a readable
  // header the medium counts as unprotected.
  void readISOHeader();

  // Percent of a verification that has read `megabytes`, measured against
  // what the write put on the medium (blocks current less remaining, in
  // sectorSize bytes); 100 MB when that is unknown. Never above 100.
  static int percent(long megabytes, const MediumStatus& status);
  // The tool's arguments for a verification: "maxSpeed=N" when the speed
  // limit is positive, the source, the writer's device file.
  static std::vector<std::string> verifyArguments(int speedLimit, const std::string& source,
                                                  const std::string& device);

 private:
  std::string toolPath() const;
  std::string deviceOf(int drive) const;
  // The reading speed limit: the writer's ".CD" item, created with 0 when
  // it does not exist yet.
  int speedLimit() const;

  BurnContext& context_;
};
