// The parser of cdrdao's output during an on-the-fly copy, fed one line at
// a time (the process runner splits the tool's carriage-return redraws into
// lines). It runs nothing and throws nothing, so any byte string is a valid
// input.
//
// The lines it reads (cdrdao 1.2.4, at verbose level 2):
//   " 1      DATA    4      00:00:00(     0) 02:10:00(  9750)"
//        a row of the source's track table: track 1 is a data track
//   "Wrote 12 of 40 MB (Buffer  97%)."   or "(Buffers 100%  95%)."
//        write progress; the fill is taken only from the one-buffer form
//   "Wrote 287569 blocks. Buffer fill min 85%/max 100%."
//        the end of the write: the blocks written
//   "ERROR: Write data failed."
//        the first such line is kept as the reason of a failed run
#pragma once

#include <string>

#include "burn/MediumStatus.h"

class CdrdaoParser {
 public:
  enum LineKind { kOther = 0, kProgress = 1 };

  // `status` may be null; it is not owned and must outlive the parser.
  explicit CdrdaoParser(MediumStatus* status = nullptr) : status_(status) {}

  void parse(const std::string& line);

  int lineKind() const { return lineKind_; }
  // Buffer fill in percent of the last line (100 when it did not say).
  int buffer() const { return buffer_; }
  long writtenMB() const { return writtenMB_; }
  long totalMB() const { return totalMB_; }
  // Blocks written, from the closing "Wrote N blocks." line (0 before).
  long blocksWritten() const { return blocksWritten_; }
  // The text of the first "ERROR: " line, "" when there was none.
  const std::string& errorText() const { return errorText_; }

  // Matches `line` against `format` as the C library's sscanf would for
  // the directives used here: "%d" (optional blanks, a sign, digits; the
  // value saturates instead of overflowing), a blank (any run of white
  // space, also none) and literal characters. Returns the number of values
  // stored in `values` (at most `max`) before the first mismatch.
  static int scan(const std::string& line, const char* format, long values[], int max);

 private:
  MediumStatus* status_;
  int lineKind_ = kOther;
  int buffer_ = 100;
  long writtenMB_ = 0;
  long totalMB_ = 0;
  long blocksWritten_ = 0;
  std::string errorText_;
};
