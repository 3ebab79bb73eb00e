// cdrecord (wodim) run for one writer: a Process whose every output line goes
// through CdrecordParser.
//
// The first argument is always "dev=<the writer's id>"; callers add their
// own. The parser's stop verdicts become exceptions thrown from readLine:
// "may not fit", "restartWithoutMulti" and (a CD write on a DVD) "perhaps a
// DVD+RW" after the tool was terminated,
// "can't read first writable address", "Hardware error. Try again!" and
// "Trying to use high speed medium on low speed writer." as they stand (the
// destructor kills the tool while the exception unwinds).
#pragma once

#include <string>

#include "burn/CdrecordParser.h"
#include "burn/MediumStatus.h"
#include "os/Process.h"

class Cdrecord : public Process {
 public:
  // Writer `writer` of the writer table; the program is cdrecordSimulationPath
  // while `simulation` is on, else cdrecordPath. Throws Exception* for a
  // writer number outside the table. `status` may be null; not owned.
  Cdrecord(int writer, MediumStatus* status);
  // A given program and device id, without the configuration.
  Cdrecord(const String& program, const std::string& deviceId, MediumStatus* status);

  const String* readLine(int timeoutSeconds = 0) override;

  const CdrecordParser& parser() const { return parser_; }
  const CdrecordParser::CommandRecord& command(int opcode) const { return parser_.command(opcode); }
  void setOverburn(bool allowed) { parser_.setOverburn(allowed); }
  void setWritesCD(bool writesCD) { parser_.setWritesCD(writesCD); }

  std::string errorText() const { return parser_.errorText(); }
  // Megabytes written so far and the total of all tracks.
  void getProgress(long& writtenMB, long& totalMB) const {
    writtenMB = parser_.writtenMB();
    totalMB = parser_.totalMB();
  }
  int fifo() const { return parser_.fifo(); }
  int lineKind() const { return parser_.lineKind(); }

 private:
  static String programFor();
  static std::string deviceOf(int writer);

  CdrecordParser parser_;
};
