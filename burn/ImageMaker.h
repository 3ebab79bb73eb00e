// The ISO 9660 image of a data session: the mkisofs arguments composed from
// the burn options, the medium status and the configuration, and the image
// run, which either measures the image (it is streamed into the writer
// later) or writes it into the writer's image file.
//
// The composition is split into pure functions so every rule can be checked
// without running a tool; ImageMaker gathers their inputs from the
// connection (BurnContext) and the configuration, and runs the tool.
// An ImageMaker lives on the connection's thread for one image step.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "burn/BurnContext.h"
#include "burn/MediumStatus.h"
#include "job/BurnOptions.h"

class Process;

namespace image {

// Sizes of the floppy images El Torito emulates; any other boot image is
// a hard disk (10 MB and more) or needs no emulation.
constexpr long kHardDiskBootSize = 10485760;
bool isFloppyImageSize(long bytes);

// Everything the argument list depends on besides the options and the
// medium status.
struct Inputs {
  std::string mkisofsArgs;  // extra words, separated by blanks or tabs
  // How the spooled names are encoded ("utf-8" or "iso8859-1", by useUTF8);
  // "" passes nothing. Without it genisoimage guesses from the locale and
  // aborts on a Latin-1 name while building the Joliet tree.
  std::string inputCharset;
  bool imageOnTheFly = true;  // streamed: no "-o"
  std::string imageFile;      // the writer's image file
  std::string deviceId;       // the writer's device file (its address when unknown), for "-M"
  std::string organization;
  std::string defaultFilesDir;  // trailing slashes removed; "" when it does not exist
  std::string preparer;         // already decorated
  std::string logName;          // the connection's
  time_t jobStart = 0;
  time_t now = 0;          // for the default volume ID
  long bootImageSize = 0;  // 0 when the boot image cannot be found
  // A file naming the entries to leave out of the image ("-exclude-list"),
  // "" when there are none.
  std::string excludeList;
  // The tree holds a file of 4 GiB or more: on a DVD or BD it is written
  // with "-allow-limited-size" and "-udf" (ISO 9660 records only the size
  // modulo 2^32; UDF holds the true one).
  bool largeFiles = false;
};

// The first regular file of 4 GiB or more below `dir` (links followed, as
// the image tool follows them), as a path relative to `dir`; "" when none.
std::string largeFile(const std::string& dir);

// The argument list after the program name, ending with ".". The volume ID
// is completed (date when empty, ":" to "_" with HFS, cut to 32) and stored
// back into `options`, so the job's later copies use the same ID.
std::vector<std::string> arguments(BurnOptions& options, const MediumStatus& status,
                                   const Inputs& inputs);

// The preparer text before decoration: "REDodorud Pro 2.6.0".
std::string preparerText();

// True when the multi-session query must run before the arguments are
// composed (offsets not read, medium not known blank, a CD-R or CD-RW).
bool needsMultiSessionInfo(const MediumStatus& status, const std::string& medium);

// The entries below the data track `trackDir` that the image must leave
// out, as "./" followed by their path in the track: links reached through
// the links the session holds (linkFile) that the rule of the export
// directory (TrustedLinks) does not trust, session links whose target can
// no longer be reached under that rule, and links to local files
// (LocalLink) that no longer pass its file rule. `exportDirs` are the export
// directories a session link may point into. mkisofs follows every link
// (-follow-links), so this is checked when the image is made, whatever the
// export tree looked like when the links were made.
std::vector<std::string> untrustedEntries(const std::string& trackDir,
                                          const std::vector<std::string>& exportDirs);

// A session of track files (audio or an image) is read by cdrecord or
// growisofs straight from the track paths. A track that linkTrack made a
// link into an export directory is checked again just before that tool
// runs, because whoever may write to the export directory could have put
// another user's link on the way since: the message for the first track
// whose target can no longer be reached under the directory's rule
// (TrustedLinks), "Track <name> does not exist on the server" as linkTrack
// says it; "" when every track may be read.
std::string untrustedTrackMessage(const std::vector<std::string>& trackPaths,
                                  const std::vector<std::string>& exportDirs);
// The export directories a session link may point into: the configured one
// and the built-in default (linkFile falls back to it).
std::vector<std::string> exportDirectories();

// What one line of mkisofs output tells.
struct LineInfo {
  long totalExtents = -1;      // "Total extents scheduled to be written = N"
  long extentsWrittenKB = -1;  // "N extents written": N * 2
  long kbyte = -1;             // a leading number followed by a blank: N * 2
  bool hasPercent = false;     // " 12.34% done, ...": 12.34
  double percent = 0;
};
LineInfo parseLine(const std::string& line);

}  // namespace image

class ImageMaker {
 public:
  static constexpr int kLineTimeoutSeconds = 120;

  // `context` outlives the object.
  explicit ImageMaker(BurnContext& context);

  // The image run: status "creating image", then mkisofs measuring the image
  // ("-print-size", when it is streamed) or writing the writer's image file.
  // Relays MKISOFS lines, HINT "KByte %ld" and "percentDone %f", fills
  // imageExtents / extentsWritten. Exception* "mkisofs timeout" after 120
  // silent seconds (the tool is terminated), "can't make CD-image" on a
  // non-zero exit, "invalid session offset" from the multi-session query.
  void run();

  // Appends the image arguments to `tool` (created for mkisofs or
  // growisofs), gives it the connection's next child log, logs the command
  // line and starts it in the first track's directory. Its error stream is
  // separate when the image is streamed to a CD (standard output then
  // carries the image) or when `separateErrors` asks for it. For growisofs
  // (`toGrowisofs`) there is never an "-o": it takes the image itself.
  void addImageArguments(Process& tool, bool separateErrors = false, bool toGrowisofs = false);

  // Tests: a shorter line timeout.
  void setLineTimeout(int seconds) { lineTimeout_ = seconds; }

  // The configuration's mkisofsPath.
  static std::string mkisofsPath();

 private:
  image::Inputs gatherInputs();
  // Writes the entries of untrustedEntries into a list beside the track;
  // its path, or "" when nothing is to be left out.
  static std::string writeExcludeList(const std::string& trackDir,
                                      const std::vector<std::string>& exportDirs);

  BurnContext& context_;
  int lineTimeout_ = kLineTimeoutSeconds;
};
