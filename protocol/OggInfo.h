// What the export listing reads of an Ogg Vorbis file: the identification
// header (channels, sample rate) and the granule position of the last page
// that begins or ends a stream, which counts the samples played. Only the
// last 16 KiB of a long file are searched for pages.
#pragma once

#include <string>

class ByteReader;

class OggInfo {
 public:
  int channels = 0;
  unsigned long sampleRate = 0;
  unsigned long long granule = 0;  // of the last page with the first- or last-page flag

  // Throws Exception* "Cannot open " + path, "no Vorbis identification
  // header", "Unexpected end of input stream", "unknown vorbis_version N".
  explicit OggInfo(const std::string& path);
  // The same analysis of any input (pure: tests and fuzzing).
  explicit OggInfo(ByteReader& input);

  // Whole seconds: granule / sampleRate (0 when the rate is below 1; cut at
  // the largest long long, so never negative).
  long long seconds() const;

 private:
  void analyse(ByteReader& input);
};
