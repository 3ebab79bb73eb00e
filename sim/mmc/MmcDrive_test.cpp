#include "sim/mmc/MmcDrive.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "core/TempDir.h"
#include "sim/SimDrive.h"

namespace {

using sim::MmcDrive;
using Bytes = std::vector<uint8_t>;

class MmcDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = sim::SimDrive::create(dir_.path(), 0);
    d->description().set("media", "CD-R,CD-RW,DVD+R,DVD+RW");
    d->insertMedium("CD-R", 0);
    d->save();
  }
  std::unique_ptr<sim::SimDrive> drive() { return sim::SimDrive::open(dir_.path(), 0); }
  void insert(const std::string& type) {
    auto d = drive();
    d->insertMedium(type, 0);
    d->save();
  }
  // Runs a command that reads `length` bytes from the drive.
  MmcDrive::Result in(const Bytes& cdb, size_t length, Bytes* data = nullptr) {
    Bytes buffer(length);
    MmcDrive::Result r =
        mmc_->execute(cdb.data(), static_cast<int>(cdb.size()),
                      length ? MmcDrive::Direction::FromDevice : MmcDrive::Direction::None,
                      buffer.data(), length);
    buffer.resize(r.transferred);
    if (data) *data = buffer;
    return r;
  }
  MmcDrive::Result out(const Bytes& cdb, Bytes data) {
    return mmc_->execute(cdb.data(), static_cast<int>(cdb.size()), MmcDrive::Direction::ToDevice,
                         data.data(), data.size());
  }
  static std::string sense(const MmcDrive::Result& r) {
    if (r.status == 0) return "good";
    char text[16];
    std::snprintf(text, sizeof text, "%x/%02x/%02x", r.sense[2] & 0x0F, r.sense[12], r.sense[13]);
    return text;
  }
  static long be32(const Bytes& v, size_t at) {
    return static_cast<int32_t>((static_cast<uint32_t>(v[at]) << 24) | (v[at + 1] << 16) |
                                (v[at + 2] << 8) | v[at + 3]);
  }
  // Mode page 05 with write type `type` (1 TAO, 2 SAO) and the multi-session
  // field set for an appendable session when `multi`.
  MmcDrive::Result selectWriteParameters(int type, bool multi, bool test = false) {
    Bytes page(8 + 52, 0);
    page[8] = 0x05;
    page[9] = 0x32;
    page[10] = static_cast<uint8_t>(type | (test ? 0x10 : 0));
    page[11] = static_cast<uint8_t>((multi ? 0xC0 : 0) | 0x04);
    page[12] = 0x08;
    return out({0x55, 0x10, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(page.size()), 0}, page);
  }
  MmcDrive::Result write(long lba, int blocks, uint8_t fill) {
    Bytes data(static_cast<size_t>(blocks) * 2048, fill);
    return out({0x2A, 0, static_cast<uint8_t>(lba >> 24), static_cast<uint8_t>(lba >> 16),
                static_cast<uint8_t>(lba >> 8), static_cast<uint8_t>(lba), 0,
                static_cast<uint8_t>(blocks >> 8), static_cast<uint8_t>(blocks), 0},
               data);
  }
  long nextWritableAddress() {
    Bytes info;
    EXPECT_EQ(sense(in({0x52, 0x01, 0, 0, 0, 0xFF, 0, 0, 48, 0}, 48, &info)), "good");
    EXPECT_TRUE(info[7] & 0x01) << "next writable address valid";
    return be32(info, 12);
  }
  std::string image() {
    std::ifstream f(dir_.file("0/disc.img"), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  TempDir dir_{"mmc-test"};
  std::unique_ptr<MmcDrive> mmc_ = std::make_unique<MmcDrive>(dir_.path(), 0);
};

// What the drive answers without writing: the status and sense of each
// command in the states that decide them.
TEST_F(MmcDriveTest, AnswersAndSenseByState) {
  struct Case {
    const char* what;
    std::function<void(sim::SimDrive&)> setUp;
    Bytes cdb;
    std::string expected;
  };
  const Bytes tur = {0, 0, 0, 0, 0, 0};
  const Bytes toc = {0x43, 0, 0, 0, 0, 0, 0, 0, 100, 0};
  const std::vector<Case> cases = {
      {"ready", [](sim::SimDrive&) {}, tur, "good"},
      {"no medium", [](sim::SimDrive& d) { d.removeMedium(); }, tur, "2/3a/01"},
      {"tray open", [](sim::SimDrive& d) { d.setTrayOpen(true); }, tur, "2/3a/02"},
      {"becoming ready", [](sim::SimDrive& d) { d.setFault("becoming-ready", 1); }, tur, "2/04/01"},
      {"unknown operation", [](sim::SimDrive&) {}, {0xFF, 0, 0, 0, 0, 0}, "5/20/00"},
      {"vital product data", [](sim::SimDrive&) {}, {0x12, 1, 0x80, 0, 36, 0}, "5/24/00"},
      {"no TOC on a blank disc", [](sim::SimDrive&) {}, toc, "5/24/00"},
      {"reading needs a medium", [](sim::SimDrive& d) { d.removeMedium(); }, toc, "2/3a/01"},
      {"inquiry needs none",
       [](sim::SimDrive& d) { d.removeMedium(); },
       {0x12, 0, 0, 0, 36, 0},
       "good"},
      {"CD-R cannot be blanked",
       [](sim::SimDrive&) {},
       {0xA1, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "5/30/05"},
      {"no DVD structure on a CD",
       [](sim::SimDrive&) {},
       {0xAD, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x04, 0, 0},
       "5/30/02"},
  };
  for (const Case& c : cases) {
    SetUp();
    {
      auto d = drive();
      c.setUp(*d);
      d->save();
    }
    mmc_ = std::make_unique<MmcDrive>(dir_.path(), 0);
    EXPECT_EQ(sense(in(c.cdb, 252)), c.expected) << c.what;
  }
}

TEST_F(MmcDriveTest, IdentityProfilesAndAtipComeFromTheDrive) {
  Bytes data;
  ASSERT_EQ(sense(in({0x12, 0, 0, 0, 36, 0}, 36, &data)), "good");
  EXPECT_EQ(std::string(data.begin() + 8, data.begin() + 16), "PLEXTOR ");
  EXPECT_EQ(std::string(data.begin() + 16, data.begin() + 32), "CD-R   PX-W1210A");
  EXPECT_EQ(data[1] & 0x80, 0x80) << "removable";

  ASSERT_EQ(sense(in({0x46, 0, 0, 0, 0, 0, 0, 0x04, 0, 0}, 1024, &data)), "good");
  EXPECT_EQ((data[6] << 8) | data[7], 0x09) << "current profile CD-R";
  // The profile list: DVD+R and DVD+RW of the media line, CD-ROM besides.
  std::vector<int> profiles;
  for (size_t at = 12; at < 12u + data[11]; at += 4)
    profiles.push_back((data[at] << 8) | data[at + 1]);
  EXPECT_EQ(profiles, (std::vector<int>{0x1B, 0x1A, 0x10, 0x0A, 0x09, 0x08}));

  ASSERT_EQ(sense(in({0x43, 0, 4, 0, 0, 0, 0, 0, 28, 0}, 28, &data)), "good");
  // Lead-in 97:26:6x whose frame's units digit is the manufacturer index
  // (3); the last possible lead-out is the capacity, 359849 + 150 frames.
  EXPECT_EQ(data[8], 97);
  EXPECT_EQ(data[10] % 10, 3);
  EXPECT_EQ(data[12] * 4500 + data[13] * 75 + data[14], 359849 + 150);
}

// Track at once on a CD-R, two sessions: addresses, run-out, the TOC, and
// the disc.img of the simulator holding the blocks at their addresses.
TEST_F(MmcDriveTest, TrackAtOnceSessionsAppendAtTheNextWritableAddress) {
  ASSERT_EQ(sense(selectWriteParameters(1, true)), "good");
  EXPECT_EQ(nextWritableAddress(), 0);
  ASSERT_EQ(sense(write(0, 10, 'a')), "good");
  EXPECT_EQ(nextWritableAddress(), 10);
  ASSERT_EQ(sense(in({0x5B, 0, 1, 0, 0, 1, 0, 0, 0, 0}, 0)), "good");  // close track
  ASSERT_EQ(sense(in({0x5B, 0, 2, 0, 0, 0, 0, 0, 0, 0}, 0)), "good");  // close session
  EXPECT_EQ(drive()->discState(), sim::DiscState::Appendable);
  ASSERT_EQ(drive()->tracks().size(), 1u);
  EXPECT_EQ(drive()->tracks()[0].blocks, 12) << "two run-out blocks";
  // The next session after the first one's lead-out, lead-in and pre-gap.
  long second = nextWritableAddress();
  EXPECT_EQ(second, 12 + 11400);

  ASSERT_EQ(sense(selectWriteParameters(1, false)), "good");
  ASSERT_EQ(sense(write(second, 4, 'b')), "good");
  ASSERT_EQ(sense(in({0x5B, 0, 1, 0, 0, 2, 0, 0, 0, 0}, 0)), "good");
  ASSERT_EQ(sense(in({0x5B, 0, 2, 0, 0, 0, 0, 0, 0, 0}, 0)), "good");
  EXPECT_EQ(drive()->discState(), sim::DiscState::Closed);
  EXPECT_EQ(drive()->sessionCount(), 2);

  Bytes toc;
  ASSERT_EQ(sense(in({0x43, 0, 0, 0, 0, 0, 0, 0, 100, 0}, 100, &toc)), "good");
  ASSERT_EQ(toc.size(), 4u + 3 * 8);
  EXPECT_EQ(be32(toc, 8), 0);
  EXPECT_EQ(be32(toc, 16), second);
  EXPECT_EQ(toc[22], 0xAA);
  EXPECT_EQ(be32(toc, 24), second + 6);
  Bytes session;
  ASSERT_EQ(sense(in({0x43, 0, 1, 0, 0, 0, 0, 0, 12, 0}, 12, &session)), "good");
  EXPECT_EQ(session[3], 2) << "last session";
  EXPECT_EQ(be32(session, 8), second);
  // A closed disc takes no more writes.
  EXPECT_EQ(sense(write(second + 20, 1, 'c')), "5/21/02");

  std::string img = image();
  ASSERT_EQ(img.size(), static_cast<size_t>(second + 4) * 2048);
  EXPECT_EQ(img[0], 'a');
  EXPECT_EQ(img[10 * 2048], '\0') << "the gap between the sessions is a hole";
  EXPECT_EQ(img[second * 2048], 'b');

  Bytes block;
  ASSERT_EQ(sense(in({0x28, 0, 0, 0, 0, 9, 0, 0, 1, 0}, 2048, &block)), "good");
  EXPECT_EQ(block[0], 'a');
  EXPECT_EQ(sense(in({0x28, 0, 0x7F, 0, 0, 0, 0, 0, 1, 0}, 2048)), "5/21/00");
}

// A tool that dies in the middle of a write-once medium leaves it written:
// the next tool run finds the blocks as a track of a damaged disc, never a
// blank disc.
TEST_F(MmcDriveTest, AWriteOnceDiscLeftOpenByADeadToolIsNotBlank) {
  ASSERT_EQ(sense(selectWriteParameters(1, false)), "good");
  ASSERT_EQ(sense(write(0, 8, 'x')), "good");
  mmc_ = std::make_unique<MmcDrive>(dir_.path(), 0);  // the next tool run
  Bytes info;
  ASSERT_EQ(sense(in({0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0}, 34, &info)), "good");
  EXPECT_EQ(info[2] & 0x03, 2) << "complete, not empty";
  EXPECT_EQ(drive()->discState(), sim::DiscState::Damaged);
  ASSERT_EQ(drive()->tracks().size(), 1u);
  EXPECT_EQ(drive()->tracks()[0].dataBlocks, 8);
  EXPECT_EQ(sense(write(8, 1, 'y')), "5/21/02");
}

// die-mid-write: the tool dies after a first stretch; what it wrote stays
// and the next run finds a damaged disc.
TEST_F(MmcDriveTest, ADrivesDeathMidWriteLeavesADamagedDisc) {
  {
    auto d = drive();
    d->setFault("die-mid-write", 1);
    d->save();
  }
  int deaths = 0;
  mmc_->setDieAction([&deaths] { ++deaths; });
  ASSERT_EQ(sense(selectWriteParameters(1, false)), "good");
  ASSERT_EQ(sense(write(0, 32, 'h')), "good");
  EXPECT_EQ(deaths, 0) << "not before the first stretch";
  write(32, 32, 'h');
  EXPECT_EQ(deaths, 1);
  mmc_ = std::make_unique<MmcDrive>(dir_.path(), 0);
  EXPECT_EQ(sense(in({0, 0, 0, 0, 0, 0}, 0)), "good");
  EXPECT_EQ(drive()->discState(), sim::DiscState::Damaged);
  EXPECT_EQ(drive()->tracks().at(0).dataBlocks, 64);
  EXPECT_FALSE(drive()->faultActive("die-mid-write"));
}

TEST_F(MmcDriveTest, TestWritesAndFaultsStoreNothing) {
  ASSERT_EQ(sense(selectWriteParameters(1, false, true)), "good");
  ASSERT_EQ(sense(write(0, 4, 'd')), "good");
  EXPECT_TRUE(image().empty());
  ASSERT_EQ(sense(selectWriteParameters(1, false)), "good");
  {
    auto d = drive();
    d->setFault("medium-error", 1);
    d->save();
  }
  EXPECT_EQ(sense(write(0, 4, 'd')), "3/0c/00");
  EXPECT_EQ(sense(write(0, 4, 'd')), "good") << "the counted fault is used up";
}

// Session at once: the cue sheet gives the tracks, the first write starts in
// the pre-gap, and the flush closes the session.
TEST_F(MmcDriveTest, SessionAtOnceTracksFromTheCueSheet) {
  ASSERT_EQ(sense(selectWriteParameters(2, false)), "good");
  // Track 1 at 00:02:00 (block 0), track 2 at 00:02:10 (block 10), lead-out
  // at 00:02:30 (block 30); data, mode 1.
  Bytes cue = {0x41, 0x00, 0x00, 0x14, 0,    0,    0,    0,    0x41, 0x01, 0x00, 0x10, 0,    0,
               0,    0,    0x41, 0x01, 0x01, 0x10, 0,    0,    2,    0,    0x41, 0x02, 0x01, 0x10,
               0,    0,    2,    10,   0x41, 0xAA, 0x01, 0x14, 0,    0,    2,    30};
  ASSERT_EQ(sense(out({0x5D, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(cue.size()), 0}, cue)),
            "good");
  ASSERT_EQ(sense(write(-150, 150, 0)), "good");
  ASSERT_EQ(sense(write(0, 30, 'e')), "good");
  ASSERT_EQ(sense(in({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0)), "good");
  auto d = drive();
  EXPECT_EQ(d->discState(), sim::DiscState::Closed);
  ASSERT_EQ(d->tracks().size(), 2u);
  EXPECT_EQ(d->tracks()[0].start, 0);
  EXPECT_EQ(d->tracks()[0].blocks, 10);
  EXPECT_EQ(d->tracks()[1].start, 10);
  EXPECT_EQ(d->tracks()[1].blocks, 20);
  EXPECT_EQ(image().size(), 30u * 2048);
}

TEST_F(MmcDriveTest, DvdPlusRwIsFormattedOverwrittenAndEjected) {
  insert("DVD+RW");
  mmc_ = std::make_unique<MmcDrive>(dir_.path(), 0);
  Bytes info;
  ASSERT_EQ(sense(in({0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0}, 34, &info)), "good");
  EXPECT_EQ(info[2] & 0x03, 0) << "a new DVD+RW is blank";
  EXPECT_EQ(info[7] & 0x03, 0) << "not formatted";
  Bytes format = {0, 0x02, 0, 8, 0x00, 0x23, 0x05, 0x40, 0x26 << 2, 0, 0, 0};
  ASSERT_EQ(sense(out({0x04, 0x11, 0, 0, 0, 0}, format)), "good");
  ASSERT_EQ(sense(in({0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0}, 34, &info)), "good");
  EXPECT_EQ(info[7] & 0x03, 3) << "formatted";
  ASSERT_EQ(sense(write(0, 32, 'f')), "good");
  ASSERT_EQ(sense(write(16, 16, 'g')), "good");  // overwrite in place
  EXPECT_EQ(drive()->tracks().at(0).dataBlocks, 32);
  std::string img = image();
  EXPECT_EQ(img[15 * 2048], 'f');
  EXPECT_EQ(img[16 * 2048], 'g');

  ASSERT_EQ(sense(in({0x1B, 0, 0, 0, 0x02, 0}, 0)), "good");  // eject
  EXPECT_TRUE(drive()->trayOpen());
  EXPECT_EQ(sense(in({0, 0, 0, 0, 0, 0}, 0)), "2/3a/02");
  ASSERT_EQ(sense(in({0x1B, 0, 0, 0, 0x03, 0}, 0)), "good");  // load
  EXPECT_EQ(sense(in({0, 0, 0, 0, 0, 0}, 0)), "good");
}

// A blank that takes the drive's blankSeconds answers not ready, with the
// progress rising, for that many polls; the disc is blank from the start.
TEST_F(MmcDriveTest, ABlankTakesItsPollsWithRisingProgress) {
  insert("CD-RW");
  {
    auto d = drive();
    d->description().set("blankSeconds", "3");
    d->save();
  }
  mmc_ = std::make_unique<MmcDrive>(dir_.path(), 0);
  ASSERT_EQ(sense(in({0xA1, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0)), "good");  // fast, immed
  std::vector<long> progress;
  for (int poll = 0; poll < 3; ++poll) {
    MmcDrive::Result r = in({0, 0, 0, 0, 0, 0}, 0);
    ASSERT_EQ(sense(r), "2/04/07") << poll;
    ASSERT_EQ(r.sense[15], 0x80) << "progress indication valid";
    progress.push_back((r.sense[16] << 8) | r.sense[17]);
  }
  EXPECT_EQ(progress, (std::vector<long>{0, 21845, 43690}));
  EXPECT_EQ(sense(in({0, 0, 0, 0, 0, 0}, 0)), "good");
  EXPECT_EQ(drive()->discState(), sim::DiscState::Blank);
}

}  // namespace
