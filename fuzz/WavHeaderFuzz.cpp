// The first bytes of a WAV file (an uploaded or linked track) through the
// header reader; and the header the converter writes, read back.
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/Exception.h"
#include "fuzz/FuzzInput.h"
#include "protocol/WavHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    WavHeader h = WavHeader::parse(data, size);
    fuzz::check(h.format == 1);
    fuzz::check(h.seconds() >= 0);
    fuzz::check(h.seconds() <= 0xffffffffLL);
    (void)h.isCdFormat();
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    fuzz::check(size < WavHeader::kSize || std::memcmp(data, "RIFF", 4) != 0 ||
                std::memcmp(data + 8, "WAVE", 4) != 0 || data[20] != 1 || data[21] != 0);
  }
  // The converter's own header for any length reads back as CD format with
  // that length (cut where a RIFF file can describe no more).
  unsigned long length = 0;
  for (size_t i = 0; i < size && i < 8; ++i) length = (length << 8) | data[i];
  unsigned char out[WavHeader::kSize];
  WavHeader::writeCd(out, length);
  WavHeader back = WavHeader::parse(out, sizeof out);
  fuzz::check(back.isCdFormat() && back.byteRate == WavHeader::kCdByteRate);
  fuzz::check(back.dataSize == (length > 0xffffffffUL - 36 ? 0xffffffffUL - 36 : length));
  fuzz::check(back.riffSize == back.dataSize + 36);
  return 0;
}
