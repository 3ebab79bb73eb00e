// Output of the simulated cdrecord in the real tool's forms: plain lines on
// standard output, messages ("cdrecord: ...") on standard error, and the
// SCSI command trace and sense data as libusal prints them. Standard output
// is flushed before anything goes to standard error, so that a reader that
// merges the two streams (the server does) sees them in the order written.
#pragma once

#include <string>
#include <vector>

namespace sim {

// printf to standard output, flushed.
void out(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "cdrecord: " + printf + newline, to standard error.
void complain(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One failed SCSI command's sense data.
struct Sense {
  int key = 0;
  int code = 0;
  int qualifier = 0;
  const char* keyText = "";
  const char* codeText = "";
};

// The senses the simulator reports.
Sense senseNoMediumTrayClosed();
Sense senseNoMediumTrayOpen();
Sense senseBecomingReady();
Sense senseWriteError();
// MMC's "write error - loss of streaming": the drive's buffer ran dry.
Sense senseLossOfStreaming();
Sense senseLbaOutOfRange();
Sense senseIncompatibleFormat();

// Traces one SCSI command. `verbose` (the -V level) adds the "Executing"
// header, the command block and the "cmd finished" line; a failure (sense
// not null) prints the error block with command block, status, sense bytes,
// "Sense Key: ..." and "Sense Code: ..." lines whatever the level.
void traceCommand(int verbose, const std::string& name, const std::vector<int>& cdb,
                  const std::string& address, const Sense* sense);

}  // namespace sim
