// An Ogg Vorbis file's bytes through the reader of the export listing
// (identification header, granule of the last stream page), from memory and
// from a file: the two forms of the byte reader must agree, and a playing
// time is never negative.
#include <cstdint>
#include <memory>
#include <string>

#include "core/Exception.h"
#include "fuzz/FuzzInput.h"
#include "protocol/ByteReader.h"
#include "protocol/OggInfo.h"

namespace {

struct Result {
  bool ok = false;
  std::string error;
  int channels = 0;
  unsigned long rate = 0;
  unsigned long long granule = 0;
  long long seconds = 0;
};

Result analyse(ByteReader& input) {
  Result r;
  try {
    OggInfo info(input);
    r.ok = true;
    r.channels = info.channels;
    r.rate = info.sampleRate;
    r.granule = info.granule;
    r.seconds = info.seconds();
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    r.error = e->what();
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
  fuzz::check(m.ok == f.ok && m.error == f.error && m.channels == f.channels && m.rate == f.rate &&
              m.granule == f.granule && m.seconds == f.seconds);
  if (m.ok) {
    fuzz::check(m.channels >= 0 && m.channels <= 255);
    fuzz::check(m.seconds >= 0);
  }
  return 0;
}
