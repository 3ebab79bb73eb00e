// What a burn job's project must be before a writer is taken for it, so a
// project that can only waste a medium is refused at once, with a reason
// the user can act on, and no writer is reserved and no tray opened:
//   - audio tracks go on CDs only: growisofs would write the WAV bytes of
//     the converted tracks onto a DVD as its data;
//   - an image track (".iso") is written byte for byte, so it must be an
//     ISO 9660 or UDF image (core/DiscImage.h), not a text file or an
//     archive sent as one;
//   - the project must fit on a medium of the job's type (ProjectSize).
#pragma once

#include <string>
#include <vector>

#include "burn/BurnContext.h"

class SessionCheck {
 public:
  explicit SessionCheck(BurnContext& context);

  // Throws Exception* with the first refusal; a linked track that leads
  // out of the export directory first, as the writers refuse it (its file
  // is not read).
  void beforeReservation();

  // The refusal for the tracks of a session (paths in order) on `medium`,
  // or "": "audio tracks are written on CDs only, not on DVD+RW" and "the
  // image (track 1) is not an ISO 9660 or UDF image (...)", and for a CD
  // "big.bin is 4 GiB or more: such a file fits on DVD and BD media only,
  // not on CD-R".
  static std::string refusal(const std::vector<std::string>& trackPaths, const std::string& medium);

 private:
  BurnContext& context_;
};
