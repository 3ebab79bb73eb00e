/*
 * Copies a disc from the reader drive to the writer drive by running cdrdao and following its
 * output. The run turns configuration and burn options into an argument list, starts the tool,
 * then reads its lines until none are left. Each line goes to the client, and progress lines also
 * update the writer's status entry. Only after the output ends is the result checked: a non-zero
 * one becomes an exception, zero lets the block counts be filled in.
 */
#include "burn/CdrdaoCopy.h"

#include <ctime>

#include "burn/CdWriter.h"
#include "burn/Cdrdao.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "job/WriterStatus.h"

namespace cdrdaocopy {

Settings settingsFromConfig() {
  Config& config = Config::get();
  Config::Plain plain = config.plain();
  Settings s;
  s.cdrdaoArgs = config.active(setting::cdrdaoArgs).str();
  s.laser = plain.laser;
  s.defaultSpeed = plain.defaultSpeed;
  return s;
}

std::vector<std::string> arguments(const BurnOptions& options, const Settings& settings,
                                   const std::string& sourceAddress,
                                   const std::string& writerAddress) {
  std::vector<std::string> args{"copy", "-n", "--on-the-fly"};
  const std::string& words = settings.cdrdaoArgs;
  // Splits on blanks only, so runs of blanks yield no empty words and quotes do not group. After
  // the last word `end` is npos, which makes the next search return npos and ends the loop; an
  // empty string never enters it.
  for (size_t at = words.find_first_not_of(' '); at != std::string::npos;
       at = words.find_first_not_of(' ', at)) {
    size_t end = words.find(' ', at);
    args.push_back(words.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end;
  }
  if (options.laserOff || !settings.laser) args.push_back("--simulate");
  args.push_back("--speed");
  // Speed 0 means no choice was made: with a default of 4, 0 gives "4" while 8 stays "8".
  args.push_back(std::to_string(options.speed != 0 ? options.speed : settings.defaultSpeed));
  for (const char* word : {"-v", "2", "--source-device"}) args.push_back(word);
  args.push_back(sourceAddress);
  args.push_back("--device");
  args.push_back(writerAddress);
  return args;
}

// The order sets the priority: cdrdao's own error line wins over the way the process ended.
// Without one, 1009 reads as signal 9, while 1000 itself falls through to the unknown error.
std::string failureText(int result, const std::string& errorText) {
  if (result == 0) return "";
  if (!errorText.empty()) return errorText;
  if (result > 1000) return "cdrdao was killed by signal " + std::to_string(result - 1000);
  if (result == 128) return "cannot run cdrdao";
  return "unknown cdrdao error";
}

}  // namespace cdrdaocopy

CdrdaoCopy::CdrdaoCopy(BurnContext& context) : context_(context) {}

void CdrdaoCopy::run() {
  context_.setBurnStartTime(time(nullptr));
  int writer = context_.writerNumber(), reader = context_.readerNumber();
  // Stays null for a writer number outside the status table, so every later update tests it first.
  WriterStatus* entry =
      writer >= 0 && writer < kWriterStatusEntries ? &writerStatus[writer] : nullptr;
  if (entry) {
    entry->fifo = 100;
    entry->percent = 0;
    entry->state = WriterStatus::kWriting;
  }
  theLog.print(4, "Server::run_cdrdaoCopy");
  std::vector<Writer> writers = Config::get().writers();
  if (writer < 0 || writer >= static_cast<int>(writers.size()) || reader < 0 ||
      reader >= static_cast<int>(writers.size()))
    throw new Exception("CdrdaoCopy: no drives %d and %d", reader, writer);

  // The drives by their device files: cdrdao 1.2.4 on Linux opens a
  // "--device 0,0,0" as a file of that name, so the bus form never reaches
  // a drive.
  Cdrdao tool(&context_.mediumStatus());
  for (const std::string& arg :
       cdrdaocopy::arguments(context_.burnOptions(), cdrdaocopy::settingsFromConfig(),
                             writers[reader].rawDevice, writers[writer].rawDevice))
    tool.addArgText(String(arg));
  context_.launcher().starting(tool);
  tool.setLog(context_.nextChildLogName());
  tool.start(nullptr, false);
  while (const String* line = tool.readLine(0)) {
    context_.sendToClient("CDRECORD", line->str());
    // The parser keeps its last megabyte figures across other lines, so without this test each
    // such line would repeat an old hint.
    if (tool.lineKind() != CdrdaoParser::kProgress) continue;
    long written = tool.writtenMB(), total = tool.totalMB();
    context_.sendHintLine("Track 01: " + std::to_string(written) + " of " + std::to_string(total));
    if (entry) {
      entry->percent = cdwrite::progressPercent(written, total);
      entry->fifo = tool.buffer();
    }
  }
  // A copy that cdrdao reports as failed must not be counted as written,
  // even when its output looked complete.
  int result = tool.getResult();
  if (result != 0) {
    std::string text = cdrdaocopy::failureText(result, tool.parser().errorText());
    theLog.printf(3, "cdrdao result %d: %s", result, text.c_str());
    throw plainException(text.c_str());
  }
  // cdrdao prints no capacity figures, so the activity log would record a
  // copy of 0 bytes: the blocks it wrote stand in for the used space.
  MediumStatus& status = context_.mediumStatus();
  // Counts that already show used space (current above remaining) are kept. With both at 0 and
  // 4572 blocks written, they become 4572 and 0, a difference of 4572.
  if (status.blocksCurrent <= status.blocksRemaining && tool.parser().blocksWritten() > 0) {
    status.blocksCurrent = tool.parser().blocksWritten();
    status.blocksRemaining = 0;
  }
}
