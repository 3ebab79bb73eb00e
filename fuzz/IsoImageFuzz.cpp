// A disc image (a user's upload, or a disc a user brought) through the verify
// tool's ISO 9660 reader: the session chain, the volume descriptors and the
// directory tree with its Rock Ridge and Joliet names, walked as the
// verifier walks it (to a bounded depth and breadth here, so that one input
// stays quick). Every call must end; the image never makes the reader read
// outside what it asked for.
//
// The input is the image from block 16 on: the 16 blocks before it (the
// system area) are zeros that no reader looks at, and leaving them out keeps
// inputs small enough to mutate well.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "tools/IsoMedium.h"

namespace {

constexpr size_t kSystemArea = 16 * IsoMedium::kBlock;
constexpr int kMaxDepth = 6;
constexpr int kMaxDirectories = 64;

void walk(IsoMedium& medium, const IsoMedium::Entry& dir, int depth, int& directories) {
  if (depth > kMaxDepth || ++directories > kMaxDirectories) return;
  std::vector<IsoMedium::Entry> entries;
  std::string error;
  if (!medium.readDirectory(dir, entries, error)) {
    fuzz::check(!error.empty());
    return;
  }
  for (const IsoMedium::Entry& entry : entries) {
    fuzz::check(entry.name.size() <= 255 * 8);  // a record's name, or its Rock Ridge pieces
    if (entry.directory) walk(medium, entry, depth + 1, directories);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<uint8_t> image;
  image.assign(kSystemArea, 0);
  image.insert(image.end(), data, data + size);
  static fuzz::MemoryFile file;
  int fd = file.hold(image.data(), image.size());
  std::string error;
  std::unique_ptr<IsoMedium> medium = IsoMedium::open("image", fd, true, error);
  if (!medium) {
    fuzz::check(!error.empty());
    return 0;
  }
  long last = medium->lastSessionStart();
  fuzz::check(last >= 0);
  for (long start : {0L, last}) {
    if (!medium->readSession(start, error)) {
      fuzz::check(!error.empty());
      continue;
    }
    (void)medium->preparer();
    (void)medium->volumeEnd();
    (void)medium->naming();
    int directories = 0;
    walk(*medium, medium->root(), 0, directories);
    // A few blocks as the byte comparison reads them.
    std::vector<uint8_t> blocks(4 * IsoMedium::kBlock);
    long got = medium->read(blocks.data(), start + 16, 4);
    fuzz::check(got >= 0 && got <= 4 * IsoMedium::kBlock);
  }
  return 0;
}
