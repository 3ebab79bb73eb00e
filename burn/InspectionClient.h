// What the medium inspection needs from the connection it works for. The
// connection handler implements it; tests use a small fake.
#pragma once

#include <string>

#include "burn/MediumStatus.h"

class InspectionClient {
 public:
  virtual ~InspectionClient() = default;

  // Sends the client one "HINT <text>" line. Not named sendHint: the
  // handler's queue wait has a sendHint of its own that takes a String, and
  // one name for both made a call with a literal ambiguous.
  virtual void sendHintLine(const std::string& text) = 0;
  // The connection's next child-log file name (the counter advances).
  virtual std::string nextChildLogName() = 0;
  // The option that rejects media which are not blank.
  virtual bool rejectUnprotected() const = 0;
  // Index of the connection's writer, and of the source drive of a copy.
  virtual int writerNumber() const = 0;
  virtual int readerNumber() const = 0;
  // The connection's medium status record.
  virtual MediumStatus& mediumStatus() = 0;
  // The connection's (virtual) table-of-contents read: the base version or
  // the write-protection variant. Used by isMediumOK.
  virtual void readTOC() = 0;
};
