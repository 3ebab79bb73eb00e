/*
 * Works out how many bytes a job will take and refuses it when that is too much for its medium
 * type. The first track chooses the way: a directory is measured by a dry run of the image tool,
 * anything else by adding up the track files. A result of -1 means "not known" and lets the job go
 * on, so callers must test for it before using the number.
 */
#include "burn/ProjectSize.h"

#include <sys/stat.h>

#include <memory>

#include "burn/ImageMaker.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/MediumCapacity.h"
#include "os/Process.h"

namespace {
constexpr long long kWavHeader = 44;

long long fileSize(const std::string& path) {
  // A file that cannot be examined counts as 0 bytes; no error is raised here.
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : 0;
}

bool isDirectory(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isAudioTrack(const std::string& path) { return path.find(".wav") != std::string::npos; }
}  // namespace

ProjectSize::ProjectSize(BurnContext& context) : context_(context) {}

bool ProjectSize::audio() {
  std::string first = context_.firstTrack();
  return !first.empty() && !isDirectory(first) && isAudioTrack(first);
}

long long ProjectSize::measure() {
  std::string first = context_.firstTrack();
  // No track at all is a known size of 0, unlike the -1 of a failed measurement.
  if (first.empty()) return 0;
  return isDirectory(first) ? measureImage() : measureTracks();
}

long long ProjectSize::measureTracks() {
  long long bytes = 0;
  for (const std::string& path : context_.trackPaths()) {
    long long size = fileSize(path);
    if (isAudioTrack(path)) {
      // The header is taken off, held at 0 for files shorter than it, and the rest rounded up to
      // whole blocks. A file of 2397 bytes leaves 2353, which needs two blocks of 2352 and counts
      // as 4704.
      size = std::max(size - kWavHeader, 0LL);
      size = (size + capacity::kAudioBlock - 1) / capacity::kAudioBlock * capacity::kAudioBlock;
    }
    bytes += size;
  }
  return bytes;
}

long long ProjectSize::measureImage() {
  Config& config = Config::get();
  Config::Plain plain = config.plain();
  // The arguments of the image run for a blank medium, measured only: a copy
  // of the options, so the volume ID the image run completes stays its own.
  BurnOptions options = context_.burnOptions();
  MediumStatus blank;
  blank.isBlank = 1;
  image::Inputs in;
  in.mkisofsArgs = plain.mkisofsArgs;
  in.inputCharset = config.active(setting::useUTF8) ? "utf-8" : "iso8859-1";
  in.imageOnTheFly = true;  // no "-o": nothing is written
  // Trailing slashes go, so "/srv/files//" becomes "/srv/files", but a lone "/" is kept by the
  // size test.
  std::string defaults = plain.defaultFilesDir;
  while (defaults.size() > 1 && defaults.back() == '/') defaults.pop_back();
  if (!defaults.empty() && isDirectory(defaults)) in.defaultFilesDir = defaults;
  in.organization = plain.organization;
  in.preparer = context_.decoratePreparer(image::preparerText());
  in.logName = context_.logName();
  in.jobStart = context_.jobStartTime();
  in.now = time(nullptr);
  if (!options.bootImage.empty()) {
    // The boot image is named relative to the project directory, hence the joined path.
    in.bootImageSize = static_cast<long>(fileSize(context_.firstTrack() + "/" + options.bootImage));
  }

  Process tool(String(program_.empty() ? ImageMaker::mkisofsPath() : program_));
  tool.addArg("-print-size");
  for (const std::string& arg : image::arguments(options, blank, in)) tool.addArgText(String(arg));
  tool.setLog(context_.nextChildLogName());
  tool.logCommandLine();
  tool.keepDescriptors(context_.keptDescriptors());  // a pinned track's tree
  tool.start(context_.firstTrack().c_str(), false);
  // Stays -1 until a line carries a total; if several do, the last one counts.
  long extents = -1;
  for (;;) {
    const String* line = nullptr;
    try {
      line = tool.readLine(kLineTimeoutSeconds);
    } catch (Exception* e) {
      std::unique_ptr<Exception> owned(e);
      // The tool may still be running after a timeout, so it is stopped before the method gives
      // up.
      tool.terminate();
      theLog.print(1, "ProjectSize: the image tool did not answer; the size is not checked");
      return -1;
    }
    if (!line) break;
    image::LineInfo info = image::parseLine(line->str());
    if (info.totalExtents >= 0) extents = info.totalExtents;
  }
  int result = tool.getResult();
  // A count from a run that failed is not used, nor is a clean exit without a count.
  if (result != 0 || extents < 0) {
    theLog.printf(3, "ProjectSize: no size measured (result %d); the size is not checked", result);
    return -1;
  }
  // Widened before the multiplication, so the product is not limited to the range of long.
  return static_cast<long long>(extents) * capacity::kDataBlock;
}

void ProjectSize::checkBeforeReservation() {
  const BurnOptions& options = context_.burnOptions();
  long long bytes = measure();
  if (bytes < 0) return;
  theLog.printf(3, "ProjectSize: %lld bytes for %s", bytes, options.medium.c_str());
  std::string refusal = capacity::tooLarge(bytes, options.medium, options.overburn, audio());
  if (!refusal.empty()) throw new Exception(String(refusal));
}

std::string ProjectSize::mayNotFit(long long neededBytes, long long freeBytes, int writer) {
  // Covers both an unknown size (-1) and an empty project (0).
  if (neededBytes <= 0) return "may not fit";
  // Writers are counted from 0 inside and from 1 for the user, so writer 0 reads as "writer 1". A
  // negative free size is shown as 0.
  return "may not fit: the project needs " + capacity::neededMB(neededBytes) +
         ", the medium in writer " + std::to_string(writer + 1) + " has " +
         capacity::limitMB(std::max(freeBytes, 0LL)) + " free";
}
