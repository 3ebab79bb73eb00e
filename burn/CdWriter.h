// The cdrecord runs that change a CD: writing a session (data, audio or
// image tracks; a data image may be streamed straight from mkisofs),
// blanking a CD-RW with an estimated progress, and writing a copy read from
// a source drive.
//
// The argument lists are pure functions of the burn options, the medium
// status and the configuration values (namespace cdwrite), so each rule is
// checked without a tool. CdWriter runs the tools for one connection
// (BurnContext), relays their lines as CDRECORD and HINT lines, and keeps the
// writer's status entry. Every Process is owned by the run that starts it:
// on any failure its destructor kills and reaps the child.
#pragma once

#include <string>
#include <vector>

#include "burn/BurnContext.h"
#include "burn/MediumStatus.h"
#include "job/BurnOptions.h"

class Cdrecord;

namespace cdwrite {

// Configuration values of the argument lists.
struct Settings {
  std::string cdrecordArgs;         // extra words (write and copy)
  std::string overburnSupportArgs;  // words added when overburning (write)
  bool burnProof = false;
  bool laser = true;   // off: every write is simulated ("-dummy")
  int gracetime = -1;  // -1: the files leave the built-in default, pass none
  int defaultSpeed = 4;
};

// The configuration's current values (gracetime only when the files set it
// to something other than its built-in default).
Settings settingsFromConfig();

// Arguments after "dev=...", before the track part.
std::vector<std::string> writeArguments(const BurnOptions& options, const Settings& settings);
// Arguments after "dev=...": "blank=<mode>", grace time, speed, "-v".
std::vector<std::string> blankArguments(const std::string& mode, const BurnOptions& options,
                                        const Settings& settings);
// Arguments after "dev=...", ending "-isosize" and the source's device file.
std::vector<std::string> copyArguments(const BurnOptions& options, const Settings& settings,
                                       const std::string& sourceDevice);

// The track part of a session write.
struct TrackInputs {
  bool dataSession = true;  // the first track is a directory
  bool streamed = true;     // imageOnTheFly: the image comes on standard input
  long imageExtents = 0;    // blocks, measured by the image run
  std::string imageFile;    // the writer's image file (not streamed)
  std::vector<std::string> trackPaths;
  bool dao = false;
};
std::vector<std::string> trackArguments(const TrackInputs& inputs);

// HINT text of a capacity line: "capacity <total> <current> <free>" in KB,
// the free room less the lead-in and lead-out of the new session.
std::string capacityHint(const MediumStatus& status);
// Status percent of a track progress line (100 when the total is 0).
int progressPercent(long writtenMB, long totalMB);
// The message of a cdrecord run that ended with `result` (Process::getResult)
// other than 0: the parser's error text (a failed SCSI command's explanation,
// "may not fit", "perhaps a DVD+RW") when it has one; else "cdrecord was
// killed by signal N"; else the tool's own message (`toolMessage`, as
// CdrecordParser::toolMessage); else "unknown cdrecord error".
std::string failureText(int result, const std::string& errorText, const std::string& toolMessage);
// Seconds a blank is expected to take, 20 percent added.
long blankExpectedSeconds(const std::string& mode, long blocksTotal, int speed);
// Estimated percent after `elapsed` seconds, below 100.
double blankPercent(long elapsedSeconds, long expectedSeconds);

}  // namespace cdwrite

class CdWriter {
 public:
  // `context` outlives the object.
  explicit CdWriter(BurnContext& context);

  // The session write the burn job calls: write(), once more closed on
  // "restartWithoutMulti" (the close-CD option stays on afterwards), and
  // "perhaps a DVD+RW" reported as "Invalid medium!" (a DVD in the writer
  // stops the write before it begins).
  void writeCD();
  // One session write (streamed when the first track is a directory and
  // imageOnTheFly is on). HINT "capacity ...", "Track 01: %d of %d",
  // "fixating", "CD was closed". Exception* with cdwrite::failureText.
  void write();
  // Blanks the CD-RW: `mode` "all", "fast" or "session". HINT percentDone,
  // estimated while the tool is silent, 100 at the end; isBlank becomes 1.
  void blank(const std::string& mode);
  // Writes the ISO image of the data track in the connection's source drive;
  // "Invalid medium!" when the writer holds a DVD.
  void copy();

 private:
  void handleLine(Cdrecord& tool, const std::string& line);
  void finish(Cdrecord& tool);
  void streamImage(Cdrecord& tool);
  void startStatus(int state);
  // "may not fit" with what the project needs and the medium has free.
  std::string mayNotFitText();

  BurnContext& context_;
};
