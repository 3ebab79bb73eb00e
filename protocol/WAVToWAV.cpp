#include "protocol/WAVToWAV.h"

#include <cstdio>
#include <cstring>

#include "config/Config.h"

namespace {
// RIFF sizes from here up are placeholders of tools that wrote the stream
// before they knew its length, not lengths.
constexpr unsigned long kPlaceholderSize = 0x7ffff000UL;
}  // namespace

std::vector<std::string> WAVToWAV::soxToCd(const char* inputType) {
  // 16-bit signed little-endian samples whatever the source holds (an 8-bit
  // WAV is unsigned, and raw output would keep that encoding).
  return {"-t", inputType, "-",  "-t", ".raw", "-r", "44100", "-e", "signed-integer",
          "-b", "16",      "-L", "-c", "2",    "-"};
}

WAVToWAV::WAVToWAV()
    : AudioToWAV("wav", {{Config::get().active(setting::soxPath).str(), soxToCd(".wav")}}) {}

void WAVToWAV::inspectInput(const unsigned char* bytes, size_t count) {
  for (size_t i = 0; i < count && seen_ + static_cast<long long>(i) < 8; ++i)
    head_[seen_ + static_cast<long long>(i)] = bytes[i];
  seen_ += static_cast<long long>(count);
}

std::string WAVToWAV::inputProblem() const {
  if (seen_ < 8 || std::memcmp(head_, "RIFF", 4) != 0) return "";
  unsigned long riff =
      head_[4] | (head_[5] << 8) | (head_[6] << 16) | (static_cast<unsigned long>(head_[7]) << 24);
  if (riff == 0 || riff >= kPlaceholderSize) return "";
  // One byte of slack: writers differ on the pad byte of an odd data chunk.
  long long expected = static_cast<long long>(riff) + 8;
  if (seen_ + 1 >= expected) return "";
  char text[160];
  std::snprintf(text, sizeof text, "truncated WAV: %lld of %lld bytes", seen_, expected);
  return text;
}
