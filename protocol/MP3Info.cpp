#include "protocol/MP3Info.h"

#include "core/Exception.h"
#include "protocol/ByteReader.h"

namespace {

// kbit/s by bit-rate index. Index 0 (free format) counts as 1 kbit/s, so that
// a time can still be computed; index 15 is never a frame header.
// MPEG-1 layers I, II, III (ISO/IEC 11172-3), MPEG-2 layer I and the table
// that layers II and III share (ISO/IEC 13818-3).
constexpr int kMpeg1[3][16] = {
    {1, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
    {1, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
    {1, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}};
constexpr int kMpeg2[2][16] = {
    {1, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
    {1, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}};
constexpr int kRates[2][4] = {{44100, 48000, 32000, -1}, {22050, 24000, 16000, -1}};

int nextOrFail(ByteReader& input) {
  int c = input.get();
  if (c < 0) throw new Exception("is not a MP3");
  return c;
}

}  // namespace

MP3Info::MP3Info(const std::string& path) {
  ByteReader input(path);
  analyse(input);
}

MP3Info::MP3Info(ByteReader& input) { analyse(input); }

void MP3Info::analyse(ByteReader& input) {
  // A frame header begins with 0xFF, a byte of at least 0xF0 (the rest of
  // the sync, MPEG-1 or MPEG-2) and a byte whose bit-rate index is not 15.
  // The three bytes slide over the file one byte at a time, since a header
  // may begin inside bytes that looked like the start of one (a run of 0xFF
  // in front of the first frame, say).
  int a = nextOrFail(input), b = nextOrFail(input), c = nextOrFail(input);
  offset = 0;
  while (!(a == 0xff && b >= 0xf0 && c < 0xf0)) {
    a = b;
    b = c;
    c = nextOrFail(input);
    ++offset;
  }
  version = (b & 0x08) ? 1 : 2;
  static constexpr int kLayers[4] = {0, 3, 2, 1};
  layer = kLayers[(b >> 1) & 3];
  // The reserved layer value has no table row: such a file is no MP3.
  if (layer == 0) throw new Exception("is not a MP3");
  int index = c >> 4;
  bitRate = version == 1 ? kMpeg1[layer - 1][index] : kMpeg2[layer == 1 ? 0 : 1][index];
  sampleRate = kRates[version - 1][(c >> 2) & 3];
  int d = input.get();
  channels = (d >= 0 && (d & 0xc0) == 0xc0) ? 1 : 2;
  size = input.size();
  byteRate = bitRate * 125;
}

long long MP3Info::seconds() const { return byteRate < 1 ? 0 : size / byteRate; }
