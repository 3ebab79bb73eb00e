/*
 * Compares a written disc with its source, and reads the preparer text of a disc, by running the
 * configured verify tool. verify() passes each line of output to the client, turns plain numbers
 * into a percentage and keeps the last other text as the reason for a failure. It reports failure
 * by throwing, while readISOHeader() only logs it and leaves its result in the shared
 * MediumStatus.
 */
#include "burn/Verifier.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "burn/MediumInspector.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "job/WriterStatus.h"
#include "os/Process.h"

namespace {

bool isDirectory(const std::string& path) {
  struct stat info;
  return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A line that is a whole number (blanks around it allowed).
bool wholeNumber(const std::string& line, long& value) {
  // " 650 " is accepted as 650. "650 MB" is refused because text remains, and an empty line
  // because strtol moved past nothing.
  const char* text = line.c_str();
  char* end = nullptr;
  value = strtol(text, &end, 10);
  if (end == text) return false;
  while (*end == ' ' || *end == '\t' || *end == '\r') ++end;
  return *end == '\0';
}

constexpr const char* kPreparerPrefix = "preparer ID = ";

}  // namespace

Verifier::Verifier(BurnContext& context) : context_(context) {}

int Verifier::percent(long megabytes, const MediumStatus& status) {
  // The total is in KB: sector size in 512-byte units, times the blocks written, halved. With
  // 2048-byte sectors and blocks going from 360000 to 10000 it is 4 * 350000 / 2 = 700000, so 350
  // MB gives 350 * 102400 / 700000 = 51 percent.
  long long total = 0;
  if (status.blocksRemaining < status.blocksCurrent)
    total = static_cast<long long>(status.sectorSize / 512) *
            (status.blocksCurrent - status.blocksRemaining) / 2;
  // With no usable block counts 100 MB is assumed, which also avoids a division by zero; the
  // megabyte count then serves as the percentage, up to 100.
  if (total < 1) total = 102400;
  long long value = static_cast<long long>(megabytes) * 102400 / total;
  // The tool's last count is rounded up to a whole megabyte, which can pass
  // what the write counted.
  if (value > 100) value = 100;
  if (value < 0) value = 0;
  return static_cast<int>(value);
}

std::vector<std::string> Verifier::verifyArguments(int speedLimit, const std::string& source,
                                                   const std::string& device) {
  std::vector<std::string> args;
  if (speedLimit > 0) args.push_back("maxSpeed=" + std::to_string(speedLimit));
  args.push_back(source);
  args.push_back(device);
  return args;
}

std::string Verifier::toolPath() const { return Config::get().toolPath("verify").str(); }

std::string Verifier::deviceOf(int drive) const {
  std::vector<Writer> writers = Config::get().writers();
  if (drive < 0 || drive >= static_cast<int>(writers.size()))
    throw new Exception("Verifier: no drive %d", drive);
  return writers[drive].rawDevice;
}

int Verifier::speedLimit() const {
  Config& config = Config::get();
  std::vector<Writer> writers = config.writers();
  int writer = context_.writerNumber();
  if (writer < 0 || writer >= static_cast<int>(writers.size())) return 0;
  std::string item = writers[writer].name + ".CD";
  if (config.findItem(item.c_str()) < 0) {
    // The missing item is created with 0, and 0 makes verifyArguments() leave out "maxSpeed=".
    config.ensureIntItem(item, 0);
    return 0;
  }
  return config.getActiveInt(item.c_str());
}

void Verifier::verify(bool& trayLoaded) {
  theLog.print(4, "Server::verify()");
  Config& config = Config::get();
  // Nothing was burned with the laser off, so there is nothing to compare.
  if (context_.burnOptions().laserOff || !config.plain().laser) return;

  std::string source = context_.firstTrack();
  const bool dataSession = isDirectory(source);
  if (!source.empty()) {
    if (!dataSession && source.find(".iso") == std::string::npos) return;  // audio
  } else {
    source = deviceOf(context_.readerNumber());  // a copy: the master in the source drive
  }

  int writer = context_.writerNumber();
  // A writer number outside the status table gives null, and the progress updates below are
  // skipped instead of writing past the array.
  WriterStatus* status =
      writer >= 0 && writer < kWriterStatusEntries ? &writerStatus[writer] : nullptr;
  if (status) {
    status->percent = 0;
    status->state = WriterStatus::kVerifying;
  }
  context_.sendHintLine("verifying");
  // The flag belongs to the caller. The first call only sets it; a call that finds it set ejects
  // and reloads the medium before reading.
  if (!trayLoaded) {
    trayLoaded = true;
  } else {
    MediumInspector inspector(context_);
    inspector.ejectWriter();
    inspector.loadWriter();
  }

  Process tool{String(toolPath())};
  for (const std::string& arg : verifyArguments(speedLimit(), source, deviceOf(writer)))
    tool.addArgText(String(arg));
  tool.logCommandLine();
  tool.setLog(context_.nextChildLogName());
  tool.keepDescriptors(context_.keptDescriptors());
  tool.start();

  int errors = 0;
  std::string lastError;
  while (const String* read = tool.readLine()) {
    std::string line = read->str();
    if (line.empty()) continue;
    context_.sendToClient("QVNverify", line);
    long megabytes = 0;
    if (wholeNumber(line, megabytes)) {
      int done = percent(megabytes, context_.mediumStatus());
      context_.sendHintLine("percentDone " + std::to_string(done));
      if (status) status->percent = done;
    } else if (line.rfind("error:", 0) == 0) {
      ++errors;
      if (theLog.level() < 5) LOG_PRINT(2, String(line.c_str()));
      lastError = line;
    } else {
      // Other text is kept too, since it may be the only explanation when the tool ends with a
      // nonzero result.
      lastError = line;
    }
  }
  int result = tool.getResult();
  // For a directory, "error:" lines fail the job even if the tool returned 0: three of them give
  // "3 verify errors". For an image or a copied disc only the result decides.
  if (errors > 0 && dataSession) throw new Exception("%d verify errors", errors);
  if (result != 0) {
    // A tool that died without a word still fails the job, with a text.
    if (lastError.empty()) lastError = "verify failed (result " + std::to_string(result) + ")";
    // Passed through "%s" because the tool's text may hold percent signs, which must not be read
    // as a format.
    throw new Exception("%s", lastError.c_str());
  }
}

void Verifier::readISOHeader() {
  theLog.print(5, "Server::readISOHeader() start");
  try {
    // mediumText changes only when a preparer line is found, so the caller has to clear it first
    // or an older text would remain.
    MediumStatus& status = context_.mediumStatus();
    Process tool{String(toolPath())};
    tool.addArgText(String("-readISOHeader"));
    tool.addArg("%ld", status.msinfoFirst);
    tool.addArgText(String(deviceOf(context_.writerNumber())));
    tool.logCommandLine();
    tool.setLog(context_.nextChildLogName());
    tool.start();
    while (const String* read = tool.readLine()) {
      std::string line = read->str();
      // "preparer ID = Key: abc, text" leaves "Key: abc, text", the form whose "Key: " start
      // ServerPro::isMediumOK() looks for.
      if (line.rfind(kPreparerPrefix, 0) == 0)
        status.mediumText = line.substr(strlen(kPreparerPrefix));
    }
    tool.getResult();
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    LOG_PRINT(3, STR + "Server::readISOHeader(): " + e->getMessage());
  }
  theLog.print(5, "Server::readISOHeader() end");
}
