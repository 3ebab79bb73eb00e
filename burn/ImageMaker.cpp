/*
 * Composes the mkisofs command for a data session, runs the tool and turns its output into
 * progress for the client. Control enters at run, or at addImageArguments when another tool makes
 * the image. That method completes the multi-session offsets, lets gatherInputs collect
 * configuration and connection data, has image::arguments build the list and starts the process in
 * the first track's directory. Relative names such as "." and the "./..." lines of the exclude
 * list depend on that directory. The scan for untrusted links walks the tree as mkisofs will,
 * following links, and feeds the exclude list. The burn options and the medium status are shared
 * with the connection: the volume ID and the extent counts are written back into them.
 */
#include "burn/ImageMaker.h"

#include <dirent.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <utility>

#include "burn/JobTime.h"
#include "burn/LocalLink.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/MediumCapacity.h"
#include "core/ProductInfo.h"
#include "job/WriterStatus.h"
#include "os/FileDescriptor.h"
#include "os/Process.h"
#include "os/TrustedLinks.h"

namespace image {

namespace {

// A run of blanks counts as one separator, so "-a  b" gives "-a" and "b". There is no quoting: an
// argument that holds a blank comes out as two. After the last word `at` is npos, and the next
// search from there finds nothing and ends the loop.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (true) {
    at = text.find_first_not_of(" \t", at);
    if (at == std::string::npos) break;
    size_t end = text.find_first_of(" \t", at);
    out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end;
  }
  return out;
}

// Starting rfind at position 0 lets it match at the very front only, so a long text is not
// searched through.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The limit counts bytes, not characters.
std::string cut(std::string text, size_t limit) {
  if (text.size() > limit) text.resize(limit);
  return text;
}

}  // namespace

// The sizes are exact: 1200, 1440 and 2880 times 1024 bytes. An image one byte longer is no floppy
// image and gets an explicit boot option in arguments.
bool isFloppyImageSize(long bytes) {
  return bytes == 1228800 || bytes == 1474560 || bytes == 2949120;
}

std::string preparerText() {
  return std::string(product::kName) + " " + product::kEdition + " " + product::kVersion;
}

// An unknown blank state counts as "not blank", so the query runs then too. The prefix test covers
// "CD-RW" as well as "CD-R".
bool needsMultiSessionInfo(const MediumStatus& status, const std::string& medium) {
  return (status.msinfoFirst < 0 || status.msinfoNext < 0) && status.isBlank != 1 &&
         startsWith(medium, "CD-R");
}

// Every file system call takes the error code and throws nothing. An error during the walk ends
// it, and the result is then "", the same as for a tree without a large file.
std::string largeFile(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (dir.empty() || !fs::is_directory(dir, error)) return "";
  auto options = fs::directory_options::follow_directory_symlink |
                 fs::directory_options::skip_permission_denied;
  for (fs::recursive_directory_iterator it(dir, options, error), end; !error && it != end;
       it.increment(error)) {
    // Entries directly in `dir` have depth 0. Without this limit a link to a parent directory
    // would keep the walk descending, since directory links are followed.
    if (it.depth() > 255) {  // a loop of links: the image tool refuses it anyway
      it.disable_recursion_pending();
      continue;
    }
    // stat, not lstat: a link counts with the size of its target, because "-follow-links" puts the
    // target's content into the image.
    struct stat info;
    if (stat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        info.st_size >= capacity::kLargeFileBytes)
      return it->path().lexically_relative(dir).string();
  }
  return "";
}

std::vector<std::string> arguments(BurnOptions& options, const MediumStatus& status,
                                   const Inputs& inputs) {
  std::vector<std::string> args;
  if (!inputs.inputCharset.empty()) {
    args.push_back("-input-charset");
    args.push_back(inputs.inputCharset);
  }
  for (std::string& word : words(inputs.mkisofsArgs)) args.push_back(std::move(word));
  if (!options.bootImage.empty()) {
    args.push_back("-eltorito-boot");
    args.push_back(options.bootImage);
    // A floppy size needs no option. For example 1474560 adds nothing, 2048 adds "-no-emul-boot"
    // and 10485760 adds "-hard-disk-boot". A size of 0, when the boot image was not found, also
    // ends in "-no-emul-boot".
    if (!isFloppyImageSize(inputs.bootImageSize))
      args.push_back(inputs.bootImageSize >= kHardDiskBootSize ? "-hard-disk-boot"
                                                               : "-no-emul-boot");
  }
  if (!inputs.excludeList.empty()) {
    args.push_back("-exclude-list");
    args.push_back(inputs.excludeList);
  }
  if (options.HFS) args.push_back("-hfs");
  if (options.Joliet) args.push_back("-joliet");
  // On a CD neither option is passed, even when the tree holds such a file.
  if (inputs.largeFiles && !capacity::isCD(options.medium)) {
    args.push_back("-allow-limited-size");
    args.push_back("-udf");
  }
  args.push_back("-follow-links");
  args.push_back("-full-iso9660-filenames");
  if (options.rockRidge) args.push_back("-rational-rock");
  args.push_back("-verbose");
  args.push_back("-gui");
  // Without "-o" the tool writes the image to its standard output.
  if (!inputs.imageOnTheFly) {
    args.push_back("-o");
    args.push_back(inputs.imageFile);
  }

  // HFS cannot take ":" in a volume name. The finished ID goes back into
  // the options: every copy of the job carries the same one.
  std::string& volume = options.volumeID;
  // The default is filled in before the colons are replaced, because it contains one itself: with
  // HFS "2003-05-17 14:05" becomes "2003-05-17 14_05".
  if (volume.empty()) volume = defaultVolumeId(inputs.now);
  if (options.HFS)
    for (char& c : volume)
      if (c == ':') c = '_';
  volume = cut(volume, 32);
  args.push_back("-volid");
  args.push_back(volume);

  args.push_back("-p");
  args.push_back(cut(inputs.preparer, 128));
  args.push_back("-P");
  // The organization comes last, so it is the part that loses characters first when the text
  // passes 128 bytes.
  args.push_back(cut(
      jobTimeText(inputs.jobStart) + ", User: " + inputs.logName + ", Org: " + inputs.organization,
      128));

  // A further session starts at msinfoNext; "-M" lets it list the earlier
  // sessions' files too, unless the client wants them hidden or the TOC
  // blanked.
  if (status.msinfoNext > 0 && startsWith(options.medium, "CD-R")) {
    // Two 64-bit numbers of up to 20 characters, the comma and the final zero need 42 bytes.
    // Offsets 0 and 11702 give "0,11702".
    char offsets[64];
    snprintf(offsets, sizeof offsets, "%ld,%ld", status.msinfoFirst, status.msinfoNext);
    args.push_back("-C");
    args.push_back(offsets);
    if (!options.blankTOC && !options.hideContents) {
      args.push_back("-M");
      args.push_back(inputs.deviceId);
    }
  }
  // The paths end the list. The default files and the track (".", the working directory of the
  // tool) are both merged into the root of the image.
  if (!inputs.defaultFilesDir.empty()) args.push_back(inputs.defaultFilesDir);
  args.push_back(".");
  return args;
}

namespace {

// State carried through one recursive scan. `rule` pointers handed down the recursion point into
// `rules`, so that vector must be complete before the scan starts and must not grow during it.
struct Scan {
  std::vector<TrustedLinks> rules;
  std::set<std::pair<dev_t, ino_t>> onPath;  // directories being scanned: no loops
  std::vector<std::string> excluded;
};

// Scans the directory `real` (a path without links), shown to mkisofs as
// `shown`. `rule` is the export rule that governs it, or null inside the
// session's own tree, where every link was made by linkFile.
void scanDirectory(Scan& scan, const std::string& real, const std::string& shown,
                   const TrustedLinks* rule) {
  struct stat self;
  if (::stat(real.c_str(), &self) != 0) return;
  // Device and inode together identify a directory whatever path led to it, so a link back to a
  // directory still being scanned is recognised and not entered again.
  auto key = std::make_pair(self.st_dev, self.st_ino);
  if (!scan.onPath.insert(key).second) return;
  std::vector<std::string> names;
  // The names are collected and the stream closed before any recursion, so a deep tree does not
  // keep one open directory per level.
  if (DIR* dir = ::opendir(real.c_str())) {
    while (struct dirent* entry = ::readdir(dir))
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        names.emplace_back(entry->d_name);
    ::closedir(dir);
  }
  for (const std::string& name : names) {
    std::string path = real + "/" + name;
    std::string shownPath = shown + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      scanDirectory(scan, path, shownPath, rule);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    std::string target;
    // Whatever lies below a followed link is judged by the rule that admitted the link, so that
    // rule is handed to the recursion.
    const TrustedLinks* targetRule = rule;
    bool reached = false;
    if (rule) {
      reached = rule->reachesFrom(real, name, &target);
    } else {
      // A link of the session: it names a path in an export directory.
      char text[PATH_MAX];
      // readlink writes no final zero, so the string is built from the returned length. A failed
      // call gives "", which no local file check accepts.
      ssize_t length = ::readlink(path.c_str(), text, sizeof text - 1);
      std::string linked = length > 0 ? std::string(text, static_cast<size_t>(length)) : "";
      for (const TrustedLinks& candidate : scan.rules) {
        if (candidate.reaches(linked, &target)) {
          targetRule = &candidate;
          reached = true;
          break;
        }
      }
      if (!reached) {
        // Not into an export directory: a file linked from the server
        // machine itself (LocalLink), whose rule must still hold, on the
        // same real path, now that the image reads it.
        FileDescriptor file;
        if (!linked.empty() && LocalLink::linkable(linked, file) == linked) continue;
      }
    }
    if (!reached) {
      // One line leaves out everything below a link too, as the scan does not enter it.
      LOG_PRINT(3, STR + "ImageMaker: " + shownPath + " left out: link not trusted");
      scan.excluded.push_back(shownPath);
      continue;
    }
    // The scan goes on in the real target but keeps the name under which mkisofs meets it. If
    // "./docs" leads to "/export/docs", a bad link "x" in there is recorded as "./docs/x". A
    // target that is a plain file needs no further look.
    struct stat targetStat;
    if (::stat(target.c_str(), &targetStat) == 0 && S_ISDIR(targetStat.st_mode))
      scanDirectory(scan, target, shownPath, targetRule);
  }
  // Only the directories on the current path are remembered. One reached through two separate
  // links is scanned twice, because its entries must be listed under both names.
  scan.onPath.erase(key);
}

}  // namespace

// The scan starts at "." because the tool runs inside the track and names its files from there.
// The null rule marks the session's own tree.
std::vector<std::string> untrustedEntries(const std::string& trackDir,
                                          const std::vector<std::string>& exportDirs) {
  Scan scan;
  for (const std::string& dir : exportDirs) scan.rules.emplace_back(dir);
  scanDirectory(scan, trackDir, ".", nullptr);
  return scan.excluded;
}

std::string untrustedTrackMessage(const std::vector<std::string>& trackPaths,
                                  const std::vector<std::string>& exportDirs) {
  std::vector<TrustedLinks> rules(exportDirs.begin(), exportDirs.end());
  for (const std::string& track : trackPaths) {
    struct stat st;
    if (::lstat(track.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;  // stored by upload
    char text[PATH_MAX];
    ssize_t length = ::readlink(track.c_str(), text, sizeof text - 1);
    std::string linked = length > 0 ? std::string(text, static_cast<size_t>(length)) : "";
    bool reached = false;
    for (const TrustedLinks& rule : rules) reached = reached || rule.reaches(linked);
    if (reached) continue;
    // The name as the client gave it to linkTrack: below its export directory.
    std::string name = linked;
    for (const TrustedLinks& rule : rules) {
      // A root of "/" must not become "//". With root "/export" the link "/export/a/b.wav" is
      // reported as "a/b.wav"; when no root matches, the full link text stays.
      std::string prefix = rule.root() == "/" ? "/" : rule.root() + "/";
      if (linked.compare(0, prefix.size(), prefix) == 0) {
        name = linked.substr(prefix.size());
        break;
      }
    }
    LOG_PRINT(3, STR + "ImageMaker: track " + track + " -> " + linked + ": link not trusted");
    return "Track " + name + " does not exist on the server";
  }
  return "";
}

// Both settings may name the same directory. It is then just tried twice, as the searches stop at
// the first rule that accepts.
std::vector<std::string> exportDirectories() {
  Config& config = Config::get();
  return {config.active(setting::exportDir).str(), config.getDefaultValue("exportDir").str()};
}

// The fields are filled independently, and -1 means the line did not tell. "500 extents written"
// sets both extentsWrittenKB and kbyte to 1000, since an extent is 2 KB and the number is followed
// by a blank.
LineInfo parseLine(const std::string& line) {
  LineInfo info;
  long number = 0;
  if (sscanf(line.c_str(), "Total extents scheduled to be written = %ld", &number) == 1)
    info.totalExtents = number;
  size_t at = line.find_first_not_of(' ');
  if (at == std::string::npos || line[at] < '0' || line[at] > '9') return info;
  size_t end = at;
  number = 0;
  while (end < line.size() && line[end] >= '0' && line[end] <= '9')
    number = number * 10 + (line[end++] - '0');
  std::string rest = line.substr(end);
  if (startsWith(rest, " extents written")) info.extentsWrittenKB = number * 2;
  if (startsWith(rest, " ")) info.kbyte = number * 2;
  double percent = 0;
  // In " 12.34% done" the digit loop stops at the point with 12. The number is then read again
  // from the whole line as 12.34; sscanf skips the leading blanks.
  if (startsWith(rest, ".") && sscanf(line.c_str(), "%lf", &percent) == 1) {
    info.hasPercent = true;
    info.percent = percent;
  }
  return info;
}

}  // namespace image

namespace {

// A lone "/" is kept, as removing it would turn the root into an empty path.
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// A missing file or one that is not regular gives 0, which arguments treats as a boot image
// without emulation.
long regularFileSize(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  return static_cast<long>(info.st_size);
}

bool isDirectory(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Null for a writer number outside the table; run then works without updating the status.
WriterStatus* statusEntry(int writer) {
  return writer >= 0 && writer < kWriterStatusEntries ? &writerStatus[writer] : nullptr;
}

}  // namespace

ImageMaker::ImageMaker(BurnContext& context) : context_(context) {}

std::string ImageMaker::mkisofsPath() { return Config::get().active(setting::mkisofsPath).str(); }

image::Inputs ImageMaker::gatherInputs() {
  Config& config = Config::get();
  Config::Plain plain = config.plain();
  std::vector<Writer> writers = config.writers();
  int writer = context_.writerNumber();
  // Checked before the first use as an index, because operator[] of a vector does not check.
  if (writer < 0 || writer >= static_cast<int>(writers.size()))
    throw new Exception("ImageMaker: no writer %d", writer);
  const BurnOptions& options = context_.burnOptions();

  image::Inputs in;
  in.mkisofsArgs = plain.mkisofsArgs;
  in.inputCharset = config.active(setting::useUTF8) ? "utf-8" : "iso8859-1";
  in.imageOnTheFly = plain.imageOnTheFly;
  in.imageFile = writers[writer].imageFile;
  // genisoimage reads the previous session from a device file; it does not
  // understand the bus address that cdrecord takes ("0,0,0" would make it
  // open a device that does not exist and fail every multi-session image).
  in.deviceId = writers[writer].rawDevice.empty() ? writers[writer].id : writers[writer].rawDevice;
  in.organization = plain.organization;
  std::string defaults = withoutTrailingSlashes(plain.defaultFilesDir);
  if (!defaults.empty() && isDirectory(defaults)) in.defaultFilesDir = defaults;
  in.preparer = context_.decoratePreparer(image::preparerText());
  in.logName = context_.logName();
  in.jobStart = context_.jobStartTime();
  in.now = time(nullptr);
  // This may walk the whole track, as the search stops early only at a large file.
  in.largeFiles = !image::largeFile(withoutTrailingSlashes(context_.firstTrack())).empty();
  if (!options.bootImage.empty())
    in.bootImageSize = regularFileSize(withoutTrailingSlashes(context_.firstTrack()) + "/" +
                                       withoutTrailingSlashes(options.bootImage));
  // A pinned track holds only what passed its rule (LinkTree); otherwise
  // what no longer passes is left out here.
  if (!context_.tracksPinned())
    in.excludeList =
        writeExcludeList(withoutTrailingSlashes(context_.firstTrack()), image::exportDirectories());
  return in;
}

std::string ImageMaker::writeExcludeList(const std::string& trackDir,
                                         const std::vector<std::string>& exportDirs) {
  // With nothing to leave out no file is written, and the empty path keeps "-exclude-list" off the
  // command line.
  std::vector<std::string> excluded = image::untrustedEntries(trackDir, exportDirs);
  if (excluded.empty()) return "";
  // Beside the track, in the session directory: never part of the image.
  size_t slash = trackDir.rfind('/');
  // "/s/track01" gives "/s/REDodorud.exclude". With a trailing slash the list would land inside
  // the track and so in the image, which is why gatherInputs strips slashes before the call.
  std::string path = (slash == std::string::npos ? std::string(".") : trackDir.substr(0, slash)) +
                     "/REDodorud.exclude";
  std::string text;
  for (const std::string& entry : excluded) {
    // The list holds one name a line: a name with a line end cannot be left
    // out, so no image is made at all.
    if (entry.find('\n') != std::string::npos) throw new Exception("can't make CD-image");
    text += entry + "\n";
  }
  // "w" empties a list left by an earlier run, and "e" closes the file in child processes.
  FILE* out = fopen(path.c_str(), "we");
  if (!out) throw new Exception("can't make CD-image");
  bool ok = fwrite(text.data(), 1, text.size(), out) == text.size();
  // fclose comes first in the test so the file is closed even after a short write. It also reports
  // errors of data that was still buffered.
  if (fclose(out) != 0 || !ok) throw new Exception("can't make CD-image");
  return path;
}

void ImageMaker::addImageArguments(Process& tool, bool separateErrors, bool toGrowisofs) {
  BurnOptions& options = context_.burnOptions();
  MediumStatus& status = context_.mediumStatus();
  // This must come before the arguments are composed, as they take the "-C" offsets from the
  // status record.
  if (image::needsMultiSessionInfo(status, options.medium)) context_.readMultiSessionInfo();
  tool.setLog(context_.nextChildLogName());
  image::Inputs inputs = gatherInputs();
  if (toGrowisofs) inputs.imageOnTheFly = true;  // growisofs refuses "-o"
  for (const std::string& arg : image::arguments(options, status, inputs))
    tool.addArgText(String(arg));
  tool.keepDescriptors(context_.keptDescriptors());
  context_.launcher().starting(tool);
  // A streamed CD image leaves standard output to the image bytes.
  bool separate = separateErrors || (inputs.imageOnTheFly && options.medium.rfind("CD-R", 0) == 0);
  // The working directory gives "." and the entries of the exclude list their meaning.
  std::string directory = context_.firstTrack();
  tool.start(directory.c_str(), separate);
}

void ImageMaker::run() {
  WriterStatus* entry = statusEntry(context_.writerNumber());
  if (entry) {
    entry->percent = 0;
    entry->state = WriterStatus::kCreatingImage;
  }
  LOG_PRINT(2, STR + "Server::run_mkisofs " + context_.firstTrack());

  Process tool(String(context_.launcher().program(mkisofsPath())));
  // The same setting makes gatherInputs drop "-o", so the tool either prints the size or writes
  // the image file.
  if (Config::get().plain().imageOnTheFly) tool.addArg("-print-size");
  addImageArguments(tool);

  MediumStatus& status = context_.mediumStatus();
  for (;;) {
    const String* line = nullptr;
    try {
      // The timeout applies to each line, not to the whole run: a long image is fine as long as
      // the tool keeps talking.
      line = tool.readLine(lineTimeout_);
    } catch (Exception* e) {
      // Exceptions are thrown as pointers. This one is replaced by another, so it has to be freed
      // here.
      std::unique_ptr<Exception> owned(e);
      tool.terminate();
      throw new Exception("mkisofs timeout");
    }
    if (!line) break;
    const std::string text = line->str();
    context_.sendToClient("MKISOFS", text);
    image::LineInfo info = image::parseLine(text);
    // A negative field leaves the value of an earlier line in place.
    if (info.totalExtents >= 0) status.imageExtents = info.totalExtents;
    if (info.extentsWrittenKB >= 0) {
      status.extentsWritten = info.extentsWrittenKB;
      theLog.printf3("mkisofs extentsWritten = %ld MB", info.extentsWrittenKB / 1024);
    }
    if (info.kbyte >= 0) context_.sendHintLine("KByte " + std::to_string(info.kbyte));
    if (info.hasPercent) {
      char hint[64];
      snprintf(hint, sizeof hint, "%s %f", "percentDone", info.percent);
      context_.sendHintLine(hint);
      // The status table holds whole percents: 12.34 is stored as 12.
      if (entry) entry->percent = static_cast<int>(info.percent);
    }
  }
  // The exit status is judged only after the output has ended, so the client has already received
  // the tool's own error lines.
  if (tool.getResult() != 0) throw new Exception("can't make CD-image");
}
