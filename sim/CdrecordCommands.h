// The runs of the simulated cdrecord, one function per kind of run. Each
// returns the process exit status the real tool gives (0, or 255 for its
// errors) and saves the drive when the run changed it.
#pragma once

#include <string>

#include "sim/CdrecordArgs.h"
#include "sim/SimDrive.h"

namespace sim {

// -scanbus; `atapi` for "dev=ATAPI -scanbus".
int runScanbus(const std::string& dir, bool atapi);
// -inq (with -V: the TEST UNIT READY and INQUIRY trace).
int runInquiry(SimDrive& drive, const CdrecordArgs& args);
int runToc(SimDrive& drive, const CdrecordArgs& args);
int runAtip(SimDrive& drive, const CdrecordArgs& args);
int runMsinfo(SimDrive& drive, const CdrecordArgs& args);
// -load or -eject alone.
int runTray(SimDrive& drive, const CdrecordArgs& args);
int runBlank(SimDrive& drive, const CdrecordArgs& args);
int runWrite(SimDrive& drive, const CdrecordArgs& args);

// ---- pieces shared by the runs
// The device lines (with -v) and the inquiry block every run but -msinfo
// prints.
void printHeader(SimDrive& drive, const CdrecordArgs& args);
// Waits for the unit as the real tool does: true when a medium is ready;
// otherwise prints "No disk / Wrong disk!" (or "not ready") and the caller
// exits with 255. A counted becoming-ready fault is waited out.
bool waitReady(SimDrive& drive);
// "Found DVD media: using cdr_mdvd." when the medium is a DVD (write, blank
// and ATIP runs): the real tool then carries on with its DVD driver.
void printDriverChoice(const SimDrive& drive);
// "Current Secsize" and, on a CD, the ATIP block with "Manuf. index"
// (unless the no-manuf-index fault is set).
void printAtip(SimDrive& drive);
// The write speed the drive picks for `requested` (-1 = fastest).
int chooseSpeed(const SimDrive& drive, int requested);

}  // namespace sim
