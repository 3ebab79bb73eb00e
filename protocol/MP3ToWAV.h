// The converter of "mp3" tracks: mpg123 decodes, resamples to 44,100 Hz and
// makes two channels itself.
#pragma once

#include "protocol/AudioToWAV.h"

class MP3ToWAV : public AudioToWAV {
 public:
  // The decoder is the configuration item mpg123Path.
  MP3ToWAV();
};
