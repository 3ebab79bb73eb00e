/*
 * Checks the parser without a drive or a child process. Word lists go through the local parse
 * helper, and the tests look at the fields of the result, above all at how the order of words
 * decides what a track receives.
 */
#include "sim/CdrecordArgs.h"

#include <gtest/gtest.h>

namespace {

// Parsing starts at index 1, so a program name has to fill index 0; without it the first word of a
// test would be skipped.
sim::CdrecordArgs parse(std::vector<const char*> words) {
  words.insert(words.begin(), "cdrecord");
  return sim::CdrecordArgs::parse(static_cast<int>(words.size()), words.data());
}

TEST(CdrecordArgs, SizesWithUnits) {
  struct Case {
    const char* text;
    long long bytes;
  } cases[] = {{"300s", 300 * 2048}, {"4096", 4096}, {"2k", 2048}, {"1m", 1048576},
               {"3b", 1536},         {"", -1},       {"s", -1},    {"12x", -1},
               {"1ss", -1}};
  // The text is added to the failure message because all cases share this one line.
  for (const Case& c : cases) EXPECT_EQ(sim::parseSize(c.text), c.bytes) << c.text;
}

// The settings stand before the "-" word because a track takes what was read ahead of it: tsize is
// 300 * 2048 = 614400 bytes and the padding 212 * 2048 = 434176.
TEST(CdrecordArgs, StreamedDataSessionAsTheServerWritesIt) {
  auto args = parse({"dev=ATAPI:0,0,0", "driveropts=burnproof", "-dummy", "gracetime=2", "-multi",
                     "speed=4", "-v", "tsize=300s", "-waiti", "padsize=212s", "-data", "-"});
  EXPECT_EQ(args.error, "");
  EXPECT_EQ(args.dev, "ATAPI:0,0,0");
  EXPECT_EQ(args.driveropts, "burnproof");
  EXPECT_TRUE(args.dummy && args.multi && args.waiti);
  EXPECT_EQ(args.gracetime, 2);
  EXPECT_EQ(args.speed, 4);
  EXPECT_EQ(args.verbose, 1);
  ASSERT_EQ(args.tracks.size(), 1u);
  EXPECT_EQ(args.tracks[0].path, "-");
  EXPECT_EQ(args.tracks[0].tsize, 300 * 2048);
  EXPECT_EQ(args.tracks[0].padBytes, 212 * 2048);
  EXPECT_FALSE(args.tracks[0].audio);
  EXPECT_EQ(args.tracks[0].mode, 1);  // -data chose mode 1 in spite of -multi
}

TEST(CdrecordArgs, TrackTypesAndPerTrackSettings) {
  auto audio = parse({"dev=0,0,0", "-pad", "-dao", "tsize=1000", "a/track1.wav", "b/TRACK2.WAV"});
  ASSERT_EQ(audio.tracks.size(), 2u);
  EXPECT_TRUE(audio.dao);
  EXPECT_TRUE(audio.tracks[0].audio && audio.tracks[1].audio);
  EXPECT_TRUE(audio.tracks[1].pad);
  EXPECT_EQ(audio.tracks[0].tsize, 1000);
  EXPECT_EQ(audio.tracks[1].tsize, -1);  // tsize= belongs to one track

  auto multi = parse({"-multi", "image.iso"});
  EXPECT_EQ(multi.tracks[0].mode, 2);  // XA by default in multi-session mode
  // The second file ends in .wav but follows -data, so the extension must not turn it into audio.
  auto forced = parse({"-audio", "raw.cdda", "-data", "x.wav"});
  EXPECT_TRUE(forced.tracks[0].audio);
  EXPECT_FALSE(forced.tracks[1].audio);

  auto verbose = parse({"-vv", "-V", "-inq"});
  EXPECT_EQ(verbose.verbose, 2);
  EXPECT_EQ(verbose.scsiVerbose, 1);
  EXPECT_TRUE(verbose.inq);

  EXPECT_EQ(parse({"-frobnicate"}).error, "Bad Option: -frobnicate.");
  EXPECT_EQ(parse({"speed=fast"}).error, "Bad Option: speed=fast.");
  EXPECT_EQ(parse({"blank=help"}).blankHelp, true);
}

}  // namespace
