// The converter of "ogg" tracks: ogg123 decodes, but keeps the stream's own
// rate and channel count, so its WAV output goes through sox to become CD
// audio. A stream that does not end with its end-of-stream page (a
// truncated file, which ogg123 decodes without complaint) is refused.
#pragma once

#include "protocol/AudioToWAV.h"
#include "protocol/OggStreamCheck.h"

class OggToWAV : public AudioToWAV {
 public:
  // The decoders are the configuration items ogg123Path and soxPath.
  OggToWAV();

 protected:
  void inspectInput(const unsigned char* bytes, size_t count) override;
  std::string inputProblem() const override;

 private:
  OggStreamCheck pages_;
};
