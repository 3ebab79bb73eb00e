// The pure audio header parsers: WAV headers, the MP3 frame search, the Ogg
// Vorbis playing time and the Ogg page check, with tables of bytes and with
// files made by the real encoders.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/Exception.h"
#include "core/TestAudio.h"
#include "core/TestThrown.h"
#include "protocol/ByteReader.h"
#include "protocol/MP3Info.h"
#include "protocol/OggInfo.h"
#include "protocol/OggStreamCheck.h"
#include "protocol/WavHeader.h"

namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

std::string le(unsigned long long value, int width) {
  std::string s;
  for (int i = 0; i < width; ++i) s += static_cast<char>((value >> (8 * i)) & 0xff);
  return s;
}

std::string header(int format, int channels, unsigned long rate, int bits, unsigned long data) {
  int align = channels * bits / 8;
  return "RIFF" + le(36 + data, 4) + "WAVEfmt " + le(16, 4) + le(format, 2) + le(channels, 2) +
         le(rate, 4) + le(rate * align, 4) + le(align, 2) + le(bits, 2) + "data" + le(data, 4);
}

const unsigned char* u(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

TEST(WavHeaderTest, ReadsTheFieldsAndTellsCdFormat) {
  struct Case {
    std::string bytes;
    bool cd;
    long long seconds;
  } cases[] = {
      {header(1, 2, 44100, 16, 176400 * 3), true, 3},
      {header(1, 1, 48000, 16, 96000 * 2 + 5), false, 2},
      {header(1, 2, 48000, 16, 0), false, 0},
      {header(1, 2, 44100, 8, 1000), false, 0},   // 8 bits a sample
      {header(1, 2, 44100, 24, 1000), false, 0},  // 24 bits
      {header(1, 2, 44100, 16, 1000) + "samples follow", true, 0},
  };
  for (const Case& c : cases) {
    WavHeader h = WavHeader::parse(u(c.bytes), c.bytes.size());
    EXPECT_EQ(h.isCdFormat(), c.cd) << h.rate << " " << h.channels << " " << h.bitsPerSample;
    EXPECT_EQ(h.seconds(), c.seconds);
  }
  std::string zeroRate = header(1, 2, 0, 16, 1000);
  EXPECT_EQ(WavHeader::parse(u(zeroRate), 44).seconds(), 0);
}

TEST(WavHeaderTest, RefusesWhatIsNoPcmWav) {
  std::string good = header(1, 2, 44100, 16, 100);
  std::string noRiff = good, noWave = good;
  noRiff[0] = 'X';
  noWave[8] = 'X';
  struct Case {
    std::string bytes;
    const char* message;
  } cases[] = {
      {"", "is not a WAV"},
      {good.substr(0, 43), "is not a WAV"},
      {noRiff, "is not a WAV"},
      {noWave, "is not a WAV"},
      {header(3, 2, 44100, 32, 100), "has an invalid format"},  // IEEE float
      {header(0xfffe, 2, 44100, 16, 100), "has an invalid format"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(thrownMessage([&] { WavHeader::parse(u(c.bytes), c.bytes.size()); }), c.message);
}

TEST(WavHeaderTest, WritesTheCdHeaderOfAConvertedTrack) {
  unsigned char out[WavHeader::kSize];
  WavHeader::writeCd(out, 1000000);
  std::string expected = header(1, 2, 44100, 16, 1000000);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), sizeof out), expected);
  WavHeader h = WavHeader::parse(out, sizeof out);
  EXPECT_EQ(h.riffSize, 1000036u);
  EXPECT_EQ(h.dataSize, 1000000u);
  EXPECT_TRUE(h.isCdFormat());
}

TEST(MP3InfoTest, FindsTheFirstFrameHeader) {
  struct Case {
    std::string bytes;
    long long offset;
    int version, layer, bitRate, sampleRate, channels;
  } cases[] = {
      // MPEG-1 layer III, 128 kbit/s, 44.1 kHz, joint stereo, behind 100 other bytes.
      {std::string(100, 'a') + bytes({0xff, 0xfb, 0x90, 0x64}), 100, 1, 3, 128, 44100, 2},
      // Bit-rate index 0 (free format) counts 1 kbit/s; single channel.
      {bytes({0xff, 0xfb, 0x00, 0xc0}), 0, 1, 3, 1, 44100, 1},
      // MPEG-2 layer III, 64 kbit/s, 22.05 kHz.
      {bytes({0xff, 0xf3, 0x80, 0xc4}), 0, 2, 3, 64, 22050, 1},
      // MPEG-2 layer I has a table of its own: index 9 is 144 kbit/s at 24 kHz.
      {bytes({0xff, 0xf7, 0x94, 0x00}), 0, 2, 1, 144, 24000, 2},
      // MPEG-1 layer I and II.
      {bytes({0xff, 0xff, 0x10, 0x00}), 0, 1, 1, 32, 44100, 2},
      {bytes({0xff, 0xfd, 0xe8, 0x00}), 0, 1, 2, 384, 32000, 2},
      // Reserved sample rate.
      {bytes({0xff, 0xfb, 0x9c, 0x00}), 0, 1, 3, 128, -1, 2},
      // 0xFF not followed by a sync byte: two bytes skipped.
      {bytes({0xff, 0x12, 0xff, 0xfb, 0x90, 0x00}), 2, 1, 3, 128, 44100, 2},
      // Bit-rate index 15 is no header: the search goes on.
      {bytes({0xff, 0xfb, 0xf0, 0x01, 0xff, 0xfb, 0x90, 0x00}), 4, 1, 3, 128, 44100, 2},
      // A header begins inside bytes that looked like one: 0xFF padding in
      // front, or a false start whose third byte is the header's 0xFF.
      {bytes({0xff, 0xff, 0xfb, 0x90, 0x64}), 1, 1, 3, 128, 44100, 2},
      {bytes({0xff, 0xff, 0xff, 0xfb, 0x90, 0x64}), 2, 1, 3, 128, 44100, 2},
      {bytes({0xff, 0xfb, 0xff, 0xfb, 0x90, 0x64}), 2, 1, 3, 128, 44100, 2},
      // A header at the very end: the channel byte is missing.
      {bytes({0xff, 0xfb, 0x90}), 0, 1, 3, 128, 44100, 2},
  };
  for (const Case& c : cases) {
    ByteReader input(u(c.bytes), c.bytes.size());
    MP3Info info(input);
    EXPECT_EQ(info.offset, c.offset);
    EXPECT_EQ(info.version, c.version);
    EXPECT_EQ(info.layer, c.layer);
    EXPECT_EQ(info.bitRate, c.bitRate);
    EXPECT_EQ(info.byteRate, c.bitRate * 125);
    EXPECT_EQ(info.sampleRate, c.sampleRate);
    EXPECT_EQ(info.channels, c.channels);
    EXPECT_EQ(info.size, static_cast<long long>(c.bytes.size()));
  }
}

TEST(MP3InfoTest, RefusesFilesWithoutAFrameHeader) {
  for (const std::string& b :
       {std::string(), std::string(5000, '\0'), bytes({0xff}), bytes({0xff, 0xfb}),
        bytes({0xff, 0xef, 0x90, 0x00}),     // second byte below 0xF0
        bytes({0xff, 0xfb, 0xf0, 0x00}),     // only bit-rate index 15
        bytes({0xff, 0xf9, 0x90, 0x00})}) {  // reserved layer
    ByteReader input(u(b), b.size());
    EXPECT_EQ(thrownMessage([&] { MP3Info info(input); }), "is not a MP3");
  }
  EXPECT_EQ(thrownMessage([] { MP3Info info("/nonexistent/x.mp3"); }),
            "Cannot open /nonexistent/x.mp3");
}

TEST(MP3InfoTest, PlayingTimeOfAConstantBitRateFile) {
  std::string file = std::string(160000, 'x');  // 10 s at 16000 bytes a second
  file.replace(0, 4, bytes({0xff, 0xfb, 0x90, 0x64}));
  ByteReader input(u(file), file.size());
  EXPECT_EQ(MP3Info(input).seconds(), 10);
}

namespace {

// An Ogg page header: capture pattern, version, type, granule, and no body.
std::string page(int type, unsigned long long granule) {
  return "OggS" + bytes({0, type}) + le(granule, 8) + std::string(4 + 4 + 4, '\0') + bytes({0});
}

std::string identification(unsigned long version, int channels, unsigned long rate) {
  return bytes({1}) + "vorbis" + le(version, 4) + bytes({channels}) + le(rate, 4) +
         std::string(12, '\0');
}

}  // namespace

TEST(OggInfoTest, TimeFromTheLastFirstOrLastPage) {
  struct Case {
    std::string bytes;
    long long seconds;
  } cases[] = {
      {page(2, 0) + identification(0, 2, 44100) + page(0, 44100) + page(4, 441000), 10},
      // Pages without the first/last flags do not count.
      {page(2, 0) + identification(0, 1, 48000) + page(4, 96000) + page(1, 480000), 2},
      {page(2, 0) + identification(0, 2, 44100), 0},   // no last page
      {identification(0, 2, 0) + page(4, 441000), 0},  // rate 0
      // A page of the wrong stream structure version is skipped.
      {identification(0, 2, 1000) + page(4, 5000) + "OggS" + bytes({1, 4}) + le(9000, 8), 5},
      // "No packet ends here" (all ones) is no sample count.
      {identification(0, 2, 1000) + page(4, 3000) + page(4, ~0ULL), 3},
      // A granule beyond the signed range is cut, never a negative time.
      {identification(0, 2, 1) + page(4, ~0ULL - 1), LLONG_MAX},
      {identification(0, 2, 2) + page(4, ~0ULL - 1), LLONG_MAX},
  };
  for (const Case& c : cases) {
    ByteReader input(u(c.bytes), c.bytes.size());
    EXPECT_EQ(OggInfo(input).seconds(), c.seconds);
  }
}

TEST(OggInfoTest, SearchesOnlyTheTailOfALongFile) {
  // A last-page flag early in a long file is out of reach; the one near the
  // end is found.
  std::string file = identification(0, 2, 1000) + page(4, 7000) + std::string(20000, 'x') +
                     page(4, 9000) + std::string(100, 'y');
  ByteReader input(u(file), file.size());
  EXPECT_EQ(OggInfo(input).seconds(), 9);
}

TEST(OggInfoTest, RefusesWhatIsNoVorbisStream) {
  struct Case {
    std::string bytes;
    const char* message;
  } cases[] = {
      {"", "no Vorbis identification header"},
      {page(2, 0) + "vorbis" + std::string(100, '\0'), "no Vorbis identification header"},
      {bytes({1}) + "vorbis" + bytes({0, 0}), "Unexpected end of input stream"},
      {bytes({1}) + "vorbis" + le(0, 4) + bytes({2, 0x44}), "Unexpected end of input stream"},
      {identification(1, 2, 44100), "unknown vorbis_version 1"},
  };
  for (const Case& c : cases) {
    ByteReader input(u(c.bytes), c.bytes.size());
    EXPECT_EQ(thrownMessage([&] { OggInfo info(input); }), c.message);
  }
}

class EncodedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/redodorud-audio-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(EncodedFilesTest, PlayingTimesAgreeWithSoxi) {
  using namespace audiofixtures;
  // Ogg of 44.1 kHz stereo and 48 kHz mono, longer than the 16 KiB tail.
  for (auto [rate, channels] : {std::pair{44100, 2}, std::pair{48000, 1}}) {
    std::string path = ogg(dir_, "t" + std::to_string(rate) + ".ogg", 7.5, rate, channels);
    OggInfo info(path);
    EXPECT_EQ(info.sampleRate, static_cast<unsigned long>(rate));
    EXPECT_EQ(info.channels, channels);
    EXPECT_NEAR(static_cast<double>(info.seconds()), soxiSeconds(path), 1.0) << path;
    EXPECT_EQ(info.seconds(), 7);
  }
  std::string mp3Path = mp3(dir_, "t.mp3", 12, 44100, 2);
  MP3Info info(mp3Path);
  EXPECT_EQ(info.bitRate, 128);
  EXPECT_EQ(info.sampleRate, 44100);
  EXPECT_EQ(info.seconds(), 12);
}

TEST_F(EncodedFilesTest, OggPageCheckTellsACompleteStreamFromATruncatedOne) {
  using namespace audiofixtures;
  std::string whole = readFile(ogg(dir_, "c.ogg", 3, 44100, 2));
  OggStreamCheck all;
  all.feed(u(whole), whole.size());
  EXPECT_TRUE(all.complete());
  EXPECT_GT(all.pages(), 2);

  OggStreamCheck byteByByte;
  for (size_t i = 0; i < whole.size(); ++i) byteByByte.feed(u(whole) + i, 1);
  EXPECT_TRUE(byteByByte.complete());

  for (size_t cut : {whole.size() / 2, whole.size() - 1, size_t{20}}) {
    OggStreamCheck truncated;
    truncated.feed(u(whole), cut);
    EXPECT_FALSE(truncated.complete()) << cut;
  }
  OggStreamCheck junk;
  std::string text(3000, 'j');
  junk.feed(u(text), text.size());
  EXPECT_FALSE(junk.complete());
  OggStreamCheck nothing;
  EXPECT_FALSE(nothing.complete());
}
