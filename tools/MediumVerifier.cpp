/*
 * Compares a source with a written medium, tree against tree or byte range against byte range, and
 * hands progress and differences as lines to one output callback. The tree walk pairs both sides
 * by name, gives regular files to a chunked content comparison, then looks at the medium's entries
 * that no source name matched. Differences are counted rather than thrown, so the walk goes on and
 * the caller judges by the count. The byte counter and the last printed megabyte belong to the
 * whole run, so printed progress only rises.
 */
#include "tools/MediumVerifier.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "tools/UdfMedium.h"

namespace {

constexpr uint64_t kMegabyte = 1024 * 1024;
constexpr long kChunkBlocks = 32;    // 64 KiB per read
constexpr int kMaxBlockErrors = 10;  // block differences listed one by one

// Reads up to `size` bytes, retrying interrupted and short reads.
ssize_t readFully(int fd, void* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, static_cast<char*>(buffer) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // End of input gives a short count, a read error gives -1 with errno set; callers tell the two
    // apart by this.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Closes the descriptor on each way out of a scope. A copy would close it twice, so it stays a
// plain local variable.
struct Closer {
  int fd;
  ~Closer() {
    if (fd >= 0) close(fd);
  }
};

// Plain ISO 9660 names (a volume without Rock Ridge and Joliet) are upper
// case with other characters replaced by "_"; the library gives them in
// lower case. Source names are compared in that form.
std::string isoForm(const std::string& name) {
  // Works byte by byte: "Read Me-1.TXT" becomes "read_me_1.txt", and a two-byte UTF-8 letter
  // becomes two underscores.
  std::string form = name;
  for (char& c : form) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
    if (!plain) c = '_';
  }
  return form;
}

}  // namespace

// Only a reference is kept, so the medium must outlive the verifier.
MediumVerifier::MediumVerifier(IsoMedium& medium, Output out)
    : medium_(medium), out_(std::move(out)) {}

std::string MediumVerifier::printable(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  // Unsigned, because a signed byte of 0x80 or above would count as below 0x20; UTF-8 names pass
  // through unchanged. A newline becomes \012.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == '\\') {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\%03o", c);
      result += escaped;
    } else {
      result += static_cast<char>(c);
    }
  }
  return result;
}

// Nothing is escaped here: a name must go through printable() before it is put into the text.
void MediumVerifier::error(const std::string& text) {
  ++errors_;
  out_("error: " + text);
}

void MediumVerifier::progress(uint64_t bytes) {
  done_ += bytes;
  // Rounds down and prints only the newest value: a step from 0 to 3.5 megabytes gives the single
  // line "3".
  long megabytes = static_cast<long>(done_ / kMegabyte);
  if (megabytes > reported_) {
    reported_ = megabytes;
    out_(std::to_string(megabytes));
  }
}

void MediumVerifier::finish(uint64_t totalBytes) {
  // Rounds up, unlike progress(): after 1.5 megabytes the last line was "1", and this adds "2". A
  // value already reached is not printed again.
  long megabytes = static_cast<long>((totalBytes + kMegabyte - 1) / kMegabyte);
  if (megabytes > reported_) {
    reported_ = megabytes;
    out_(std::to_string(megabytes));
  }
}

void MediumVerifier::compareTree(int sourceDir) {
  IsoMedium::Entry root = medium_.root();
  // Must be set before the walk, since reportExtra() holds the first block of unmatched files
  // against it.
  newData_ = root.extent;
  compareDirectory(sourceDir, "", root, 0);
}

void MediumVerifier::compareDirectory(int sourceDir, const std::string& path,
                                      const IsoMedium::Entry& dir, int depth) {
  std::vector<IsoMedium::Entry> entries;
  std::string problem;
  if (!medium_.readDirectory(dir, entries, problem)) {
    error(problem + " (" + printable(path.empty() ? "/" : path) + ")");
    return;
  }
  progress(dir.size);
  const bool isoNames = std::string(medium_.naming()) == "ISO 9660";
  // The pointers lead into `entries`, which must not change while the map is in use. Where two
  // entries share a key, the later one wins.
  std::map<std::string, const IsoMedium::Entry*> onMedium;
  for (const IsoMedium::Entry& entry : entries)
    onMedium[isoNames ? isoForm(entry.name) : entry.name] = &entry;

  // The source's names, sorted so that the lines come in a stable order.
  std::set<std::string> names;
  // closedir() also closes the descriptor given to fdopendir(), so a duplicate is listed and
  // `sourceDir` stays open for fstatat() and openat() below.
  int listFd = dup(sourceDir);
  DIR* listing = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (!listing) {
    if (listFd >= 0) close(listFd);
    error("cannot list " + printable(path.empty() ? "the source" : path) + ": " + strerror(errno));
    return;
  }
  while (struct dirent* d = readdir(listing)) {
    if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0) names.insert(d->d_name);
  }
  closedir(listing);

  std::set<std::string> seen;
  for (const std::string& name : names) {
    std::string child = path + "/" + name;
    // Links are followed, as the image tool follows them.
    struct stat info;
    if (fstatat(sourceDir, name.c_str(), &info, 0) != 0) {
      error("cannot read " + printable(child) + ": " + strerror(errno));
      continue;
    }
    auto found = onMedium.find(isoNames ? isoForm(name) : name);
    if (found == onMedium.end()) {
      // Pipes, sockets and device files are not expected on the medium, so their absence gives no
      // error.
      if (S_ISDIR(info.st_mode) || S_ISREG(info.st_mode)) error("missing " + printable(child));
      continue;
    }
    const IsoMedium::Entry& entry = *found->second;
    // Noted before the kinds are compared, so that a mismatch is not reported a second time as
    // extra. The medium's own spelling is stored because the last loop looks it up.
    seen.insert(entry.name);
    if (S_ISDIR(info.st_mode)) {
      if (!entry.directory) {
        error(printable(child) + " is a directory in the source but a file on the medium");
        continue;
      }
      // The root has depth 0, so directories down to depth 255 are entered. This bounds the
      // recursion and the one child descriptor that each level holds open.
      if (depth >= kMaxDepth) {
        error(printable(child) + " lies too deep");
        continue;
      }
      int childFd = openat(sourceDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (childFd < 0) {
        error("cannot open " + printable(child) + ": " + strerror(errno));
        continue;
      }
      Closer closer{childFd};
      compareDirectory(childFd, child, entry, depth + 1);
    } else if (S_ISREG(info.st_mode)) {
      if (entry.directory) {
        error(printable(child) + " is a file in the source but a directory on the medium");
        continue;
      }
      compareFile(sourceDir, name, child, entry);
    }
  }
  for (const IsoMedium::Entry& entry : entries)
    if (!seen.count(entry.name)) reportExtra(path + "/" + entry.name, entry, depth);
}

void MediumVerifier::reportExtra(const std::string& path, const IsoMedium::Entry& entry,
                                 int depth) {
  if (!entry.directory) {
    // An empty file has no data whose place could date it, so it is passed over. With newData_ at
    // 5000, a file at block 4200 is carried over and one at 5100 is extra.
    if (entry.size > 0 && entry.extent >= newData_) error("extra " + printable(path));
    return;
  }
  // A directory the source lacks: what it holds of this session is extra
  // (each directory once, however many paths lead to it).
  if (depth >= kMaxDepth || !extraDirectories_.insert(entry.extent).second) return;
  // The directory itself gives no line; only the files found below it decide.
  std::vector<IsoMedium::Entry> entries;
  std::string problem;
  if (!medium_.readDirectory(entry, entries, problem)) {
    error(problem + " (" + printable(path) + ")");
    return;
  }
  for (const IsoMedium::Entry& child : entries)
    reportExtra(path + "/" + child.name, child, depth + 1);
}

// Defined here, where UdfMedium is a complete type; the header only declares it, and the
// unique_ptr needs the full type to delete it.
MediumVerifier::~MediumVerifier() = default;

void MediumVerifier::compareFile(int sourceDir, const std::string& name, const std::string& path,
                                 const IsoMedium::Entry& entry) {
  // Non-blocking, so that a name swapped for a pipe cannot stall the run;
  // what was opened is checked again on the descriptor.
  int fd = openat(sourceDir, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error("cannot open " + printable(path) + ": " + strerror(errno));
    return;
  }
  Closer closer{fd};
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    error(printable(path) + " is no longer a file");
    return;
  }
  uint64_t size = static_cast<uint64_t>(info.st_size);
  uint64_t onMedium = entry.size;
  constexpr uint64_t kFourGiB = 1ULL << 32;
  // A source of 5368709120 bytes (5 GiB) matches a record of 1073741824, the remainder modulo
  // 2^32. The flag is set before the call, so an opener that returned null is not asked again.
  if (size != onMedium && size >= kFourGiB && size % kFourGiB == onMedium && !udfTried_ &&
      udfOpener_) {
    udfTried_ = true;
    udf_ = udfOpener_();
  }
  // Tested anew because an earlier file may have opened the UDF tree. Unless the first blocks
  // agree, the ISO size stands and the mismatch is reported.
  if (size != onMedium && size >= kFourGiB && size % kFourGiB == onMedium && udf_) {
    uint64_t udfSize = 0, udfBlock = 0;
    if (udf_->file(path, udfSize, udfBlock) && udfBlock == entry.extent) onMedium = udfSize;
  }
  if (size != onMedium) {
    error("size of " + printable(path) + " differs: " + std::to_string(entry.size) +
          " bytes on the medium, " + std::to_string(size) + " in the source");
    // The contents are skipped, but their bytes still count so that progress keeps up.
    progress(entry.size);
    return;
  }
  std::vector<char> source(kChunkBlocks * IsoMedium::kBlock), disc(source.size());
  uint64_t offset = 0;
  bool differs = false;
  while (offset < size) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(source.size(), size - offset));
    ssize_t got = readFully(fd, source.data(), want);
    if (got != static_cast<ssize_t>(want)) {
      error("cannot read " + printable(path) + " in the source" +
            (got < 0 ? std::string(": ") + strerror(errno) : std::string(" (it shrank)")));
      return;
    }
    // The medium is read in whole blocks: 5000 wanted bytes take 3 blocks, of which only 5000
    // bytes are compared. The offset is a multiple of the chunk size here, so the division below
    // is exact.
    long blocks = static_cast<long>((want + IsoMedium::kBlock - 1) / IsoMedium::kBlock);
    long lsn = static_cast<long>(entry.extent + offset / IsoMedium::kBlock);
    if (medium_.read(disc.data(), lsn, blocks) < static_cast<long>(want)) {
      error("cannot read " + printable(path) + " on the medium at byte " + std::to_string(offset));
      return;
    }
    if (!differs && memcmp(source.data(), disc.data(), want) != 0) {
      // memcmp() found a difference within `want`, so the search ends inside the buffers. Later
      // chunks are still read, which finds unreadable places, but no second difference is reported
      // for the file.
      size_t at = 0;
      while (source[at] == disc[at]) ++at;
      error(printable(path) + " differs at byte " + std::to_string(offset + at));
      differs = true;
    }
    offset += want;
    progress(want);
  }
}

// Reads `source` from its current position, which must be the first byte to compare.
void MediumVerifier::compareBytes(int source, uint64_t length, long start) {
  std::vector<char> wanted(kChunkBlocks * IsoMedium::kBlock), disc(wanted.size());
  uint64_t offset = 0;
  long differing = 0;
  while (offset < length) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(wanted.size(), length - offset));
    ssize_t got = readFully(source, wanted.data(), want);
    if (got != static_cast<ssize_t>(want)) {
      error("cannot read the source at byte " + std::to_string(offset) +
            (got < 0 ? std::string(": ") + strerror(errno) : std::string()));
      break;
    }
    long blocks = static_cast<long>((want + IsoMedium::kBlock - 1) / IsoMedium::kBlock);
    long lsn = start + static_cast<long>(offset / IsoMedium::kBlock);
    long read = medium_.read(disc.data(), lsn, blocks);
    if (read < static_cast<long>(want)) {
      error("the medium ends before byte " + std::to_string(offset + (read > 0 ? read : 0)) +
            " of " + std::to_string(length));
      // Leaves only the loop, so that the total after it is still reported.
      break;
    }
    for (long b = 0; b < blocks; ++b) {
      size_t from = static_cast<size_t>(b) * IsoMedium::kBlock;
      // The last block may be partial: of 5000 bytes, the third block compares 904.
      size_t n = std::min<size_t>(IsoMedium::kBlock, want - from);
      if (memcmp(wanted.data() + from, disc.data() + from, n) == 0) continue;
      // Counts on past the limit: 12 differing blocks give ten lines and then the total of 12.
      // Block numbers are relative to `start`.
      if (++differing <= kMaxBlockErrors)
        error("block " + std::to_string(offset / IsoMedium::kBlock + b) +
              " differs from the source");
    }
    offset += want;
    progress(want);
  }
  if (differing > kMaxBlockErrors)
    error(std::to_string(differing) + " blocks differ from the source");
}
