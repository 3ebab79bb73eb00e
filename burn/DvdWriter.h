// The runs that change a DVD: writing one copy with growisofs (a data
// session, appended with "-M" or started fresh with "-Z", or a prepared
// image), formatting a DVD+RW with dvd+rw-format, and blanking a DVD-RW or
// DVD+RW with growisofs.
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
  bool laser = true;  // the configuration's `laser`
};

// growisofs's arguments before the image options: "-M"/"-Z", the device
// (device=image for an image), force, DVD-Video, dry run, speed.
std::vector<std::string> writeArguments(const BurnOptions& options, const WriteInputs& inputs);
// growisofs's arguments for a blank: "all" overwrites the disc with zeros,
// any other mode writes the empty file system of `emptyDirectory`.
std::vector<std::string> blankArguments(const std::string& mode, const std::string& device,
                                        const std::string& emptyDirectory, bool laserOff);

// True for a result of growisofs that means the copy was not written: 1
// (its own failure), 128 to 255 (it gave up before writing, or could not
// be executed), and a signal (results from 1000). Other results are
// warnings after the write and only logged.
bool failedResult(int result);

}  // namespace dvdwrite

class DvdWriter {
 public:
  static constexpr int kLineTimeoutSeconds = 120;

  // `context` outlives the object.
  explicit DvdWriter(BurnContext& context);

  // One DVD copy: formats first when asked, then up to three growisofs
  // attempts (retried when the device could not be opened; a failure on a
  // blank medium is tried again with "-Z", after a format when blank-TOC
  // is set). Exception* with the last attempt's failure.
  void writeDVD();
  // One growisofs run. HINT "growisofs started", percentDone, KByte,
  // capacity. Exception* "unable to open <device>", the tool's error line,
  // "growisofs timeout" (silent for the line timeout; terminated),
  // "growisofs failed".
  void growisofs(bool startFresh);
  // dvd+rw-format on the writer. HINT "dvd-format started", percentDone.
  // Exception* "run_DVDplusRW_format timeout"; its exit result is only
  // logged.
  void format();
  // Blanks a DVD-RW or DVD+RW ("all" with zeros, else an empty file
  // system). Exception* "growisofs timeout", "growisofs failed".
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
  void finish(Process& tool);

  BurnContext& context_;
  int lineTimeout_ = kLineTimeoutSeconds;
  bool reloadedTray_ = false;
};
