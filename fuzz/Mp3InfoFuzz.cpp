// An MP3 file's bytes through the frame-header reader of the export
// listing, from memory and from a file (the two forms of the byte reader
// must agree). The frame it reports must be one: the sync at its offset,
// and no earlier position holding a frame header.
#include <cstdint>
#include <memory>
#include <string>

#include "core/Exception.h"
#include "fuzz/FuzzInput.h"
#include "protocol/ByteReader.h"
#include "protocol/MP3Info.h"

namespace {

// The reader's rule of a frame header: 0xFF, a byte of at least 0xF0 (the
// sync and MPEG-1 or MPEG-2), then a byte whose bit-rate index is not 15.
bool frameAt(const uint8_t* data, size_t size, size_t at) {
  return at + 3 <= size && data[at] == 0xff && data[at + 1] >= 0xf0 && data[at + 2] < 0xf0;
}

struct Result {
  bool ok = false;
  long long offset = 0, size = 0, seconds = 0;
  int version = 0, layer = 0, bitRate = 0, sampleRate = 0, channels = 0;
};

Result analyse(ByteReader& input) {
  Result r;
  try {
    MP3Info info(input);
    r.ok = true;
    r.offset = info.offset;
    r.size = info.size;
    r.seconds = info.seconds();
    r.version = info.version;
    r.layer = info.layer;
    r.bitRate = info.bitRate;
    r.sampleRate = info.sampleRate;
    r.channels = info.channels;
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteReader memory(data, size);
  Result m = analyse(memory);
  static fuzz::MemoryFile file;
  ByteReader fromFile("/proc/self/fd/" + std::to_string(file.hold(data, size)));
  Result f = analyse(fromFile);
  fuzz::check(m.ok == f.ok && m.offset == f.offset && m.size == f.size && m.seconds == f.seconds &&
              m.bitRate == f.bitRate && m.channels == f.channels);

  size_t first = 0;
  while (first < size && !frameAt(data, size, first)) ++first;
  if (!m.ok) {
    // Refused: no frame header at all, or the first one has the reserved layer.
    fuzz::check(first == size || ((data[first + 1] >> 1) & 3) == 0);
    return 0;
  }
  fuzz::check(m.offset >= 0 && static_cast<size_t>(m.offset) == first);
  fuzz::check(m.size == static_cast<long long>(size));
  fuzz::check(m.version == 1 || m.version == 2);
  fuzz::check(m.layer >= 1 && m.layer <= 3);
  fuzz::check(m.bitRate >= 1 && m.bitRate <= 448);
  fuzz::check(m.channels == 1 || m.channels == 2);
  fuzz::check(m.seconds >= 0 && m.seconds <= static_cast<long long>(size));
  return 0;
}
