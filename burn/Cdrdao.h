// cdrdao run for a copy: a Process whose every output line goes through
// CdrdaoParser. The program is cdrdaoSimulationPath while `simulation` is
// on, else cdrdaoPath; callers add the arguments.
#pragma once

#include <string>

#include "burn/CdrdaoParser.h"
#include "burn/MediumStatus.h"
#include "os/Process.h"

class Cdrdao : public Process {
 public:
  // `status` may be null; not owned (its sourceIsData flag is set when the
  // master's first track holds data).
  explicit Cdrdao(MediumStatus* status);
  // A given program, without the configuration.
  Cdrdao(const String& program, MediumStatus* status);

  const String* readLine(int timeoutSeconds = 0) override;

  const CdrdaoParser& parser() const { return parser_; }
  int lineKind() const { return parser_.lineKind(); }
  int buffer() const { return parser_.buffer(); }
  long writtenMB() const { return parser_.writtenMB(); }
  long totalMB() const { return parser_.totalMB(); }

  static String programFor();

 private:
  CdrdaoParser parser_;
};
