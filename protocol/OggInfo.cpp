#include "protocol/OggInfo.h"

#include <climits>

#include "core/Exception.h"
#include "protocol/ByteReader.h"

namespace {

constexpr long long kTail = 16384;

// Reads until `pattern` (of `length` bytes) was seen; false at the end. The
// patterns used here have no proper prefix that is also a suffix, so a
// mismatch only needs to look at the byte itself again.
bool find(ByteReader& input, const char* pattern, int length) {
  int matched = 0;
  for (int c; (c = input.get()) >= 0;) {
    if (c == static_cast<unsigned char>(pattern[matched])) {
      if (++matched == length) return true;
    } else {
      matched = c == static_cast<unsigned char>(pattern[0]) ? 1 : 0;
    }
  }
  return false;
}

}  // namespace

OggInfo::OggInfo(const std::string& path) {
  ByteReader input(path);
  analyse(input);
}

OggInfo::OggInfo(ByteReader& input) { analyse(input); }

void OggInfo::analyse(ByteReader& input) {
  if (!find(input, "\x01vorbis", 7)) throw new Exception("no Vorbis identification header");
  unsigned long version = 0;
  if (!input.le32(version)) throw new Exception("Unexpected end of input stream");
  if (version > 0) throw new Exception("unknown vorbis_version %lu", version);
  int c = input.get();
  if (c < 0 || !input.le32(sampleRate)) throw new Exception("Unexpected end of input stream");
  channels = c;
  if (input.size() - kTail > input.position()) input.skipTo(input.size() - kTail);
  // Pages: "OggS", the stream structure version 0, the header type, the
  // granule position (64 bits, little-endian).
  while (find(input, "OggS", 4)) {
    if (input.get() != 0) continue;
    int type = input.get();
    unsigned long long position = 0;
    if (type < 0 || !input.le64(position)) break;
    // 2: first page of a stream, 4: last page. A granule of all ones marks a
    // page on which no packet ends: no sample count.
    if ((type & 6) != 0 && position != ~0ULL) granule = position;
  }
}

long long OggInfo::seconds() const {
  if (sampleRate < 1) return 0;
  // The granule is any 64-bit value the file holds: a quotient beyond what
  // the signed result holds is cut, never shown as a negative time.
  unsigned long long whole = granule / sampleRate;
  return whole > static_cast<unsigned long long>(LLONG_MAX) ? LLONG_MAX
                                                            : static_cast<long long>(whole);
}
