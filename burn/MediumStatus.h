// What the server knows about the medium in a connection's writer. One per
// connection handler; reset before every medium (the writer reservation),
// filled by the cdrecord parser and the inspection, image and write steps.
#pragma once

#include <string>

struct MediumStatus {
  int isBlank = -1;  // 1 blank, 0 not blank, -1 not read
  long blocksTotal = 0;
  long blocksCurrent = 0;
  long blocksRemaining = 0;
  int sectorSize = 2048;
  long imageExtents = 0;  // 2048-byte blocks of the image
  bool singleSession = false;
  bool erasable = false;
  bool notErasable = false;  // the ATIP said so ("Is not erasable"): a CD-R
  long extentsWritten = 0;
  bool sourceIsData = false;  // a copy source's track 1 holds data
  long msinfoFirst = -1;      // blocks
  long msinfoNext = -1;       // blocks
  int manufacturerIndex = -2;
  std::string mediumText;
  int speed = 1;  // x-factor of the running write

  void reset() { *this = MediumStatus(); }
};
