#include "burn/SessionCheck.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "burn/ImageMaker.h"
#include "burn/ProjectSize.h"
#include "core/DiscImage.h"
#include "core/Exception.h"
#include "core/MediumCapacity.h"
#include "os/FileDescriptor.h"
#include "os/Io.h"

namespace {

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The start of the file at `path` (less when it is shorter, "" when it
// cannot be read). Opened without waiting: a FIFO put in its place answers
// nothing rather than holding the job.
std::string header(const std::string& path) {
  FileDescriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file) return "";
  std::string bytes(discimage::kHeaderBytes, '\0');
  bytes.resize(os::readFull(file.get(), bytes.data(), bytes.size()));
  return bytes;
}

}  // namespace

SessionCheck::SessionCheck(BurnContext& context) : context_(context) {}

std::string SessionCheck::refusal(const std::vector<std::string>& trackPaths,
                                  const std::string& medium) {
  for (size_t i = 0; i < trackPaths.size(); ++i) {
    const std::string& path = trackPaths[i];
    if (isDirectory(path)) {
      // ISO 9660 gives a file of 4 GiB or more no true size; on DVD and BD
      // UDF does, and no CD can hold such a file at all.
      if (i == 0 && capacity::isCD(medium)) {
        std::string large = image::largeFile(path);
        if (!large.empty())
          return large + " is 4 GiB or more: such a file fits on DVD and BD media only, not on " +
                 (medium.empty() ? std::string("a CD") : medium);
      }
      continue;
    }
    if (endsWith(path, ".wav") && !capacity::isCD(medium))
      return "audio tracks are written on CDs only, not on " + medium;
    if (endsWith(path, ".iso")) {
      std::string notImage = discimage::refusal(header(path));
      if (!notImage.empty()) return "the image (track " + std::to_string(i + 1) + ") " + notImage;
    }
  }
  return "";
}

void SessionCheck::beforeReservation() {
  std::vector<std::string> tracks = context_.trackPaths();
  // A linked track whose link now leads out of the export directory is not
  // read here either: refused as the writers refuse it.
  std::string refused = image::untrustedTrackMessage(tracks, image::exportDirectories());
  if (refused.empty()) refused = refusal(tracks, context_.burnOptions().medium);
  if (!refused.empty()) throw new Exception(String(refused));
  ProjectSize(context_).checkBeforeReservation();
}
