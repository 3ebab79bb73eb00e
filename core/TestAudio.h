// Test helper: sound files made at test time with the real tools (sox synth,
// lame, oggenc) in a directory the test names, for the unit tests of the
// audio conversion and the black-box audio tests alike.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace audiofixtures {

// Runs a shell command line (fixture making only); true on exit status 0.
inline bool sh(const std::string& line) {
  return std::system((line + " >/dev/null 2>&1").c_str()) == 0;
}

// A sine tone WAV of `seconds` at `rate` Hz, `channels`, `bits` per sample.
inline std::string wav(const std::string& dir, const std::string& name, double seconds, int rate,
                       int channels, int bits = 16) {
  std::string path = dir + "/" + name;
  std::ostringstream line;
  line << "sox -n -r " << rate << " -c " << channels << " -b " << bits << " '" << path << "' synth "
       << seconds << " sine 440 vol 0.5";
  EXPECT_TRUE(sh(line.str())) << line.str();
  return path;
}

// An MP3 (constant 128 kbit/s for 44.1 kHz sources) made by lame from a WAV.
inline std::string mp3(const std::string& dir, const std::string& name, double seconds, int rate,
                       int channels) {
  std::string source = wav(dir, name + ".src.wav", seconds, rate, channels);
  std::string path = dir + "/" + name;
  EXPECT_TRUE(sh("lame --quiet -b 128 '" + source + "' '" + path + "'"));
  std::filesystem::remove(source);
  return path;
}

inline std::string ogg(const std::string& dir, const std::string& name, double seconds, int rate,
                       int channels) {
  std::string source = wav(dir, name + ".src.wav", seconds, rate, channels);
  std::string path = dir + "/" + name;
  EXPECT_TRUE(sh("oggenc -Q -o '" + path + "' '" + source + "'"));
  std::filesystem::remove(source);
  return path;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// soxi -D: the playing time in seconds, -1 when soxi cannot tell.
inline double soxiSeconds(const std::string& path) {
  FILE* p = popen(("soxi -D '" + path + "' 2>/dev/null").c_str(), "r");
  if (!p) return -1;
  double seconds = -1;
  if (std::fscanf(p, "%lf", &seconds) != 1) seconds = -1;
  pclose(p);
  return seconds;
}

// Bytes of CD audio for `seconds` of sound, and the tolerance of one CD
// frame (1/75 s) per second of audio.
inline long long cdBytes(double seconds) { return static_cast<long long>(seconds * 176400); }
inline long long cdTolerance(double seconds) { return static_cast<long long>(seconds * 2352); }

}  // namespace audiofixtures
