/*
 * Checks SimDrive against real files in a temporary directory: finding drives by device argument,
 * keeping state across a save, wearing off faults, and reading the disc through its device link.
 * Drives are set up with create(), which takes no lock, so a test can keep them alive while open()
 * or find() loads the same drive from disk. Whatever such a second object should see must be saved
 * first.
 */
#include "sim/SimDrive.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "core/TempDir.h"

namespace {

class SimDriveTest : public ::testing::Test {
 protected:
  TempDir temp_{"simdrive_test"};
  // Initialized from temp_, so it has to stay declared after it. GoogleTest builds a new fixture
  // for each test, so no drives carry over.
  std::string dir_ = temp_.path();
};

TEST_F(SimDriveTest, DeviceArgumentsNameTheirDrives) {
  auto scsi = sim::SimDrive::create(dir_, 0);
  scsi->save();
  auto both = sim::SimDrive::create(dir_, 1);
  both->description().set("address", "1,0,0");
  both->description().set("scan", "both");
  both->description().set("vendor", "HL-DT-ST");
  both->save();
  auto atapi = sim::SimDrive::create(dir_, 2);
  atapi->description().set("address", "0,0,0");  // same address as drive 0, other bus
  atapi->description().set("scan", "atapi");
  atapi->save();

  // "0,0,0" fits drives 0 and 2, and only the prefix tells them apart. Drive 1 is on both buses
  // and answers with or without it. "1,0" leaves out the lun, "/dev/sr0/" has a trailing slash,
  // and the empty text takes the lowest number.
  struct Case {
    const char* spec;
    int drive;  // -1: none
  } cases[] = {
      {"0,0,0", 0},       {"ATAPI:0,0,0", 2}, {"ATA:0,0,0", 2}, {"1,0,0", 1},
      {"ATAPI:1,0,0", 1}, {"1,0", 1},         {"/dev/sr1", 1},  {"/dev/scd2", 2},
      {"/dev/sr0/", 0},   {"0,5,0", -1},      {"/dev/sr9", -1}, {"", 0},
      {"garbage", -1},
  };
  for (const Case& c : cases) {
    // Holds the drive's lock until the end of the round. Several cases name the same drive, so
    // keeping the results would make a later find() wait forever.
    auto found = sim::SimDrive::find(dir_, c.spec);
    if (c.drive < 0) {
      EXPECT_EQ(found, nullptr) << c.spec;
    } else {
      ASSERT_NE(found, nullptr) << c.spec;
      EXPECT_EQ(found->number(), c.drive) << c.spec;
    }
  }
}

TEST_F(SimDriveTest, StateAndLayoutSurviveSaving) {
  auto drive = sim::SimDrive::create(dir_, 0);
  drive->insertMedium("CD-RW", 5000);
  // 302 blocks, of which 300 are stored in the image. The next track starts at 302 + 11400 =
  // 11702, the address the drive itself would give.
  drive->addTrack({1, 0, 302, 300, false, 1});
  drive->addTrack({2, 11702, 514, 512, false, 2});
  drive->setDiscState(sim::DiscState::Appendable);
  drive->setFault("becoming-ready", 2);
  drive->description().set("model", "CD-R   PX-W1210A");
  drive->save();

  // Loaded from the files, so the checks below see what save() wrote and not the memory of the
  // first object.
  auto again = sim::SimDrive::open(dir_, 0);
  EXPECT_EQ(again->model(), "CD-R   PX-W1210A");  // inner blanks kept
  EXPECT_EQ(again->medium(), "CD-RW");
  EXPECT_TRUE(again->isErasable());
  EXPECT_EQ(again->totalBlocks(), 5000);
  ASSERT_EQ(again->tracks().size(), 2u);
  EXPECT_EQ(again->tracks()[1].start, 11702);
  EXPECT_EQ(again->tracks()[1].mode, 2);
  EXPECT_EQ(again->sessionCount(), 2);
  EXPECT_EQ(again->lastSessionStart(), 11702);
  // Lead-out of a later session is shorter than the first one's.
  EXPECT_EQ(again->nextWritableAddress(), 11702 + 514 + 6900);
  EXPECT_EQ(again->discState(), sim::DiscState::Appendable);

  // No disc.img was ever written here, so only the layout and the disc state change. The second
  // call removes the last remaining session and so blanks the disc.
  again->eraseLastSession();
  EXPECT_EQ(again->sessionCount(), 1);
  EXPECT_EQ(again->nextWritableAddress(), 302 + 11400);
  again->eraseLastSession();
  EXPECT_EQ(again->discState(), sim::DiscState::Blank);
  EXPECT_EQ(again->nextWritableAddress(), 0);
  EXPECT_EQ(again->freeBlocks(), 5000);
}

TEST_F(SimDriveTest, CountedFaultsWearOffAndPermanentOnesStay) {
  auto drive = sim::SimDrive::create(dir_, 0);
  drive->insertMedium("CD-R", 0);
  EXPECT_EQ(drive->totalBlocks(), 359849);
  // Two counts give two busy answers, and the third call finds the fault gone.
  drive->setFault("becoming-ready", 2);
  EXPECT_EQ(drive->testUnitReady(), sim::Readiness::BecomingReady);
  EXPECT_EQ(drive->testUnitReady(), sim::Readiness::BecomingReady);
  EXPECT_EQ(drive->testUnitReady(), sim::Readiness::Ready);
  drive->setFault("no-medium", -1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(drive->testUnitReady(), sim::Readiness::NoMedium);
  // With the faults gone, the answers below come from the tray and the medium themselves.
  drive->clearFaults();
  drive->setTrayOpen(true);
  EXPECT_EQ(drive->testUnitReady(), sim::Readiness::TrayOpen);
  drive->setTrayOpen(false);
  drive->removeMedium();
  EXPECT_EQ(drive->testUnitReady(), sim::Readiness::NoMedium);
}

TEST_F(SimDriveTest, DeviceFileReadsAsTheDisc) {
  auto drive = sim::SimDrive::create(dir_, 3);
  drive->insertMedium("CD-R", 0);
  drive->save();
  // "dev/sr3" in the simulation directory is the disc: dangling while blank.
  std::string device = dir_ + "/dev/sr3";
  EXPECT_EQ(drive->deviceFile(), device);
  EXPECT_EQ(std::filesystem::read_symlink(device), "../3/disc.img");
  // exists() follows the link and so reports the missing image, while read_symlink() above looks
  // at the link itself.
  EXPECT_FALSE(std::filesystem::exists(device));
  std::ofstream(drive->imagePath()) << "session bytes";
  std::ifstream in(device);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "session bytes");
  // The tools take it for the drive, like /dev/sr3 and /dev/scd3.
  for (const std::string& spec : {device, std::string("/dev/sr3"), dir_ + "/dev/scd3"}) {
    auto found = sim::SimDrive::find(dir_, spec);
    ASSERT_NE(found, nullptr) << spec;
    EXPECT_EQ(found->number(), 3) << spec;
  }
  EXPECT_EQ(sim::SimDrive::find(dir_, dir_ + "/dev/sr4"), nullptr);
  // A device outside /dev has no such file; a changed one moves it.
  drive->description().set("device", "/tmp/elsewhere");
  EXPECT_EQ(drive->deviceFile(), "");
  drive->description().set("device", "/dev/sr7");
  drive->save();
  // The link's name follows the device, its target the drive number, which is still 3.
  EXPECT_EQ(std::filesystem::read_symlink(dir_ + "/dev/sr7"), "../3/disc.img");
}

TEST(SimDriveCapacity, UsualSizesOfMedia) {
  EXPECT_EQ(sim::SimDrive::defaultBlocks("CD-R"), 359849);
  EXPECT_EQ(sim::SimDrive::defaultBlocks("CD-RW", 74), 336225);
  EXPECT_EQ(sim::SimDrive::defaultBlocks("DVD-R"), 2298496);
  EXPECT_EQ(sim::SimDrive::defaultBlocks("DVD+RW"), 2295104);
}

}  // namespace
