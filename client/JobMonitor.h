// Follows one job (burnSession, blank, burnCopy) from its command to its
// final reply, turning the server's lines into the display: queue rank,
// the request to insert a medium, bars for image, writing and verifying,
// and the copy count.
//
// Ctrl-C: the server cancels a wait (for a writer or a medium) when the
// client sends any line, and then runs that line as the next command. So
// the first Ctrl-C sends "noop"; the job then ends with ERR ("waiting for
// writer cancelled", "reservation cancelled") and the noop's own OK follows.
// A running write cannot be stopped that way (the line waits until the job
// is over); a second Ctrl-C leaves the job to the server and exits.
//
// The server's ERR names the step that failed ("can't make CD-image"), not
// the reason; the tool said that in its own lines (passed on as CDRECORD,
// MKISOFS, QVNverify). So the last tool lines that report an error are kept
// and added to a failed reply's text, and the user sees why in one message.
#pragma once

#include <string>
#include <vector>

#include "client/Client.h"
#include "client/JobEvent.h"
#include "client/ProgressDisplay.h"

class JobMonitor {
 public:
  enum class Job { kBurn, kBlank, kCopy };
  JobMonitor(Client& client, ProgressDisplay& display, Job job, int copies, bool verbose);

  // Sends the command and follows it. Returns the final reply; a cancel by
  // Ctrl-C throws ClientFailure (interrupted).
  Reply run(const std::string& command);

  // For tests and for the display: handles one intermediate line.
  void handle(const std::string& line);
  // The tool's error lines seen so far (at most kToolErrors, the last ones).
  const std::vector<std::string>& toolErrors() const { return toolErrors_; }
  static constexpr size_t kToolErrors = 2;
  // Verifications the server began (one per verified copy).
  int verifications() const { return verifications_; }

 private:
  std::string stepLabel() const;
  std::string copyPrefix() const;

  Client& client_;
  ProgressDisplay& display_;
  Job job_;
  int copies_;
  bool verbose_;
  int copy_ = 0;      // copies begun (each begins with its reservation)
  std::string step_;  // current step name
  int verifications_ = 0;
  bool waiting_ = false;      // in a wait that a line cancels
  bool mediumShown_ = false;  // "Medium detected" said for this copy's medium
  std::vector<std::string> toolErrors_;
};
