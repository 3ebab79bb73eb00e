// A project with a file of 5 GiB (sparse) on a simulated BD-R: written with
// UDF, verified whole, and refused on a CD. Slow in the sanitizer build (the
// image tool streams 5 GiB through the simulated growisofs, the
// verification reads them back): labelled "slow".
#include "tests/BlurayFixture.h"

namespace {

using bluray::BlurayTest;

// A sparse file of 5 GiB with data at its start and end: too large for an
// ISO 9660 size, and no 5 GiB of disk on the simulated disc either.
std::string bigFile(DaemonHarness& daemon) {
  std::string path = daemon.path("export/big.bin");
  DaemonHarness::writeFile(path, "the start of it\n");
  const long long size = 5LL << 30;
  EXPECT_EQ(truncate(path.c_str(), size), 0);
  FILE* out = fopen(path.c_str(), "r+");
  EXPECT_NE(out, nullptr);
  if (out) {
    fseeko(out, size - 4, SEEK_SET);
    fputs("end\n", out);
    fclose(out);
  }
  return path;
}

// A file of 4 GiB or more is written with UDF on a BD-R and read back whole
// by the verification (its ISO 9660 record says 1 GiB); on a CD it is
// refused before a writer is taken, with its name.
TEST_F(BlurayTest, AFileOfFiveGiBIsWrittenOnABdRAndVerified) {
  daemon_.set("maxMBytesPerSession", "20000");
  daemon_.set("maxMBytesInSpoolDir", "40000");
  daemon_.simdrive("insert 1 BD-R");
  daemon_.start();
  std::string big = bigFile(daemon_);
  {
    auto client = connect();
    ASSERT_EQ(client->command("newSession").final, "OK ");
    ASSERT_EQ(client->command("linkFile big.bin big.bin").final, "OK file linked");
    Reply cd = job(*client, "burnSession");
    EXPECT_EQ(
        cd.final,
        "ERR big.bin is 4 GiB or more: such a file fits on DVD and BD media only, not on CD-R")
        << daemon_.log();
    EXPECT_EQ(count(cd, "HINT writer reserved"), 0);
  }
  auto client = connect();
  ASSERT_EQ(client->command("newSession").final, "OK ");
  ASSERT_EQ(client->command("linkFile big.bin big.bin").final, "OK file linked");
  client->sendRaw("putFile small.txt 6 644 1300000000\nsmall\n");
  ASSERT_EQ(client->readReply().final, "OK file stored");
  for (const char* option : {"setMedium BD-R", "setRockRidge", "setVerify"})
    ASSERT_EQ(client->command(option).final, "OK ") << option;
  Reply written = job(*client, "burnSession");
  ASSERT_EQ(written.final, "OK cdrecord success") << daemon_.log();
  EXPECT_NE(daemon_.log().find("<-allow-limited-size>"), std::string::npos);
  EXPECT_NE(daemon_.log().find("<-udf>"), std::string::npos);
  EXPECT_TRUE(written.has("HINT verifying")) << daemon_.log();
  // ISO 9660 records the size modulo 2^32; the disc holds the holes as holes.
  EXPECT_NE(iso::listing(device()).find(" 1073741824 "), std::string::npos)
      << iso::listing(device());
  struct stat disc;
  ASSERT_EQ(stat(daemon_.path("drives/1/disc.img").c_str(), &disc), 0);
  EXPECT_GT(disc.st_size, 5LL << 30);
  EXPECT_LT(disc.st_blocks * 512, 64LL << 20) << "the simulated disc stays sparse";
  EXPECT_EQ(iso::file(device(), "/small.txt"), "small\n");
}

}  // namespace
