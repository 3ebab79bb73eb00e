/*
 * Decodes and builds the 44-byte WAV header at fixed offsets, with no file access of its own.
 * parse turns raw bytes into the fields, and isCdFormat and seconds derive their answers from
 * those fields alone. writeCd goes the other way and needs nothing but a byte count.
 */
#include "protocol/WavHeader.h"

#include <cstring>

#include "core/Exception.h"

namespace {

unsigned long le16(const unsigned char* p) { return p[0] | (p[1] << 8); }
unsigned long le32(const unsigned char* p) { return le16(p) | (le16(p + 2) << 16); }

void put16(unsigned char* p, unsigned long v) {
  p[0] = static_cast<unsigned char>(v & 0xff);
  p[1] = static_cast<unsigned char>((v >> 8) & 0xff);
}
void put32(unsigned char* p, unsigned long v) {
  put16(p, v & 0xffff);
  put16(p + 2, (v >> 16) & 0xffff);
}

}  // namespace

WavHeader WavHeader::parse(const unsigned char* bytes, size_t size) {
  // The length test comes first, so that memcmp never reads past a short buffer.
  if (size < kSize || std::memcmp(bytes, "RIFF", 4) != 0 || std::memcmp(bytes + 8, "WAVE", 4) != 0)
    throw new Exception("is not a WAV");
  WavHeader h;
  h.format = static_cast<int>(le16(bytes + 20));
  if (h.format != 1) throw new Exception("has an invalid format");
  h.riffSize = le32(bytes + 4);
  h.channels = static_cast<int>(le16(bytes + 22));
  h.rate = le32(bytes + 24);
  h.byteRate = le32(bytes + 28);
  h.blockAlign = static_cast<int>(le16(bytes + 32));
  h.bitsPerSample = static_cast<int>(le16(bytes + 34));
  h.dataSize = le32(bytes + 40);
  return h;
}

bool WavHeader::isCdFormat() const {
  // The channel test comes first and guards the division; a block alignment of 4 gives 4 x 8 / 2 =
  // 16.
  return channels == 2 && blockAlign * 8 / channels == 16 && rate == kCdRate;
}

long long WavHeader::seconds() const {
  return byteRate == 0 ? 0 : static_cast<long long>(dataSize / byteRate);
}

void WavHeader::writeCd(unsigned char out[kSize], unsigned long dataBytes) {
  // A RIFF file cannot describe more than 4 GiB; far beyond any CD track.
  if (dataBytes > 0xffffffffUL - 36) dataBytes = 0xffffffffUL - 36;
  std::memcpy(out, "RIFF", 4);
  // Fits 32 bits after the clamp: the largest data size, 4294967259, gives 4294967295 here.
  put32(out + 4, dataBytes + 36);
  std::memcpy(out + 8, "WAVEfmt ", 8);
  put32(out + 16, 16);
  put16(out + 20, 1);
  put16(out + 22, 2);
  put32(out + 24, kCdRate);
  put32(out + 28, kCdByteRate);
  put16(out + 32, 4);
  put16(out + 34, 16);
  std::memcpy(out + 36, "data", 4);
  put32(out + 40, dataBytes);
}
