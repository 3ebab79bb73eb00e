// What the image and writing runs need of the connection they work for.
//
// The connection handler (Server) implements it; the runs are classes of
// their own (ImageMaker, CdWriter) so they can be tested with a small fake.
// Everything here is used on the connection's own thread only.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "burn/InspectionClient.h"
#include "burn/MediumStatus.h"
#include "burn/ToolLauncher.h"
#include "job/BurnOptions.h"

class BurnContext : public InspectionClient {
 public:
  // The burn options the client set.
  virtual BurnOptions& burnOptions() = 0;
  // Intermediate lines to the client: "HINT text", "CDRECORD line", "MKISOFS
  // line". The connection drops CDRECORD/MKISOFS lines the client did not ask
  // for, and everything once it is detached.
  virtual void sendToClient(const char* kind, const std::string& text) = 0;
  // The path of the open session's first track ("" when there is none): a
  // directory for a data session, else a track file.
  virtual std::string firstTrack() = 0;
  // Every track path of the session, in order.
  virtual std::vector<std::string> trackPaths() = 0;
  // The connection's log name (the login name, "unknown" before).
  virtual const std::string& logName() const = 0;
  // The preparer text put into the image header; the write-protection layer
  // prefixes its key.
  virtual std::string decoratePreparer(const std::string& text) = 0;
  virtual time_t jobStartTime() const = 0;
  virtual void setBurnStartTime(time_t when) = 0;
  // The multi-session query of the medium inspection (HINT msinfo line).
  virtual void readMultiSessionInfo() = 0;
  // True while the job reads its tracks from its LinkTree: firstTrack and
  // trackPaths then name paths in that tree, which need no further check.
  virtual bool tracksPinned() const { return false; }
  // The descriptors every tool of the job keeps (Process::keepDescriptors):
  // the tree's links to /proc/self/fd/N lead to them.
  virtual std::vector<int> keptDescriptors() const { return {}; }
  // Where the runs get their tools (tests put in their own).
  virtual ToolLauncher& launcher() { return ToolLauncher::standard(); }

 protected:
  ~BurnContext() override = default;
};
