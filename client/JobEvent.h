// One line the server sends while a job runs, classified. A pure function
// of the line, so the table of the server's progress key words is tested
// on its own.
#pragma once

#include <string>

struct JobEvent {
  enum class Kind {
    kRank,            // "HINT rank N": N jobs ahead in the writer queue
    kWriterReserved,  // "HINT writer reserved": a medium is expected now
    kMediumDetected,  // "HINT CD detected"
    kStep,            // a step begins: text is "image", "write", "verify", "blank", "format"
    kStepDone,        // "HINT image ready"
    kPercent,         // "HINT percentDone X": percent of the current step
    kTrack,           // "HINT Track 01: W of T": a is W, b is T (MB)
    kFixating,        // "HINT fixating"
    kClosed,          // "HINT CD was closed"
    kCapacity,        // "HINT capacity T C F": a, b, c in KB
    kDetail,          // "HINT KByte N", "HINT msinfo ..", "HINT files ..": nothing to show
    kMessage,         // any other HINT: a medium check, an eject reason ...
    kInfo,            // "INFO text": a request for the user
    kToolLine,        // "CDRECORD ..", "MKISOFS ..", "QVNverify ..": shown with --verbose
    kOther,           // a line of an unknown kind
  };
  Kind kind = Kind::kOther;
  std::string text;  // the text after the kind word, or the step name
  double percent = 0;
  long long a = 0, b = 0, c = 0;

  static JobEvent parse(const std::string& line);
};
