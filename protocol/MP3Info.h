// What the server reads of an MP3 file: the first frame header, found by the
// frame sync, and the file size. The export listing derives the playing time
// from them (size over the first frame's byte rate, exact for constant bit
// rate files).
#pragma once

#include <string>

class ByteReader;

class MP3Info {
 public:
  long long offset = 0;  // position of the first frame header
  int version = 0;       // 1 MPEG-1, 2 MPEG-2
  int layer = 0;         // 1, 2, 3; 0 for the reserved value
  int bitRate = 0;       // kbit/s of the first frame
  int byteRate = 0;      // bitRate x 125
  int sampleRate = 0;    // Hz; -1 for the reserved value
  int channels = 0;      // 1 single channel, else 2
  long long size = 0;    // bytes of the file; 0 when it cannot be examined

  // Analyses the file `path`: "Cannot open " + path, "is not a MP3".
  explicit MP3Info(const std::string& path);
  // The same analysis of any input (pure: tests and fuzzing).
  explicit MP3Info(ByteReader& input);

  // Whole seconds: size / byteRate, 0 when byteRate is below 1.
  long long seconds() const;

 private:
  void analyse(ByteReader& input);
};
