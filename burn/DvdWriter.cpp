/*
 * Turns the options of one copy, format or blank into a command line for growisofs or
 * dvd+rw-format, runs the tool and translates its output into client hints, status percentages and
 * block counts. The runs share one sequence: reset the status entry, build and start the process,
 * read its lines until the output ends, then judge the result. writeDVD sits above them as the
 * retry loop and decides from the exception text and a new reading of the medium whether another
 * attempt makes sense. Between runs, state travels in the context's medium record and in
 * formatFailure_, so each run resets what it reports.
 */
#include "burn/DvdWriter.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "burn/GrowisofsParser.h"
#include "burn/ImageMaker.h"
#include "burn/ProjectSize.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/MediumCapacity.h"
#include "job/WriterStatus.h"
#include "os/Process.h"

namespace dvdwrite {

std::vector<std::string> writeArguments(const BurnOptions& options, const WriteInputs& in) {
  std::vector<std::string> args;
  // A data session grows what is on the disc unless the client wants a
  // fresh start (blank TOC, format) or the disc turned out to be blank.
  bool append = !options.blankTOC && !options.format && in.directory && !in.startFresh;
  args.push_back(append ? "-M" : "-Z");
  // An image never meets "-M": without a directory `append` is false, so the joined form is paired
  // with "-Z", as in "-Z /dev/sr1=/spool/s/track1.iso".
  args.push_back(in.directory ? in.device : in.device + "=" + in.firstTrack);
  if (options.blankTOC) args.push_back("-use-the-force-luke");
  // All three conditions are needed. A job marked DVD-Video whose directory has no VIDEO_TS is
  // written as an ordinary data session instead of being refused.
  if (options.DVDVideo && in.directory && in.videoTS) args.push_back("-dvd-video");
  // Either side can force a dry run. The job cannot switch the laser back on when the
  // configuration has it off.
  if (options.laserOff || !in.laser) args.push_back("-dry-run");
  if (options.speed > 0) args.push_back("-speed=" + std::to_string(options.speed));
  // growisofs formats a blank BD-R with spare areas unless told not to.
  if (capacity::isBD(options.medium) && !in.defectManagement)
    args.push_back("-use-the-force-luke=spare:none");
  return args;
}

// A type that isBD does not recognise, an empty one included, gets the DVD figure: "BD-R" gives
// 12219392 blocks, "DVD+RW" 2295104.
long discBlocks(const std::string& medium) {
  return capacity::isBD(medium) ? static_cast<long>(capacity::kBDBlocks) : kDiscBlocks;
}

std::vector<std::string> formatArguments(const std::string& medium, const std::string& device,
                                         bool reformat, bool defectManagement) {
  std::vector<std::string> args;
  if (reformat) args.push_back("-force");
  if (capacity::isBD(medium) && !defectManagement) args.push_back("-ssa=none");
  args.push_back(device);
  return args;
}

// `emptyDirectory` is ignored for "all", where /dev/zero takes the place of an image; that is why
// blank() may pass an empty string then.
std::vector<std::string> blankArguments(const std::string& mode, const std::string& device,
                                        const std::string& emptyDirectory, bool laserOff) {
  std::vector<std::string> args{"-Z"};
  if (mode == "all") {
    args.push_back(device + "=/dev/zero");
  } else {
    args.push_back(device);
    args.push_back(emptyDirectory);
  }
  args.push_back("-use-the-force-luke");
  if (laserOff) args.push_back("-dry-run");
  return args;
}

// The second test also catches signals, since they are reported above every exit status: 1009 for
// signal 9. A result such as 5 or 127 does not count as a failure.
bool failedResult(int result) { return result == 1 || result >= 128; }

// A signal leaves the tool's last message out: 1009 gives "growisofs was killed by signal 9" even
// when a complaint was read before.
std::string failureText(const std::string& tool, int result, const std::string& lastMessage) {
  if (result > Process::kSignalBase)
    return tool + " was killed by signal " + std::to_string(result - Process::kSignalBase);
  std::string text = tool + " failed (exit status " + std::to_string(result) + ")";
  if (!lastMessage.empty()) text += ": " + lastMessage;
  return text;
}

void LastMessage::feed(const std::string& line) {
  std::string text = line;
  // A redrawn progress line ("* formatting 12.3%\b\b...") keeps its last
  // drawing; blanks and carriage returns at the ends go.
  size_t back = text.find_last_of('\b');
  // Of "* formatting 12.5%\b\b\b\b\b50.0%" only "50.0%" is left here, which parseFormatLine below
  // still takes for progress.
  if (back != std::string::npos) text.erase(0, back + 1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.pop_back();
  size_t begin = text.find_first_not_of(' ');
  // A line of blanks returns before anything is stored, so it cannot wipe out a message kept
  // earlier.
  if (begin == std::string::npos) return;
  text.erase(0, begin);
  bool own = text.rfind(":-(", 0) == 0 || text.rfind(":-[", 0) == 0;
  // Once a complaint is held, only another complaint replaces it. After ":-[ WRITE..." and then
  // ":-( write failed", a closing "flushing cache" line is dropped and the second complaint stays.
  if (complaint && !own) return;
  double number;
  long long done, total;
  // growisofs "  123/456 (..." and image tool "12.34% done" progress,
  // dvd+rw-format's "* formatting 12.3%".
  if (sscanf(text.c_str(), "%lld/%lld", &done, &total) == 2) return;
  if (sscanf(text.c_str(), "%lf%% done", &number) == 1) return;
  if (GrowisofsParser::parseFormatLine(text, number)) return;
  last = text;
  complaint = own;
}

// The names are compared exactly. Any other text, an empty one included, counts as rewritable and
// so lets writeDVD format the disc.
bool writeOnce(const std::string& medium) {
  return medium == "DVD+R" || medium == "DVD-R" || medium == "BD-R";
}

}  // namespace dvdwrite

namespace {

// Null for a number outside the status table, such as the -1 of a connection without a writer.
// Callers test the pointer and go on without a status entry.
WriterStatus* statusEntry(int writer) {
  return writer >= 0 && writer < kWriterStatusEntries ? &writerStatus[writer] : nullptr;
}

// stat follows symbolic links, so a link to a directory counts as one. A path that is missing or
// cannot be examined gives false and is then handled as an image file.
bool isDirectory(const std::string& path) {
  struct stat info;
  return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// "%f" prints six decimals, so 100 becomes "percentDone 100.000000".
std::string percentHint(double percent) {
  char text[64];
  snprintf(text, sizeof text, "%s %f", "percentDone", percent);
  return text;
}

bool laserOn() { return Config::get().plain().laser; }

bool defectManagement() { return Config::get().active(setting::BDDefectManagement); }

// The empty directory whose file system a blank writes: made fresh for the
// run (a fixed name in /tmp could be anyone's) and removed afterwards.
class EmptyDirectory {
 public:
  EmptyDirectory() {
    // mkdtemp writes the generated name over the X's, so the pattern has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/REDodorud-blank-XXXXXX";
    if (!mkdtemp(pattern)) throw new Exception("DvdWriter: cannot create an empty directory");
    path_ = pattern;
  }
  // rmdir removes only an empty directory; if something was put into it, the directory stays and
  // no error is raised.
  ~EmptyDirectory() { rmdir(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

DvdWriter::DvdWriter(BurnContext& context) : context_(context) {}

std::string DvdWriter::growisofsPath() { return Config::get().toolPath("growisofs").str(); }

// The configuration knows dvd+rw-format under the name DVDplusRW_format.
std::string DvdWriter::formatPath() { return Config::get().toolPath("DVDplusRW_format").str(); }

// Unlike statusEntry, a number outside the configured writers is an error here, because no tool
// can be started without a device.
std::string DvdWriter::device() {
  std::vector<Writer> writers = Config::get().writers();
  int writer = context_.writerNumber();
  if (writer < 0 || writer >= static_cast<int>(writers.size()))
    throw new Exception("DvdWriter: no writer %d", writer);
  return writers[writer].rawDevice;
}

// Called at the start of growisofs, format and blank, so a retry sets the percentage back to 0 and
// moves the burn start time: that time belongs to the latest run, not to the whole job.
void DvdWriter::startStatus(int state) {
  if (WriterStatus* entry = statusEntry(context_.writerNumber())) {
    entry->fifo = 100;
    entry->percent = 0;
    entry->state = state;
  }
  context_.setBurnStartTime(time(nullptr));
}

// Returns when the output ends. The timeout applies to one line, so a long run is fine as long as
// the tool keeps printing. Whatever readLine throws is reported under `timeoutMessage`.
template <typename PerLine>
void DvdWriter::readLines(Process& tool, const char* timeoutMessage, PerLine perLine) {
  for (;;) {
    const String* line = nullptr;
    try {
      line = tool.readLine(lineTimeout_);
    } catch (Exception* e) {
      // Exceptions are thrown as pointers; the owner frees this one when the plain exception
      // replaces it.
      std::unique_ptr<Exception> owned(e);
      tool.terminate();
      throw plainException(timeoutMessage);
    }
    if (!line) return;
    const std::string text = line->str();
    // The raw line goes out before it is interpreted, so the client also sees a line on which
    // perLine throws.
    context_.sendToClient("MKISOFS", text);
    perLine(text);
  }
}

// A result that is neither 0 nor a failure, such as 5, is logged and the run counts as done.
void DvdWriter::finish(Process& tool, const std::string& lastMessage) {
  int result = tool.getResult();
  if (result == 0) return;
  theLog.printf(1, "result of growisofs = %d", result);
  if (dvdwrite::failedResult(result))
    throw plainException(dvdwrite::failureText("growisofs", result, lastMessage).c_str());
}

void DvdWriter::writeDVD() {
  BurnOptions& options = context_.burnOptions();
  // A prepared image that linkTrack linked from the export directory is
  // checked again before growisofs reads it; no attempt is made when it can
  // no longer be reached under the directory's rule.
  const std::string first = context_.firstTrack();
  if (!isDirectory(first) && !context_.tracksPinned()) {
    std::string refused = image::untrustedTrackMessage({first}, image::exportDirectories());
    if (!refused.empty()) throw plainException(refused.c_str());
  }
  bool startFresh = false;
  const bool writeOnce = dvdwrite::writeOnce(options.medium);
  // Cleared so that a format failure from an earlier copy with the same object is not named beside
  // a failure of this one.
  formatFailure_.clear();
  if (options.format && !writeOnce) {
    format();
  } else if (options.medium == "BD-RE") {
    // A BD-RE is written only once formatted: a blank one is formatted
    // first, as the client would with --format on a DVD+RW.
    try {
      context_.readTOC();
    } catch (Exception* ignored) {
      delete ignored;
    }
    // Only the value 1 leads to a format. A failed read above is no error by itself; the decision
    // rests on what the record holds afterwards.
    if (context_.mediumStatus().isBlank == 1) format();
  }
  // A data session on a blank DVD+RW without blank-TOC shows the whole path: attempt 1 runs with
  // "-M" and fails, the medium reads as blank, and attempt 2 runs with "-Z". If that fails too,
  // the disc is formatted and attempt 3 is the last.
  for (int attempt = 1;; ++attempt) {
    try {
      growisofs(startFresh);
      return;
    } catch (Exception* e) {
      std::unique_ptr<Exception> owned(e);
      std::string message = e->getMessage().str();
      theLog.printf(3, "DVDplusRW::writeDVD attempt %d: %s", attempt, message.c_str());
      // A format that failed before is named beside the copy's failure.
      if (!formatFailure_.empty()) message += " (before it: " + formatFailure_ + ")";
      // Tested before the retry rules, so a third failure ends the copy whatever its cause.
      if (attempt >= 3) throw plainException(message.c_str());
      // An open failure is repeated with the same arguments, without a format and without a look
      // at the medium.
      if (message.rfind("unable to open", 0) == 0) continue;
      // With blank-TOC set the first failure already leads to a format; otherwise this needs an
      // attempt that was started fresh.
      if (!writeOnce && (options.blankTOC || startFresh)) {
        try {
          // A format that merely exits with an error does not throw: it leaves its text in
          // formatFailure_ and the next attempt is made. A killed or silent tool throws and ends
          // the copy with both texts.
          format();
        } catch (Exception* failed) {
          std::unique_ptr<Exception> formatFailed(failed);
          throw plainException((failed->getMessage().str() + ", after " + message).c_str());
        }
        continue;
      }
      // A failed append on a blank disc (growisofs advises "-Z") is
      // written as a new disc; so is a write-once disc that the failure
      // left blank. Anything written on a write-once disc stays there.
      try {
        // The record may still describe the disc as it was before the failed write, so it is read
        // again before isBlank decides.
        context_.readTOC();
      } catch (Exception* ignored) {
        delete ignored;
      }
      if (context_.mediumStatus().isBlank != 1) {
        if (writeOnce)
          message += "; the " + options.medium + " can be written only once: not tried again";
        throw plainException(message.c_str());
      }
      startFresh = true;
    }
  }
}

void DvdWriter::growisofs(bool startFresh) {
  startStatus(WriterStatus::kWriting);
  MediumStatus& status = context_.mediumStatus();
  // Both counts begin at the full capacity. A session offsets line in the output later lowers
  // blocksCurrent to what was free before this session.
  status.blocksTotal = status.blocksCurrent = dvdwrite::discBlocks(context_.burnOptions().medium);
  reloadedTray_ = false;
  const std::string first = context_.firstTrack();
  context_.sendHintLine("growisofs started");
  LOG_PRINT(3, STR + "DVDplusRW::growisofs " + first);

  BurnOptions& options = context_.burnOptions();
  dvdwrite::WriteInputs in;
  in.device = device();
  in.firstTrack = first;
  in.directory = isDirectory(first);
  in.videoTS = in.directory && isDirectory(first + "/VIDEO_TS");
  in.startFresh = startFresh;
  in.laser = laserOn();
  in.defectManagement = defectManagement();
  Process tool{String(context_.launcher().program(growisofsPath()))};
  for (const std::string& arg : dvdwrite::writeArguments(options, in)) tool.addArgText(String(arg));
  tool.keepDescriptors(context_.keptDescriptors());
  // There is no start call in this branch, so addImageArguments has to launch the tool as well; it
  // comes last because the image options follow growisofs's own.
  if (in.directory) {
    // growisofs runs the image tool itself and takes its options.
    ImageMaker(context_).addImageArguments(tool, false, true);
  } else {
    context_.launcher().starting(tool);
    tool.setLog(context_.nextChildLogName());
    tool.start(nullptr, false);
  }

  WriterStatus* entry = statusEntry(context_.writerNumber());
  GrowisofsParser parser;
  dvdwrite::LastMessage said;
  long freeBlocks = -1, neededBlocks = -1;  // growisofs found the medium too full
  // The exceptions thrown in this handler arise outside the try block of readLines, so they keep
  // their own text instead of becoming a timeout.
  readLines(tool, "growisofs timeout", [&](const std::string& line) {
    said.feed(line);
    GrowisofsParser::Line info = parser.parse(line);
    switch (info.kind) {
      case GrowisofsParser::Line::kOpenFailed:
        // writeDVD recognises this failure by its first words, "unable to open"; a changed wording
        // would end the plain retry.
        throw new Exception(STR + "unable to open " + in.device);
      case GrowisofsParser::Line::kFatal:
        throw plainException(line.c_str());
      case GrowisofsParser::Line::kReloadingTray:
        reloadedTray_ = true;
        break;
      case GrowisofsParser::Line::kSessionOffsets:
        // `next` counts 2048-byte blocks, 512 to a megabyte. With next = 51200 the log says 100 MB
        // in use, and 2295104 - 51200 = 2243904 blocks remain for this session.
        status.blocksCurrent = status.blocksTotal - static_cast<long>(info.next);
        theLog.printf(2, "%lld MB already in use", info.next / 512);
        break;
      case GrowisofsParser::Line::kWriteProgress:
        context_.sendHintLine(percentHint(info.percent));
        if (entry) entry->percent = static_cast<int>(info.percent);
        status.blocksRemaining = status.blocksTotal - static_cast<long>(info.total / 2048);
        break;
      case GrowisofsParser::Line::kExtentsWritten:
        context_.sendHintLine("percentDone 100");
        // The count comes in 2 KB blocks and is stored in KB: 51200 blocks become 102400, logged
        // as 100 MB. blocksRemaining below stays in blocks.
        status.extentsWritten = static_cast<long>(2 * info.number);
        status.blocksRemaining = status.blocksTotal - static_cast<long>(info.number);
        theLog.printf(2, "mkisofs extentsWritten = %ld MB", status.extentsWritten / 1024);
        break;
      case GrowisofsParser::Line::kKByte:
        context_.sendHintLine("KByte " + std::to_string(2 * info.number));
        break;
      case GrowisofsParser::Line::kImagePercent:
        context_.sendHintLine(percentHint(info.percent));
        if (entry) entry->percent = static_cast<int>(info.percent);
        break;
      // The example line sets 100 free and 3106 needed. A line that does not match leaves the -1
      // marks, and both numbers must be found before the check after the run uses them.
      case GrowisofsParser::Line::kOther:
        // ":-( /dev/sr1: 100 blocks are free, 3106 to be written!"
        sscanf(line.c_str(), ":-( %*[^:]: %ld blocks are free, %ld to be written!", &freeBlocks,
               &neededBlocks);
        break;
    }
  });

  // The hint is in KB, so an empty DVD shows 2 * 2295104 = 4590208. It goes out before the result
  // is judged, hence also for a run that exits with an error.
  char capacity[96];
  snprintf(capacity, sizeof capacity, "capacity %ld %ld %ld", 2 * status.blocksTotal,
           2 * status.blocksCurrent, 2 * status.blocksRemaining);
  context_.sendHintLine(capacity);
  theLog.printf4("blocks0 = %ld, blocks1 = %ld, blocks2 = %ld", status.blocksTotal,
                 status.blocksCurrent, status.blocksRemaining);
  // Once the tool has said the medium is too full, each non-zero result fails the run, even one
  // that finish() would accept as a warning.
  if (neededBlocks >= 0 && freeBlocks >= 0) {
    if (tool.getResult() == 0) return;
    throw new Exception(
        String(ProjectSize::mayNotFit(neededBlocks * capacity::kDataBlock,
                                      freeBlocks * capacity::kDataBlock, context_.writerNumber())));
  }
  finish(tool, said.last);
}

void DvdWriter::format(bool reformat) {
  startStatus(reformat ? WriterStatus::kBlanking : WriterStatus::kWriting);
  context_.sendHintLine("dvd-format started");
  theLog.print(3, "Server::run_DVDplusRW_format");
  Process tool{String(context_.launcher().program(formatPath()))};
  for (const std::string& arg : dvdwrite::formatArguments(context_.burnOptions().medium, device(),
                                                          reformat, defectManagement()))
    tool.addArgText(String(arg));
  context_.launcher().starting(tool);
  tool.setLog(context_.nextChildLogName());
  tool.start(nullptr, false);
  WriterStatus* entry = statusEntry(context_.writerNumber());
  dvdwrite::LastMessage said;
  readLines(tool, "run_DVDplusRW_format timeout", [&](const std::string& line) {
    said.feed(line);
    double percent = 0;
    if (!GrowisofsParser::parseFormatLine(line, percent)) return;
    context_.sendHintLine(percentHint(percent));
    if (entry) entry->percent = static_cast<int>(percent);
  });
  int result = tool.getResult();
  // Cleared for a good run too, so the field describes the latest format only.
  formatFailure_.clear();
  if (result == 0) return;
  theLog.printf(1, "result of dvd+rw-format = %d", result);
  formatFailure_ = dvdwrite::failureText("dvd+rw-format", result, said.last);
  // Other failures return normally with the text kept: writeDVD adds it to a later failure, and
  // blank() turns it into one.
  if (result > Process::kSignalBase) throw plainException(formatFailure_.c_str());
}

void DvdWriter::blank(const std::string& mode) {
  MediumStatus& status = context_.mediumStatus();
  if (context_.burnOptions().medium == "BD-RE") {
    // Blanking a BD-RE is a quick re-format: the file system is gone, the
    // format (and its spare areas) stays.
    status.blocksTotal = status.blocksCurrent = dvdwrite::discBlocks("BD-RE");
    LOG_PRINT(3, STR + "DVDplusRW::run_cdrecordBlank " + mode + " (BD-RE: re-format)");
    format(true);
    if (!formatFailure_.empty()) throw plainException(formatFailure_.c_str());
    return;
  }
  startStatus(WriterStatus::kBlanking);
  status.blocksTotal = status.blocksCurrent = dvdwrite::kDiscBlocks;
  context_.sendHintLine("growisofs started");
  LOG_PRINT(3, STR + "DVDplusRW::run_cdrecordBlank " + mode);

  // Declared before `tool` and therefore destroyed after it: the process object is gone before the
  // directory it reads from is removed.
  std::unique_ptr<EmptyDirectory> empty;
  if (mode != "all") empty = std::make_unique<EmptyDirectory>();
  Process tool{String(context_.launcher().program(growisofsPath()))};
  bool laserOff = context_.burnOptions().laserOff || !laserOn();
  for (const std::string& arg :
       dvdwrite::blankArguments(mode, device(), empty ? empty->path() : "", laserOff))
    tool.addArgText(String(arg));
  context_.launcher().starting(tool);
  tool.setLog(context_.nextChildLogName());
  tool.start(nullptr, false);

  WriterStatus* entry = statusEntry(context_.writerNumber());
  GrowisofsParser parser;
  dvdwrite::LastMessage said;
  readLines(tool, "growisofs timeout", [&](const std::string& line) {
    said.feed(line);
    GrowisofsParser::Line info = parser.parse(line);
    // Only progress is acted on here. Complaints are collected by `said` and reach the user
    // through finish() if the result is a failure.
    if (info.kind != GrowisofsParser::Line::kWriteProgress) return;
    context_.sendHintLine(percentHint(info.percent));
    if (entry) entry->percent = static_cast<int>(info.percent);
  });
  finish(tool, said.last);
}
