// The parser of cdrecord's (wodim's) output, fed one line at a time.
//
// It keeps one record per SCSI operation code (the first byte of a command
// block) with the sense data of its last failure and its count of successful
// completions, the progress of a write, and writes what it learns about the
// medium into the attached MediumStatus (when there is one). It runs no
// process and throws nothing: a line that must stop the run is answered with
// a Verdict, and the runner (Cdrecord) stops the tool and throws.
#pragma once

#include <array>
#include <string>

#include "burn/MediumStatus.h"

class CdrecordParser {
 public:
  static constexpr int kMaxSenseText = 45;
  static constexpr size_t kMaxToolMessage = 200;
  static constexpr long kMinMultiSessionBlocks = 11250;  // room a further session needs

  struct CommandRecord {
    int senseKey = -1;  // -1: the command never ran; 0 after it was issued
    int senseCode = 0;
    int qualifier = 0;
    std::string text;  // the explanation of the sense code, at most 45 characters
    int successes = 0;
  };

  // What the runner does after a line.
  struct Verdict {
    enum Kind {
      kContinue,
      kFail,           // throw `message`; the destructor kills the tool
      kTerminateFail,  // terminate the tool, then throw `message`
    };
    Kind kind = kContinue;
    const char* message = nullptr;
  };

  enum LineKind { kOther = 0, kCapacity = 1, kTrackProgress = 2 };

  // `status` may be null; it is not owned and must outlive the parser.
  explicit CdrecordParser(MediumStatus* status = nullptr) : status_(status) {}

  Verdict parse(const std::string& line);

  // Set by the writing run: a medium that may not fit is then no reason to stop.
  void setOverburn(bool allowed) { overburn_ = allowed; }
  // Set by the runs that write a CD (a session or a copy): a DVD in the
  // writer stops them as soon as wodim names it, before anything is
  // written, with "perhaps a DVD+RW" (the job's "Invalid medium!").
  void setWritesCD(bool writesCD) { writesCD_ = writesCD; }
  // wodim announced a DVD medium ("Found DVD media: using cdr_mdvd.").
  bool dvdMedium() const { return dvdMedium_; }
  MediumStatus* status() const { return status_; }

  const CommandRecord& command(int opcode) const { return commands_[opcode & 0xff]; }
  int currentCommand() const { return currentCommand_; }
  int firstErrorCommand() const { return firstErrorCommand_; }
  int lastErrorCommand() const { return lastErrorCommand_; }
  int pendingSenseKey() const { return pendingKey_; }
  int pendingSenseCode() const { return pendingCode_; }
  int pendingQualifier() const { return pendingQualifier_; }
  bool mayNotFit() const { return mayNotFit_; }

  // The user's message for a failed run: the explanation of the first failed
  // command; else "may not fit"; else "perhaps a DVD+RW" when the medium had
  // no manufacturer index (-1: a DVD, which has no CD manufacturer); else "".
  std::string errorText() const;

  // The first message of the tool's own ("wodim: ..." or "cdrecord: ...")
  // that is neither a warning nor a notice nor its fifo figures, without the
  // program name: what a failed run said when no SCSI command failed
  // ("Input/output error. read error on input file"); "" when none came.
  const std::string& toolMessage() const { return toolMessage_; }

  LineKind lineKind() const { return lineKind_; }
  int fifo() const { return fifo_; }
  // Megabytes written (completed tracks plus the current one) and in total.
  long writtenMB() const { return completedMB_ + currentMB_; }
  long totalMB() const { return totalMB_; }

 private:
  void noteToolMessage(const std::string& line);

  MediumStatus* status_;
  std::array<CommandRecord, 256> commands_{};
  int currentCommand_ = -1;
  int firstErrorCommand_ = -1;
  int lastErrorCommand_ = -1;
  int pendingKey_ = 0, pendingCode_ = 0, pendingQualifier_ = 0;
  bool mayNotFit_ = false;
  bool overburn_ = false;
  bool writesCD_ = false;
  bool dvdMedium_ = false;
  std::string toolMessage_;
  bool capacitySeen_ = false;
  LineKind lineKind_ = kOther;
  int fifo_ = 100;
  long completedMB_ = 0, currentMB_ = 0, totalMB_ = 0;
  int completedTrack_ = -1;  // the track whose completion was counted last
};
