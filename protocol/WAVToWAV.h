// The converter of "wav" tracks that are not in CD format: sox reads the WAV
// stream and writes CD audio of any source rate, channel count and sample
// size. A WAV file that ends before the length its RIFF header gives is
// refused (sox only warns about it).
#pragma once

#include "protocol/AudioToWAV.h"

class WAVToWAV : public AudioToWAV {
 public:
  // The decoder is the configuration item soxPath.
  WAVToWAV();
  // The sox arguments that turn a stream of type `inputType` on standard
  // input into raw CD audio on standard output.
  static std::vector<std::string> soxToCd(const char* inputType);

 protected:
  void inspectInput(const unsigned char* bytes, size_t count) override;
  std::string inputProblem() const override;

 private:
  unsigned char head_[8] = {};
  long long seen_ = 0;  // input bytes so far
};
