/*
 * Checks SessionCheck::refusal() with real files in a temporary directory, comparing the exact
 * text for each pair of tracks and medium; an empty text means accepted.
 */
#include "burn/SessionCheck.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/TempDir.h"
#include "core/TestDiscImage.h"

namespace {

TEST(SessionCheck, RefusesAudioOnDVDAndFilesThatAreNoImage) {
  TempDir dir("session-check");
  std::string data = dir.write("track001/a.txt", "a");
  // The write above was needed only to create the directory; the track itself is the directory, as
  // in a data session.
  data = dir.file("track001");
  // One header and one audio block, though refusal() looks only at the ".wav" ending and the
  // medium.
  std::string wav = dir.write("track002.wav", std::string(44 + 2352, '\0'));
  std::string iso = dir.write("track003.iso", minimalIsoImage());
  std::string text = dir.write("track004.iso", "hello world");
  // Without a ".wav" or ".iso" ending the content is not looked at, so raw bytes are accepted.
  std::string raw = dir.write("track005", "raw bytes, stored as sent");
  std::string fifo = dir.file("track006.iso");
  // No process writes to this FIFO. Opened without waiting it gives 0 bytes, hence "(0 bytes" in
  // the expected text; a blocking open would hang the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> tracks;
    std::string medium, refusal;
  };
  for (const Case& c : std::vector<Case>{
           {{wav}, "CD-R", ""},
           {{wav}, "CD-RW", ""},
           {{wav, wav}, "DVD+RW", "audio tracks are written on CDs only, not on DVD+RW"},
           {{wav}, "DVD-R", "audio tracks are written on CDs only, not on DVD-R"},
           {{iso}, "CD-R", ""},
           {{iso}, "DVD+R", ""},
           {{data}, "DVD+RW", ""},
           {{raw}, "CD-R", ""},
           {{text},
            "CD-R",
            "the image (track 1) is not an ISO 9660 or UDF image (11 bytes: an image holds its "
            "volume descriptors from byte 32768 on)"},
           {{iso, text},
            "DVD+RW",
            "the image (track 2) is not an ISO 9660 or UDF image (11 "
            "bytes: an image holds its volume descriptors from byte 32768 "
            "on)"},
           {{fifo},
            "CD-R",
            "the image (track 1) is not an ISO 9660 or UDF image (0 bytes: an "
            "image holds its volume descriptors from byte 32768 on)"},
       }) {
    std::string tracks;
    // Cuts off the temporary directory, so a failure message shows just the track names.
    for (const std::string& t : c.tracks) tracks += t.substr(dir.path().size()) + " ";
    EXPECT_EQ(SessionCheck::refusal(c.tracks, c.medium), c.refusal) << tracks << c.medium;
  }
}

}  // namespace
