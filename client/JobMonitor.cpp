#include "client/JobMonitor.h"

#include <string.h>
#include <strings.h>

#include "client/ClientFailure.h"
#include "client/Interrupt.h"

namespace {
// A tool line that tells why a step failed ("genisoimage: Error: ...",
// "Joliet tree sort failed. ...", "cannot open ..."); warnings are not.
bool reportsError(const std::string& text) {
  // Tested before the word search, because a text such as "Warning: cannot ..." would match it
  // too.
  if (strncasecmp(text.c_str(), "warning", 7) == 0) return false;
  for (const char* word : {"error", "failed", "cannot", "can't", "unable"})
    if (strcasestr(text.c_str(), word) != nullptr) return true;
  return false;
}
}  // namespace

JobMonitor::JobMonitor(Client& client, ProgressDisplay& display, Job job, int copies, bool verbose)
    : client_(client),
      display_(display),
      job_(job),
      copies_(copies < 1 ? 1 : copies),
      verbose_(verbose) {}

std::string JobMonitor::copyPrefix() const {
  // copy_ stays 0 until the first reservation, so earlier lines carry no copy number, and neither
  // does a job with a single copy.
  if (copies_ <= 1 || copy_ == 0) return "";
  return "Copy " + std::to_string(copy_) + "/" + std::to_string(copies_) + ": ";
}

std::string JobMonitor::stepLabel() const {
  std::string label = "Working";
  if (step_ == "image") label = "Image";
  // A blanking job can also report "cdrecord started", which parses as the step "write", so the
  // job decides the label here.
  if (step_ == "write")
    label = job_ == Job::kBlank ? "Blanking" : job_ == Job::kCopy ? "Copying" : "Writing";
  if (step_ == "verify") label = "Verifying";
  if (step_ == "blank") label = "Blanking";
  if (step_ == "format") label = "Formatting";
  return copyPrefix() + label;
}

void JobMonitor::handle(const std::string& line) {
  JobEvent e = JobEvent::parse(line);
  using K = JobEvent::Kind;
  switch (e.kind) {
    case K::kRank:
      waiting_ = true;
      display_.status("Waiting for a writer: " + std::to_string(e.a) +
                      (e.a == 1 ? " job" : " jobs") + " ahead");
      break;
    case K::kWriterReserved:
      ++copy_;
      mediumShown_ = false;
      waiting_ = true;
      display_.status(copyPrefix() + "Writer reserved, waiting for a medium");
      break;
    case K::kMediumDetected:
      // Said once per medium: with write protection the server announces
      // it before it reads the table of contents, and again when it is OK.
      waiting_ = false;
      if (!mediumShown_) display_.status(copyPrefix() + "Medium detected");
      mediumShown_ = true;
      break;
    case K::kStep:
      waiting_ = false;
      step_ = e.text;
      if (step_ == "verify") ++verifications_;
      display_.bar(stepLabel(), 0);
      break;
    case K::kStepDone:
      display_.bar(stepLabel(), 100);
      break;
    case K::kPercent:
      display_.bar(stepLabel(), e.percent);
      break;
    case K::kTrack:
      display_.bar(stepLabel(), e.b > 0 ? 100.0 * e.a / e.b : 100,
                   std::to_string(e.a) + " of " + std::to_string(e.b) + " MB");
      break;
    case K::kFixating:
      display_.status(copyPrefix() + "Fixating");
      break;
    case K::kClosed:
      // Fixating is over: its line stays as a record above this one (it
      // would otherwise be drawn again below it).
      display_.finish();
      display_.line(copyPrefix() + "The disc was closed");
      break;
    case K::kCapacity:
      // The third figure is what is left once this session is written (the
      // tool's "Blocks remaining"), which DVD writing reports afterwards.
      display_.line(copyPrefix() + "Medium: " + ProgressDisplay::bytes(e.a * 1024.0) + ", " +
                    ProgressDisplay::bytes(e.c * 1024.0) + " left after this session");
      break;
    case K::kDetail:
      break;
    case K::kMessage:
      display_.line(copyPrefix() + e.text);
      break;
    case K::kInfo:
      display_.notice(e.text);
      // A copy waits for its master before the first reservation: Ctrl-C
      // then cancels the wait.
      if (job_ == Job::kCopy && copy_ == 0 && e.text.find("master CD") != std::string::npos) {
        waiting_ = true;
        display_.status("Waiting for the master CD");
      }
      break;
    case K::kToolLine: {
      if (verbose_) display_.line(e.text);
      size_t blank = e.text.find(' ');
      std::string said = blank == std::string::npos ? "" : e.text.substr(blank + 1);
      if (reportsError(said)) {
        if (said.size() > 400) said = said.substr(0, 397) + "...";
        toolErrors_.push_back(said);
        if (toolErrors_.size() > kToolErrors) toolErrors_.erase(toolErrors_.begin());
      }
      break;
    }
    case K::kOther:
      if (verbose_) display_.line(line);
      break;
  }
}

Reply JobMonitor::run(const std::string& command) {
  Connection& connection = client_.connection();
  if (command.size() > 1023)
    throw new ClientFailure(exitcode::kLocalFile, "command too long: " + command);
  connection.sendLine(command);
  int pendingNoops = 0;
  bool cancelSent = false;
  int pressesSeen = Interrupt::count();
  std::string line;
  for (;;) {
    Connection::Read r = connection.readLine(line, -1, true);
    if (r == Connection::Read::kInterrupted) {
      if (Interrupt::count() == pressesSeen) continue;
      pressesSeen = Interrupt::count();
      if (pendingNoops == 0) {
        // Any line ends the server's wait; "noop" is then run harmlessly.
        connection.sendLine("noop");
        ++pendingNoops;
        cancelSent = true;
        display_.notice(
            waiting_ ? "Cancelling the job ... (Ctrl-C again to leave at once)"
                     : "The job is writing and cannot be stopped now; it is cancelled at its next "
                       "wait. Ctrl-C again leaves it to the server.");
        continue;
      }
      display_.finish();
      throw new ClientFailure(exitcode::kInterrupted,
                              "interrupted; the server goes on with the job on its own");
    }
    Reply reply;
    if (line == "OK" || line.rfind("OK ", 0) == 0 || line == "ERR" || line.rfind("ERR ", 0) == 0) {
      reply.ok = line[0] == 'O';
      size_t blank = line.find(' ');
      reply.text = blank == std::string::npos ? "" : line.substr(blank + 1);
      // Verification sends no line of its own at its end, and its last
      // progress line may say less than 100 %: a job that succeeded has
      // read everything.
      if (reply.ok && step_ == "verify") display_.bar(stepLabel(), 100);
      display_.finish();
      // The reply of our "noop" follows the job's own.
      for (; pendingNoops > 0; --pendingNoops) client_.readReply(nullptr, 30000);
      if (!reply.ok && cancelSent)
        throw new ClientFailure(exitcode::kInterrupted, "cancelled: " + reply.text);
      if (!reply.ok && !toolErrors_.empty()) {
        std::string why;
        for (const std::string& said : toolErrors_) why += (why.empty() ? "" : "; ") + said;
        reply.text += " (" + why + ")";
      }
      return reply;
    }
    handle(line);
  }
}
