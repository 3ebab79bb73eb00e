#include "protocol/ExportListing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/Exception.h"
#include "os/Directory.h"
#include "os/FileDescriptor.h"
#include "os/Io.h"
#include "os/TrustedLinks.h"
#include "protocol/ArgumentCodec.h"
#include "protocol/MP3Info.h"
#include "protocol/OggInfo.h"
#include "protocol/WavHeader.h"

namespace {

bool endsWith(const std::string& name, const char* lower, const char* upper) {
  return name.ends_with(lower) || name.ends_with(upper);
}

long long wavSeconds(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw new Exception(STR + "Cannot open " + path);
  unsigned char header[WavHeader::kSize];
  size_t got = os::readFull(fd.get(), header, sizeof header);
  return WavHeader::parse(header, got).seconds();
}

}  // namespace

namespace ExportListing {

std::string audioSuffix(const std::string& name, const std::string& path) {
  if (endsWith(name, ".mp3", ".MP3")) return " MP3 " + std::to_string(MP3Info(path).seconds());
  if (endsWith(name, ".ogg", ".OGG")) return " OGG " + std::to_string(OggInfo(path).seconds());
  if (endsWith(name, ".wav", ".WAV")) return " WAV " + std::to_string(wavSeconds(path));
  return "";
}

void list(const std::string& exportDir, const std::string& dir,
          const std::function<void(const std::string&)>& send) {
  codec::checkFileName(dir);
  std::string base = exportDir + "/" + dir;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // The links of the export directory are followed under the rule that
  // linkFile and linkTrack obey: a directory reached only through another
  // user's link is not there, and is not listed.
  const TrustedLinks rule(exportDir);
  std::string realBase;
  if (!rule.reaches(base, &realBase)) throw new Exception("not a directory");
  Directory listing(realBase);
  if (!listing.isOpen()) throw new Exception("not a directory");
  for (std::string name; listing.nextName(name);) {
    // An entry that is an untrusted link is shown as one that cannot be
    // examined: neither its target's kind and size nor its header are read.
    std::string path;
    struct stat st;
    bool examined = rule.reachesFrom(realBase, name, &path) && ::stat(path.c_str(), &st) == 0;
    bool directory = examined && S_ISDIR(st.st_mode);
    long long size = examined ? static_cast<long long>(st.st_size) : 0;
    // Only a regular file has a playing time: anyone who may write to the
    // export directory could name a FIFO (whose open waits for a writer for
    // ever) or a link to a device "x.wav", and a dangling link has no
    // header to read.
    std::string suffix = examined && S_ISREG(st.st_mode) ? audioSuffix(name, path) : "";
    send(std::string(directory ? "d" : "f") + " " + std::to_string(size) + " " +
         codec::encodeName(name) + suffix);
  }
}

}  // namespace ExportListing
