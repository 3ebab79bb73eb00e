// The size of a burn job's project, known before a writer is reserved, so a
// project that fits on no medium of the job's type is refused at once with
// its size and the limit, instead of after the reservation, the medium and
// the image run.
//
// A data session is measured by the image tool itself ("mkisofs
// -print-size" with the arguments of the image run, as for a blank medium):
// the same count the streamed write announces later. A session of tracks
// counts its track files: audio in 2352-byte blocks without the WAV
// header, an image as it is.
#pragma once

#include <string>

#include "burn/BurnContext.h"

class ProjectSize {
 public:
  static constexpr int kLineTimeoutSeconds = 120;

  explicit ProjectSize(BurnContext& context);

  // Bytes the project takes on the disc; -1 when the image tool could not
  // measure it (the image run then reports the cause as it always did).
  long long measure();
  // True when the session is audio tracks.
  bool audio();
  // Throws Exception* "the project needs 800 MB, more than fits on a CD (at
  // most 702 MB)" when the measured project exceeds the largest medium of
  // the job's medium type. Nothing is thrown when it cannot be measured.
  void checkBeforeReservation();
  // The "may not fit" text of a write whose medium is too full: what the
  // project needs and what the medium in writer `writer` (counted from 0)
  // has free. Without a measured size, "may not fit" alone.
  static std::string mayNotFit(long long neededBytes, long long freeBytes, int writer);

  // Tests: another program in place of mkisofsPath.
  void setProgram(const std::string& program) { program_ = program; }

 private:
  long long measureImage();
  long long measureTracks();

  BurnContext& context_;
  std::string program_;
};
