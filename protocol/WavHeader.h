// The canonical 44-byte header of a RIFF/WAVE file: what the server reads of
// a WAV file (to decide whether a linked track is already in CD format, and
// for its playing time in the export listing) and what it writes in front of
// every converted track.
//
// parse is a pure function of the bytes, so that it can be tested with tables
// and fuzzed; all numbers are little-endian.
#pragma once

#include <cstddef>

struct WavHeader {
  static constexpr size_t kSize = 44;
  static constexpr unsigned long kCdRate = 44100;
  static constexpr unsigned long kCdByteRate = 176400;  // 44100 x 2 channels x 2 bytes

  int format = 0;              // offset 20; 1 is PCM
  int channels = 0;            // offset 22
  unsigned long rate = 0;      // offset 24, samples per second
  unsigned long byteRate = 0;  // offset 28
  int blockAlign = 0;          // offset 32, bytes per sample frame
  int bitsPerSample = 0;       // offset 34
  unsigned long riffSize = 0;  // offset 4: the file's length minus 8
  unsigned long dataSize = 0;  // offset 40

  // Reads the first `size` bytes of a file. Throws Exception* "is not a WAV"
  // (fewer than 44 bytes, no "RIFF" at 0 or no "WAVE" at 8) and "has an
  // invalid format" (a format code other than 1).
  static WavHeader parse(const unsigned char* bytes, size_t size);

  // 44,100 Hz, two channels, 16 bits a sample (block alignment x 8 divided by
  // the channel count).
  bool isCdFormat() const;
  // Whole seconds of the data: dataSize / byteRate (0 when byteRate is 0).
  long long seconds() const;

  // The header of a CD-format track with `dataBytes` bytes of samples.
  static void writeCd(unsigned char out[kSize], unsigned long dataBytes);
};
