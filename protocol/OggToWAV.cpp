#include "protocol/OggToWAV.h"

#include "config/Config.h"
#include "protocol/WAVToWAV.h"

OggToWAV::OggToWAV()
    : AudioToWAV(
          "ogg",
          {{Config::get().active(setting::ogg123Path).str(), {"-d", "wav", "-f", "-", "-q", "-"}},
           {Config::get().active(setting::soxPath).str(), WAVToWAV::soxToCd("wav")}}) {}

void OggToWAV::inspectInput(const unsigned char* bytes, size_t count) { pages_.feed(bytes, count); }

std::string OggToWAV::inputProblem() const {
  // Bytes that are no Ogg stream at all are ogg123's to report.
  if (pages_.complete() || !pages_.isOgg()) return "";
  return "truncated Ogg Vorbis stream (no end-of-stream page)";
}
