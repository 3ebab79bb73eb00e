/*
 * Builds cdrecord's command lines and runs the tool to write a session, blank a disc or copy one.
 * Pure functions turn options, configuration and measured sizes into argument lists; a CdWriter
 * method gives them to a Cdrecord process, starts it and reads its lines until they end, and only
 * then asks for the result. While writing and copying, handleLine turns each line into client
 * hints and updates of the shared writer status entry. Some conditions are told apart by the exact
 * text of an exception, such as `timeout` or `restartWithoutMulti`, so those texts must stay as
 * they are.
 */
#include "burn/CdWriter.h"

#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "burn/Cdrecord.h"
#include "burn/ImageMaker.h"
#include "burn/ProjectSize.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/MediumCapacity.h"
#include "job/WriterStatus.h"
#include "os/Process.h"

namespace cdwrite {

namespace {

// Splits at spaces and tabs, with no quoting, so a word cannot contain either. After a last word
// that reaches the end of the text, `at` is npos, the next search finds nothing and the loop ends.
void appendWords(std::vector<std::string>& args, const std::string& text) {
  size_t at = 0;
  while ((at = text.find_first_not_of(" \t", at)) != std::string::npos) {
    size_t end = text.find_first_of(" \t", at);
    args.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end;
  }
}

void appendGraceTime(std::vector<std::string>& args, const Settings& settings) {
  // 0 is a real grace time and is passed on; only a negative value leaves the word out.
  if (settings.gracetime >= 0) args.push_back("gracetime=" + std::to_string(settings.gracetime));
}

void appendSpeed(std::vector<std::string>& args, const BurnOptions& options,
                 const Settings& settings) {
  // A speed below 1 means the client chose none, and the configured default is used.
  args.push_back("speed=" +
                 std::to_string(options.speed >= 1 ? options.speed : settings.defaultSpeed));
  args.push_back("-v");
}

// The shared middle of the write and the copy run.
std::vector<std::string> recordingArguments(const BurnOptions& options, const Settings& settings,
                                            bool overburnWords) {
  std::vector<std::string> args;
  appendWords(args, settings.cdrecordArgs);
  if (overburnWords && options.overburn) appendWords(args, settings.overburnSupportArgs);
  if (settings.burnProof) args.push_back("driveropts=burnproof");
  // Either switch is enough for a simulated write, so a client cannot turn the laser on when the
  // configuration has it off.
  if (options.laserOff || !settings.laser) args.push_back("-dummy");
  appendGraceTime(args, settings);
  // `-multi` keeps the disc open for a further session. writeCD sets closeCD to get the same write
  // without it.
  if (!options.closeCD) args.push_back("-multi");
  appendSpeed(args, options, settings);
  return args;
}

std::string objectText(const Object& value) {
  std::unique_ptr<String> text(value.toString());
  return text ? text->str() : std::string();
}

}  // namespace

Settings settingsFromConfig() {
  Config& config = Config::get();
  Config::Plain plain = config.plain();
  Settings s;
  s.cdrecordArgs = plain.cdrecordArgs;
  s.overburnSupportArgs = config.active(setting::overburnSupportArgs).str();
  s.burnProof = config.active(setting::burnProof);
  s.laser = plain.laser;
  s.defaultSpeed = plain.defaultSpeed;
  // Only a grace time the files chose is passed: left alone, the tool's
  // own default applies.
  int index = config.findItem(setting::gracetime.name);
  if (index < 0) throw new Exception("gracetime does not exist");
  ConfigItem item = config.itemCopy(index);
  // Both values are compared as text, so a file that spells out the default counts as having
  // chosen nothing: gracetime stays at -1 and no word is passed.
  if (objectText(item.fileValue()) != objectText(item.defaultValue()))
    s.gracetime = config.active(setting::gracetime);
  return s;
}

std::vector<std::string> writeArguments(const BurnOptions& options, const Settings& settings) {
  return recordingArguments(options, settings, true);
}

// Neither the configured extra words nor `-dummy` go in here: the laser switch does not hold back
// a blank.
std::vector<std::string> blankArguments(const std::string& mode, const BurnOptions& options,
                                        const Settings& settings) {
  std::vector<std::string> args{"blank=" + mode};
  appendGraceTime(args, settings);
  appendSpeed(args, options, settings);
  return args;
}

std::vector<std::string> copyArguments(const BurnOptions& options, const Settings& settings,
                                       const std::string& sourceDevice) {
  std::vector<std::string> args = recordingArguments(options, settings, false);
  // cdrecord applies this option to the tracks named after it, so it has to stand before the
  // device.
  args.push_back("-isosize");
  args.push_back(sourceDevice);
  return args;
}

std::vector<std::string> trackArguments(const TrackInputs& in) {
  std::vector<std::string> args;
  if (in.dataSession) {
    if (in.streamed) {
      // cdrecord must know the size of a stream; images under 512 blocks
      // are padded to 512.
      args.push_back("tsize=" + std::to_string(in.imageExtents) + "s");
      // cdrecord leaves the drive alone until the stream begins, which lets mkisofs first read an
      // earlier session from the same disc.
      args.push_back("-waiti");
      // 300 extents give `tsize=300s` and `padsize=212s`; 600 extents give `tsize=600s` and no
      // padding.
      if (512 - in.imageExtents > 0)
        args.push_back("padsize=" + std::to_string(512 - in.imageExtents) + "s");
    }
    args.push_back("-data");
    args.push_back(in.streamed ? "-" : in.imageFile);
    return args;
  }
  // The first path decides for the whole session: `.wav` anywhere in it makes all tracks audio,
  // otherwise all are data. DAO has an effect on audio only.
  if (!in.trackPaths.empty() && in.trackPaths.front().find(".wav") != std::string::npos) {
    // Audio rarely ends on a sector boundary; the option fills up the last sector.
    args.push_back("-pad");
    if (in.dao) args.push_back("-dao");
  } else {
    args.push_back("-data");
  }
  args.insert(args.end(), in.trackPaths.begin(), in.trackPaths.end());
  return args;
}

std::string capacityHint(const MediumStatus& s) {
  // `k` counts the half kilobytes of a sector, hence the division by 2 below. With 2048-byte
  // sectors `k` is 4, and an unused disc with 360000 blocks total, current and remaining gives
  // `capacity 720000 720000 697500`, the last from 360000 - 11250 blocks. A disc with less room
  // than the leads reports 0, not a negative size.
  long k = s.sectorSize / 512;
  // The lead-in and lead-out of the new session: more for a first one.
  long leads = s.blocksCurrent == s.blocksTotal ? 11250 : 6750;
  char text[96];
  snprintf(text, sizeof text, "capacity %ld %ld %ld", k * s.blocksTotal / 2,
           k * s.blocksCurrent / 2, k * std::max(s.blocksRemaining - leads, 0L) / 2);
  return text;
}

int progressPercent(long writtenMB, long totalMB) {
  // Multiplied before the division, as integers would lose the fraction: 50 of 700 gives 7, while
  // 50 / 700 alone is 0.
  return totalMB == 0 ? 100 : static_cast<int>(writtenMB * 100 / totalMB);
}

std::string failureText(int result, const std::string& errorText, const std::string& toolMessage) {
  if (!errorText.empty()) return errorText;
  // A result above the base carries the signal: kSignalBase + 9 is reported as signal 9.
  if (result > Process::kSignalBase)
    return "cdrecord was killed by signal " + std::to_string(result - Process::kSignalBase);
  if (!toolMessage.empty()) return toolMessage;
  return "unknown cdrecord error";
}

long blankExpectedSeconds(const std::string& mode, long blocksTotal, int speed) {
  // A speed of 0 or less counts as 1, which also keeps the divisions below from dividing by zero.
  long v = std::max(speed, 1);
  long expected;
  // Fast at speed 4: 240 / 4 + 9 = 69, with the margin 82 seconds. Every other mode is timed as a
  // whole disc at 75 blocks a second: 360000 blocks at speed 4 give 4800 / 4 + 9 = 1209, with the
  // margin 1450. Without a known size the guess is 5760 seconds at any speed.
  if (mode.find("fast") != std::string::npos)
    expected = 240 / v + 9;
  else if (blocksTotal > 0)
    expected = (blocksTotal / 75) / v + 9;
  else
    expected = 4800;
  return expected * 12 / 10;
}

double blankPercent(long elapsedSeconds, long expectedSeconds) {
  // The estimate may run out before the tool does: 120 of 100 seconds stays at 99, because 100 is
  // kept for the real end. An expected time of 0 is raised to 1 to avoid a division by zero.
  double percent = static_cast<double>(elapsedSeconds) * 100 /
                   static_cast<double>(std::max(expectedSeconds, 1L));
  return percent >= 100 ? 99 : percent;
}

}  // namespace cdwrite

namespace {

// Null for a number outside the table; callers then go on without a status entry.
WriterStatus* statusEntry(int writer) {
  return writer >= 0 && writer < kWriterStatusEntries ? &writerStatus[writer] : nullptr;
}

std::string percentHint(double percent) {
  char text[64];
  snprintf(text, sizeof text, "%s %f", "percentDone", percent);
  return text;
}

// stat follows links, so a pinned track that is a link to a directory still counts as a directory.
// An empty path does not.
bool isDirectory(const std::string& path) {
  struct stat info;
  return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void addArgs(Process& tool, const std::vector<std::string>& args) {
  for (const std::string& arg : args) tool.addArgText(String(arg));
}

// A read with a time limit reports an elapsed wait by this text. The exception still belongs to
// the caller, who must delete it or throw it on.
bool isTimeout(Exception* e) { return e->getMessage().str() == "timeout"; }

// The streaming image tool must never let the writer's buffer run dry:
// real-time round robin, from here if the server may, else through the
// installation's set-user-id helper.
void raisePriority(pid_t pid) {
  constexpr int kPriority = 97;
  struct sched_param param {};
  param.sched_priority = kPriority;
  if (sched_setscheduler(pid, SCHED_RR, &param) == 0) return;
  if (pid > 0) {
    // A helper that fails or cannot be started does not stop the burn: it goes on at normal
    // priority, and the log says so.
    try {
      Process helper(Config::get().active(setting::setSchedulerPath));
      helper.addArg("%d", static_cast<int>(pid));
      helper.addArg("RR");
      helper.addArg("%d", kPriority);
      if (helper.run() == 0) return;
    } catch (Exception* e) {
      std::unique_ptr<Exception> owned(e);
    }
  }
  theLog.printf4("Cannot set scheduler to RR %d", kPriority);
}

}  // namespace

CdWriter::CdWriter(BurnContext& context) : context_(context) {}

void CdWriter::startStatus(int state) {
  if (WriterStatus* entry = statusEntry(context_.writerNumber())) {
    entry->fifo = 100;
    entry->percent = 0;
    entry->state = state;
  }
}

void CdWriter::writeCD() {
  try {
    write();
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    const std::string message = e->getMessage().str();
    if (message == "restartWithoutMulti") {
      // Too little room would be left for a further session: this one
      // closes the disc, and so do the job's later copies.
      context_.burnOptions().closeCD = true;
      // The second run builds its arguments and processes anew; with closeCD set, `-multi` is now
      // left out.
      write();
      return;
    }
    if (message == "perhaps a DVD+RW") throw new Exception("Invalid medium!");
    if (message == "may not fit") throw new Exception(String(mayNotFitText()));
    // Without this the unique_ptr would delete the very object being thrown.
    owned.release();
    throw e;
  }
}

std::string CdWriter::mayNotFitText() {
  const MediumStatus& status = context_.mediumStatus();
  ProjectSize size(context_);
  bool audio = size.audio();
  // Both figures are in bytes. The size measured by the image run is preferred; without one the
  // project itself is measured.
  long long needed =
      status.imageExtents > 0 ? status.imageExtents * capacity::kDataBlock : size.measure();
  // The same block holds more bytes as audio than as data, so the free room depends on the kind of
  // project.
  long long free = status.blocksRemaining * (audio ? capacity::kAudioBlock : capacity::kDataBlock);
  return ProjectSize::mayNotFit(needed, free, context_.writerNumber());
}

void CdWriter::write() {
  startStatus(WriterStatus::kWriting);
  theLog.print(4, "Server::run_cdrecord2");
  context_.setBurnStartTime(time(nullptr));
  BurnOptions& options = context_.burnOptions();
  MediumStatus& status = context_.mediumStatus();
  cdwrite::Settings settings = cdwrite::settingsFromConfig();
  Config::Plain plain = Config::get().plain();
  std::vector<Writer> writers = Config::get().writers();
  int writer = context_.writerNumber();
  if (writer < 0 || writer >= static_cast<int>(writers.size()))
    throw new Exception("CdWriter: no writer %d", writer);

  Cdrecord tool(writer, &status);
  tool.setWritesCD(true);
  addArgs(tool, cdwrite::writeArguments(options, settings));
  if (options.overburn) tool.setOverburn(true);
  cdwrite::TrackInputs tracks;
  tracks.dataSession = isDirectory(context_.firstTrack());
  tracks.streamed = tracks.dataSession && plain.imageOnTheFly;
  tracks.imageExtents = status.imageExtents;
  tracks.imageFile = writers[writer].imageFile;
  // Only here do the client's paths land on cdrecord's own command line; for a data session it
  // gets an image file or a stream. A non-empty text means refusal, before any tool has started.
  if (!tracks.dataSession) {
    tracks.trackPaths = context_.trackPaths();
    std::string refused =
        context_.tracksPinned()
            ? ""
            : image::untrustedTrackMessage(tracks.trackPaths, image::exportDirectories());
    if (!refused.empty()) throw plainException(refused.c_str());
  }
  tracks.dao = options.DAO;
  addArgs(tool, cdwrite::trackArguments(tracks));
  // Has to be set before the start: without the inherited descriptors the pinned paths would lead
  // nowhere in the child.
  tool.keepDescriptors(context_.keptDescriptors());
  context_.launcher().starting(tool);
  tool.setLog(context_.nextChildLogName());

  if (tracks.streamed) {
    streamImage(tool);
  } else {
    // With one child to follow, the loop may simply block in the read; null marks the end of its
    // output.
    tool.start(nullptr, false);
    while (const String* line = tool.readLine(0)) handleLine(tool, line->str());
  }
  finish(tool);
}

void CdWriter::streamImage(Cdrecord& tool) {
  // Braces: with parentheses clang reads this line as a function declaration.
  Process image{String(context_.launcher().program(ImageMaker::mkisofsPath()))};
  // mkisofs has to be running after this call, since the next steps use its pid and its output.
  ImageMaker(context_).addImageArguments(image, true);
  raisePriority(image.pid());
  // The image flows from mkisofs straight into cdrecord, so the loop below sees messages only.
  // `image` gives up the descriptor because cdrecord reads from it now.
  tool.setInput(image.releaseOutputFd());
  tool.start(nullptr, false);

  // Both streams are watched: mkisofs's messages (they go only to its child
  // log) must not fill their pipe while cdrecord is followed. A read waits
  // at most a second for the rest of a line, so neither stream can hold up
  // the other.
  bool imageOpen = image.errorFd() >= 0;
  int imageLines = 0, toolLines = 0;
  for (;;) {
    // poll skips an entry with descriptor -1, so once mkisofs has closed its messages only
    // cdrecord is waited for.
    pollfd fds[2] = {{tool.outputFd(), POLLIN, 0}, {imageOpen ? image.errorFd() : -1, POLLIN, 0}};
    // poll knows nothing of lines already read into a buffer. Sleeping while one is waiting there
    // could last until the tool happens to write again.
    if (!tool.hasLine() && !(imageOpen && image.hasLine())) {
      int ready = poll(fds, 2, -1);
      // A wait interrupted by a signal is simply begun again.
      if (ready < 0 && errno != EINTR) throw new Exception("CdWriter: poll failed");
      if (ready <= 0) continue;
    }
    // If poll was skipped, revents is still 0 and hasLine alone decides. Any event counts, not
    // just POLLIN, because a hang-up has to be read to notice the end of the stream.
    if (imageOpen && (image.hasLine() || fds[1].revents != 0)) {
      try {
        do {
          if (!image.readLine(1)) {
            imageOpen = false;
            break;
          }
          theLog.trace("imageOTF", "mkisofs %d", ++imageLines);
        } while (image.hasLine());
      } catch (Exception* e) {
        std::unique_ptr<Exception> owned(e);
        if (!isTimeout(e)) throw new Exception(e->getMessage());
      }
    }
    if (tool.hasLine() || fds[0].revents != 0) {
      const String* line = nullptr;
      try {
        line = tool.readLine(1);
      } catch (Exception* e) {
        // Other exceptions go on unchanged, since writeCD compares their text.
        if (!isTimeout(e)) throw;
        delete e;
        continue;
      }
      if (!line) break;  // cdrecord's output ended: the write is over
      theLog.trace("imageOTF", "cdrecord %d", ++toolLines);
      handleLine(tool, line->str());
      // Lines already in the buffer are worked off before the next wait.
      while (tool.hasLine()) {
        line = tool.readLine(0);
        if (!line) break;
        theLog.trace("imageOTF", "cdrecord %d", ++toolLines);
        handleLine(tool, line->str());
      }
      // The break above leaves only the inner loop; this one ends the write.
      if (!line) break;
    }
  }
  // `image` is killed and reaped by its destructor if it still runs; its
  // result says nothing cdrecord's does not.
}

void CdWriter::handleLine(Cdrecord& tool, const std::string& line) {
  context_.sendToClient("CDRECORD", line);
  WriterStatus* entry = statusEntry(context_.writerNumber());
  // lineKind and getProgress speak of the line last read from `tool`, so a line must be handled
  // before the next is read.
  switch (tool.lineKind()) {
    case CdrecordParser::kCapacity:
      context_.sendHintLine(cdwrite::capacityHint(context_.mediumStatus()));
      break;
    case CdrecordParser::kTrackProgress: {
      long written = 0, total = 0;
      tool.getProgress(written, total);
      context_.sendHintLine("Track 01: " + std::to_string(written) + " of " +
                            std::to_string(total));
      if (entry) {
        entry->percent = cdwrite::progressPercent(written, total);
        entry->fifo = tool.fifo();
      }
      break;
    }
    default:
      // rfind from position 0 matches only at the start of the line. Fixating counts its percent
      // from 0 again.
      if (line.rfind("Fixating...", 0) == 0) {
        if (entry) {
          entry->fifo = 100;
          entry->percent = 0;
          entry->state = WriterStatus::kFixating;
        }
        context_.sendHintLine("fixating");
      }
  }
}

void CdWriter::finish(Cdrecord& tool) {
  int result = tool.getResult();
  if (result == 0) {
    if (context_.mediumStatus().singleSession) context_.sendHintLine("CD was closed");
    return;
  }
  std::string text = cdwrite::failureText(result, tool.errorText(), tool.parser().toolMessage());
  theLog.printf(3, "cdrecord result %d: %s", result, text.c_str());
  throw plainException(text.c_str());
}

void CdWriter::blank(const std::string& mode) {
  startStatus(WriterStatus::kBlanking);
  theLog.print(4, "Server::run_cdrecordBlank");
  MediumStatus& status = context_.mediumStatus();
  Cdrecord tool(context_.writerNumber(), &status);
  addArgs(tool,
          cdwrite::blankArguments(mode, context_.burnOptions(), cdwrite::settingsFromConfig()));
  context_.launcher().starting(tool);
  tool.setLog(context_.nextChildLogName());
  tool.start(nullptr, false);

  WriterStatus* entry = statusEntry(context_.writerNumber());
  // A steady clock keeps the estimate unaffected when the system time is changed.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const String* line = nullptr;
    try {
      // The one-second limit sets the pace of the estimates: each silent second ends in a timeout
      // and gives one hint.
      line = tool.readLine(1);
    } catch (Exception* e) {
      if (!isTimeout(e)) throw;
      delete e;
      // A blank prints nothing while it runs: the progress is estimated
      // from the medium's size and the speed.
      long elapsed = static_cast<long>(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
              .count());
      // A fast blank at speed 4 is expected to take 82 seconds, so after 41 the hint says 50
      // percent. The expected time is worked out each time from the status record that the tool
      // also holds.
      double percent = cdwrite::blankPercent(
          elapsed, cdwrite::blankExpectedSeconds(mode, status.blocksTotal, status.speed));
      context_.sendHintLine(percentHint(percent));
      if (entry) entry->percent = static_cast<int>(percent);
      continue;
    }
    if (!line) break;
    context_.sendToClient("CDRECORD", line->str());
  }
  if (int result = tool.getResult(); result != 0) {
    std::string text = cdwrite::failureText(result, tool.errorText(), tool.parser().toolMessage());
    throw plainException(text.c_str());
  }
  context_.sendHintLine(percentHint(100));
  if (entry) entry->percent = 100;
  // Reached only after result 0, so a failed blank leaves the record as it was.
  status.isBlank = 1;
}

void CdWriter::copy() {
  startStatus(WriterStatus::kWriting);
  theLog.print(4, "Server::run_cdrecordCopy");
  context_.setBurnStartTime(time(nullptr));
  std::vector<Writer> writers = Config::get().writers();
  // The source drive is an entry of the same configured list as the writers, so its number is
  // tested before it picks the raw device.
  int reader = context_.readerNumber();
  if (reader < 0 || reader >= static_cast<int>(writers.size()))
    throw new Exception("CdWriter: no source drive %d", reader);
  MediumStatus& status = context_.mediumStatus();
  Cdrecord tool(context_.writerNumber(), &status);
  tool.setWritesCD(true);
  addArgs(tool, cdwrite::copyArguments(context_.burnOptions(), cdwrite::settingsFromConfig(),
                                       writers[reader].rawDevice));
  context_.launcher().starting(tool);
  tool.setLog(context_.nextChildLogName());
  try {
    tool.start(nullptr, false);
    while (const String* line = tool.readLine(0)) handleLine(tool, line->str());
    finish(tool);
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    // As for a session write: a copy does not go onto a DVD.
    if (e->getMessage().str() == "perhaps a DVD+RW") throw new Exception("Invalid medium!");
    // As in writeCD, the pointer is given up before it is thrown on.
    owned.release();
    throw e;
  }
}
