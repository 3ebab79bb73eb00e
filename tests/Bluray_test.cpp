// Black-box tests of Blu-ray writing against the drive simulator: a drive
// that names its BD profiles, BD-R sessions written and appended with
// growisofs-dummy, a BD-RE formatted with dvd+rw-format-dummy, grown and
// blanked, and the defect-management setting. The discs are read back
// from the simulated drives' device files.
#include "tests/BlurayFixture.h"

namespace {

using bluray::BlurayTest;
using bluray::get;
namespace fs = std::filesystem;

TEST_F(BlurayTest, TheProfilesOfferBdMediaAndTheCapacityIsABd) {
  daemon_.start();
  Reply greeting;
  auto client = connect(&greeting);
  EXPECT_TRUE(greeting.has("HINT DVD+R DVD+RW BD-R BD-RE")) << daemon_.log();
  EXPECT_EQ(client->command("setMedium BD-R").final, "OK ");
  EXPECT_EQ(client->command("setMedium BD-RE").final, "OK ");
  EXPECT_EQ(client->command("setMedium BD").final, "ERR No BD writer available!");
  // The status page's JSON lists the media of the writer.
  std::string status = get(daemon_.port(), "/status.json");
  EXPECT_NE(status.find("DVD+R, DVD+RW, BD-R, BD-RE"), std::string::npos) << status;
}

TEST_F(BlurayTest, ABdRSessionIsAppendedAndWrittenWithoutSpareAreas) {
  daemon_.simdrive("insert 1 BD-R");
  daemon_.start();
  std::string big(3 << 20, 'b');
  Reply first = burn({{"first.txt", "BD session one\n"}, {"big.bin", big}},
                     {"setMedium BD-R", "setRockRidge", "setShowMkisofs"});
  ASSERT_EQ(first.final, "OK cdrecord success") << daemon_.log();
  EXPECT_EQ(iso::file(device(), "/first.txt"), "BD session one\n");
  EXPECT_TRUE(iso::file(device(), "/big.bin") == big);
  // Defect management is off by default: no spare areas, full speed.
  EXPECT_NE(state().find("spare=no"), std::string::npos) << state();
  EXPECT_FALSE(hasLine(first, "pre-formatting"));
  // The capacity hint is a BD's: 12219392 blocks of 2 KB.
  EXPECT_TRUE(hasLine(first, "HINT capacity 24438784 ")) << daemon_.log();

  Reply second = burn({{"second.txt", "BD session two\n"}}, {"setMedium BD-R", "setRockRidge"});
  ASSERT_EQ(second.final, "OK cdrecord success") << daemon_.log();
  EXPECT_EQ(count(second, "HINT growisofs started"), 1) << "appended with -M at once";
  // The second session starts where the first ended (track2=session
  // start blocks ...); its file system lists both sessions' files.
  std::string track2 = state().substr(state().find("track2=") + 7);
  long start = 0;
  ASSERT_EQ(sscanf(track2.c_str(), "2 %ld", &start), 1) << state();
  EXPECT_GT(start, 0);
  std::string session = device() + "' -T '" + std::to_string(start);
  std::string files = iso::files(session);
  for (const char* name : {"/first.txt", "/big.bin", "/second.txt"})
    EXPECT_NE(files.find(name), std::string::npos) << name << "\n" << files;
  EXPECT_EQ(iso::file(session, "/first.txt"), "BD session one\n");
}

TEST_F(BlurayTest, ABdReIsFormattedWrittenGrownAndBlanked) {
  daemon_.simdrive("insert 1 BD-RE");
  daemon_.start();
  Reply first = burn({{"one.txt", "first\n"}}, {"setMedium BD-RE", "setRockRidge"});
  ASSERT_EQ(first.final, "OK cdrecord success") << daemon_.log();
  EXPECT_EQ(count(first, "HINT dvd-format started"), 1) << "a new BD-RE is formatted first";
  EXPECT_EQ(count(first, "INFO Please insert a BD-RE and wait until it is ejected!"), 1);
  EXPECT_NE(state().find("formatted=yes"), std::string::npos) << state();
  EXPECT_EQ(iso::file(device(), "/one.txt"), "first\n");

  Reply second = burn({{"two.txt", "second\n"}}, {"setMedium BD-RE", "setRockRidge"});
  ASSERT_EQ(second.final, "OK cdrecord success") << daemon_.log();
  EXPECT_EQ(count(second, "HINT dvd-format started"), 0) << "a written BD-RE is grown";
  EXPECT_EQ(iso::file(device(), "/one.txt"), "first\n") << iso::files(device());
  EXPECT_EQ(iso::file(device(), "/two.txt"), "second\n");

  auto client = connect();
  ASSERT_EQ(client->command("setMedium BD-RE").final, "OK ");
  Reply blank = job(*client, "blank fast");
  ASSERT_EQ(blank.final, "OK cdrecord success") << daemon_.log();
  EXPECT_EQ(count(blank, "HINT dvd-format started"), 1) << "a quick re-format";
  EXPECT_FALSE(fs::exists(device())) << "the disc reads as blank";
  EXPECT_NE(state().find("formatted=yes"), std::string::npos) << state();
}

TEST_F(BlurayTest, DefectManagementFormatsSpareAreasAndHalvesTheSpeed) {
  daemon_.set("BDDefectManagement", "on");
  daemon_.simdrive("insert 1 BD-R");
  daemon_.start();
  Reply written = burn({{"a.txt", "safe\n"}}, {"setMedium BD-R", "setRockRidge", "setShowMkisofs"});
  ASSERT_EQ(written.final, "OK cdrecord success") << daemon_.log();
  EXPECT_TRUE(hasLine(written, "pre-formatting blank BD-R for 25.0GB")) << daemon_.log();
  // The drive's 6x is halved while it checks what it writes.
  EXPECT_TRUE(hasLine(written, "\"Current Write Speed\" is 3.0x13488KBps")) << daemon_.log();
  EXPECT_NE(state().find("spare=yes"), std::string::npos) << state();
  EXPECT_EQ(iso::file(device(), "/a.txt"), "safe\n");
}

TEST_F(BlurayTest, NoBdWithoutABdWriter) {
  daemon_.simdrive("set 1 media=DVD+R,DVD+RW");
  daemon_.start();
  Reply greeting;
  auto client = connect(&greeting);
  for (const std::string& line : greeting.lines) EXPECT_EQ(line.find("BD-R"), std::string::npos);
  EXPECT_EQ(client->command("setMedium BD-R").final, "ERR No BD-R writer available!");
}

}  // namespace
