// The runs that change a DVD or a BD: writing one copy with growisofs (a
// data session, appended with "-M" or started fresh with "-Z", or a
// prepared image), formatting a DVD+RW or a BD-RE with dvd+rw-format, and
// blanking a DVD-RW or DVD+RW with growisofs, a BD-RE with a quick
// re-format.
//
// BD media have defect management: formatted with spare areas, the drive
// replaces bad blocks while it writes, and writes at about half speed as it
// checks every block. The setting BDDefectManagement chooses it; off (the
// default), a BD-R gets "-use-the-force-luke=spare:none" and a BD-RE is
// formatted with "-ssa=none".
//
// The argument lists are pure functions (namespace dvdwrite); DvdWriter
// runs the tools for one connection (BurnContext), relays their lines as
// MKISOFS and HINT lines, keeps the writer's status entry and the medium
// record's block counts, and classifies the end. Every Process is owned by
// the run that starts it: on any failure its destructor kills the child.
#pragma once

#include <string>
#include <vector>

#include "burn/BurnContext.h"
#include "job/BurnOptions.h"

class Process;

namespace dvdwrite {

// A single-layer DVD in 2048-byte blocks: the capacity the runs assume.
constexpr long kDiscBlocks = 2295104;

struct WriteInputs {
  std::string device;      // the writer's device file
  std::string firstTrack;  // a directory (data session) or an image file
  bool directory = true;
  bool videoTS = false;  // the directory holds VIDEO_TS
  bool startFresh = false;
  bool laser = true;              // the configuration's `laser`
  bool defectManagement = false;  // BD media: BDDefectManagement
};

// The blocks the runs assume for a medium type: kDiscBlocks for a DVD, the
// single-layer capacity for a BD.
long discBlocks(const std::string& medium);

// growisofs's arguments before the image options: "-M"/"-Z", the device
// (device=image for an image), force, DVD-Video, dry run, speed.
std::vector<std::string> writeArguments(const BurnOptions& options, const WriteInputs& inputs);
// growisofs's arguments for a blank: "all" overwrites the disc with zeros,
// any other mode writes the empty file system of `emptyDirectory`.
std::vector<std::string> blankArguments(const std::string& mode, const std::string& device,
                                        const std::string& emptyDirectory, bool laserOff);
// dvd+rw-format's arguments: "-force" for the quick re-format that blanks a
// BD-RE, "-ssa=none" on a BD without defect management, then the device.
std::vector<std::string> formatArguments(const std::string& medium, const std::string& device,
                                         bool reformat, bool defectManagement);

// True for a result of growisofs that means the copy was not written: 1
// (its own failure), 128 to 255 (it gave up before writing, or could not
// be executed), and a signal (results from 1000). Other results are
// warnings after the write and only logged.
bool failedResult(int result);

// What the user is told of a tool run that failed with `result`
// (Process::getResult): "<tool> was killed by signal N" for a signal, else
// "<tool> failed", with the exit status and the tool's last own message
// when it left one: "growisofs failed (exit status 1): :-( write failed".
std::string failureText(const std::string& tool, int result, const std::string& lastMessage);

// The message line of a tool's output worth naming when it fails: its own
// complaints (":-(" and ":-[" lines) win over other lines; progress lines
// never count. Fed every line; `last` is what to show.
struct LastMessage {
  void feed(const std::string& line);
  std::string last;
  bool complaint = false;  // `last` is one of the tool's own complaints
};

// True for the media that can be written only once (DVD+R, DVD-R, BD-R):
// a failed write leaves its part on such a disc, so neither a format nor
// a fresh start can be tried on it.
bool writeOnce(const std::string& medium);

}  // namespace dvdwrite

class DvdWriter {
 public:
  static constexpr int kLineTimeoutSeconds = 120;

  // `context` outlives the object.
  explicit DvdWriter(BurnContext& context);

  // One DVD copy: formats first when asked, then up to three growisofs
  // attempts (retried when the device could not be opened; a failure on a
  // blank medium is tried again with "-Z", after a format when blank-TOC
  // is set). A write-once medium is never formatted and is started again
  // only while it still reads as blank: a failure that wrote part of it
  // fails the copy with the medium named. Exception* with the last
  // attempt's failure.
  void writeDVD();
  // One growisofs run. HINT "growisofs started", percentDone, KByte,
  // capacity. Exception* "unable to open <device>", the tool's error line,
  // "growisofs timeout" (silent for the line timeout; terminated),
  // "growisofs failed ..." or "growisofs was killed by signal N"
  // (failureText).
  void growisofs(bool startFresh);
  // dvd+rw-format on the writer. HINT "dvd-format started", percentDone.
  // Exception* "run_DVDplusRW_format timeout", and "dvd+rw-format was
  // killed by signal N" (a tool that died leaves the disc half-formatted).
  // A non-zero exit is logged and kept: it refuses a DVD+R or a formatted
  // disc, which is no error, but a later failure of the copy names it.
  // `reformat`: "-force", the quick re-format of a formatted BD-RE.
  void format(bool reformat = false);
  // Blanks a DVD-RW or DVD+RW ("all" with zeros, else an empty file
  // system). Exception* "growisofs timeout", "growisofs failed". A BD-RE is
  // re-formatted quickly whatever the mode; its failures are format()'s,
  // and a non-zero exit fails it ("dvd+rw-format failed ...").
  void blank(const std::string& mode);

  // True when growisofs reloaded the tray during the last run.
  bool reloadedTray() const { return reloadedTray_; }
  // Tests: a shorter line timeout.
  void setLineTimeout(int seconds) { lineTimeout_ = seconds; }

  static std::string growisofsPath();
  static std::string formatPath();

 private:
  std::string device();
  void startStatus(int state);
  // Reads every line of `tool` with the line timeout; `perLine` handles one.
  template <typename PerLine>
  void readLines(Process& tool, const char* timeoutMessage, PerLine perLine);
  void finish(Process& tool, const std::string& lastMessage);

  BurnContext& context_;
  int lineTimeout_ = kLineTimeoutSeconds;
  bool reloadedTray_ = false;
  std::string formatFailure_;  // the last format run's failureText, "" when it ended well
};
