/*
 * Checks the argument gate for cdrecord and cdrdao against a real directory tree, without starting
 * either program. The fixture builds a spool directory, a file beside it, two open descriptors and
 * links to both, and the tests then pass word lists through its refusal(), which fills in that
 * directory. An empty answer means accepted; a refused list is compared with the full reason text,
 * so rewording a message in the checker breaks these tests. The descriptors have to stay open
 * while a test body runs, because the pinned links name them by number in this very process.
 */
#include "tools/HelperArguments.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/TempDir.h"

namespace {

namespace fs = std::filesystem;
using Tool = HelperArguments::Tool;
using Args = std::vector<std::string>;

// Only for failure messages: puts one space between words and none in front, so {"dev=0,0,0",
// "-inq"} prints as "dev=0,0,0 -inq" and an empty list prints as nothing.
std::string joined(const Args& args) {
  std::string text;
  for (const std::string& a : args) text += (text.empty() ? "" : " ") + a;
  return text;
}

// A spool directory as the server fills it: the writers' image files, a
// session with a converted track and the job's pinned tree, in which a
// linked file is a link to a descriptor of the server's.
class HelperArgumentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must name the same directory as the "spool/" prefix of the writes below, since the tests
    // build their absolute paths from spool_.
    spool_ = temp_.path() + "/spool";
    temp_.write("spool/cdimage0.iso", "iso");
    temp_.write("spool/0001/track001.wav", "RIFF");
    // No test looks at this file; writing it brings the pinned directory into being, which the
    // links made below need.
    temp_.write("spool/0001/REDodorud.pinned/placeholder", "");
    // Lies beside the spool directory on purpose: reached by "..", it is refused, but through the
    // pinned link to its open descriptor it is accepted.
    temp_.write("outside/linked.wav", "RIFF");
    held_ = open(temp_.file("outside/linked.wav").c_str(), O_RDONLY | O_CLOEXEC);
    // O_PATH yields a valid descriptor with a /proc/self/fd entry but no right to read, so its
    // link looks just like the accepted one and only the descriptor's open mode tells them apart.
    pathOnly_ = open("/etc/passwd", O_PATH | O_CLOEXEC);
    ASSERT_GE(held_, 0);
    ASSERT_GE(pathOnly_, 0);
    // The link's text holds the descriptor's number, for instance "/proc/self/fd/5", so the links
    // can only be made after both opens.
    symlink(("/proc/self/fd/" + std::to_string(held_)).c_str(),
            (spool_ + "/0001/REDodorud.pinned/linked.wav").c_str());
    symlink(("/proc/self/fd/" + std::to_string(pathOnly_)).c_str(),
            (spool_ + "/0001/REDodorud.pinned/pathOnly.wav").c_str());
    // A link as the last part of the path that leads to an ordinary file name instead of a
    // descriptor.
    symlink("/etc/passwd", (spool_ + "/0001/swapped.wav").c_str());
    // A link in the middle of a path: spool_ + "/etc/shadow" is textually below the spool
    // directory yet resolves to /etc/shadow.
    symlink("/etc", (spool_ + "/etc").c_str());
    // Neither a regular file nor a link. Nothing opens its other end, so a check that opened it
    // for reading in blocking mode would hang here instead of failing.
    mkfifo((spool_ + "/0001/fifo").c_str(), 0600);
  }
  // GoogleTest runs this even when an assertion in SetUp failed; a descriptor still at -1 then
  // only makes close() return an error.
  void TearDown() override {
    close(held_);
    close(pathOnly_);
  }
  std::string refusal(Tool tool, const Args& args) {
    return HelperArguments::refusal(tool, args, spool_);
  }
  TempDir temp_{"redodorud-helper"};
  std::string spool_;
  int held_ = -1, pathOnly_ = -1;
};

// Every form the server passes to cdrecord: the installation checks and
// the writer detection, medium inspection and the tray, writing an image
// file, a streamed image, audio tracks (with the default overburn words),
// blanking.
TEST_F(HelperArgumentsTest, TheServersCdrecordRunsAreAccepted) {
  // The doubled slash before 0001 is deliberate: an empty path component must not cause a refusal.
  // "dev=ATAPI" without numbers passes here, whereas cdrdao's --device refuses the same word.
  const std::vector<Args> accepted = {
      {"-version"},
      {"-help"},
      {"-scanbus"},
      {"dev=ATAPI", "-scanbus"},
      {"dev=1,0,0", "-inq"},
      {"dev=ATAPI:0,1,0", "-inq", "-V"},
      {"dev=0,0,0", "-toc"},
      {"dev=0,0,0", "-atip"},
      {"dev=0,0,0", "-msinfo"},
      {"dev=0,0,0", "-eject"},
      {"dev=0,0,0", "-load"},
      {"dev=0,0,0", "driveropts=burnproof", "-dummy", "gracetime=2", "-multi", "speed=4", "-v",
       "-data", spool_ + "/cdimage0.iso"},
      {"dev=0,0,0", "-dao", "-overburn", "gracetime=2", "speed=16", "-v", "tsize=300s", "-waiti",
       "padsize=212s", "-data", "-"},
      {"dev=0,0,0", "fs=16m", "speed=4", "-v", "-pad", "-dao", spool_ + "/0001/track001.wav",
       spool_ + "//0001/REDodorud.pinned/linked.wav"},
      {"dev=0,0,0", "blank=fast", "gracetime=2", "speed=4", "-v"},
      {"dev=ATAPI:0,0,0", "blank=all", "speed=10", "-v"},
  };
  for (const Args& args : accepted) EXPECT_EQ(refusal(Tool::kCdrecord, args), "") << joined(args);
}

// The attack's lists and their relatives: files outside the spool
// directory (named, reached through a link, a link swapped in, a
// descriptor that was not opened for reading), options that read or write
// files, device files and remote drives as addresses.
TEST_F(HelperArgumentsTest, EverythingElseIsRefused) {
  struct Case {
    Args args;
    std::string reason;
  };
  // One ending serves all file refusals, so a missing file, a directory, a fifo and a foreign link
  // read alike; the path in front is what differs.
  const std::string notSpool = " is not one of the spool directory's";
  // The reason names the first offending word: with dev=/dev/null before textfile=, dev= is
  // reported. An unknown name=value word is cut after its "=", one starting with a dash is quoted
  // whole, and a known option with a bad value is quoted with that value. The path spool_ +
  // "x/cdimage0.iso" shares only leading characters with the spool directory, so a bare prefix
  // comparison would wrongly let it in.
  const std::vector<Case> refused = {
      {{"dev=/dev/null", "textfile=/root-only"},
       "the value of dev=/dev/null is not one the server passes"},
      {{"dev=0,0,0", "textfile=/etc/shadow"}, "the option textfile= is not one the server passes"},
      {{"dev=0,0,0", "-msifile=/tmp/x", "-msinfo"},
       "the option -msifile=/tmp/x is not one the server passes"},
      {{"dev=0,0,0", "msifile=/tmp/x"}, "the option msifile= is not one the server passes"},
      {{"dev=0,0,0", "cuefile=/etc/shadow", "-dao"},
       "the option cuefile= is not one the server passes"},
      {{"dev=0,0,0", "driveropts=tattoofile=/etc/shadow"},
       "the value of driveropts=tattoofile=/etc/shadow is not one the server passes"},
      {{"dev=/dev/sg0", "-inq"}, "the value of dev=/dev/sg0 is not one the server passes"},
      {{"dev=REMOTE:host:0,0,0", "-inq"},
       "the value of dev=REMOTE:host:0,0,0 is not one the server passes"},
      {{"dev=0,0,0,", "-inq"}, "the value of dev=0,0,0, is not one the server passes"},
      {{"dev=0,0,0", "-data", "/etc/shadow"}, "the file /etc/shadow" + notSpool},
      {{"dev=0,0,0", "-data", spool_ + "/../outside/linked.wav"},
       "the file " + spool_ + "/../outside/linked.wav" + notSpool},
      {{"dev=0,0,0", "-data", spool_ + "x/cdimage0.iso"},
       "the file " + spool_ + "x/cdimage0.iso" + notSpool},
      {{"dev=0,0,0", "-data", spool_ + "/0001/swapped.wav"},
       "the file " + spool_ + "/0001/swapped.wav" + notSpool},
      {{"dev=0,0,0", "-data", spool_ + "/etc/shadow"},
       "the file " + spool_ + "/etc/shadow" + notSpool},
      {{"dev=0,0,0", "-pad", spool_ + "/0001/REDodorud.pinned/pathOnly.wav"},
       "the file " + spool_ + "/0001/REDodorud.pinned/pathOnly.wav" + notSpool},
      {{"dev=0,0,0", "-data", spool_ + "/0001/fifo"},
       "the file " + spool_ + "/0001/fifo" + notSpool},
      {{"dev=0,0,0", "-data", spool_ + "/0001"}, "the file " + spool_ + "/0001" + notSpool},
      {{"dev=0,0,0", "-data", spool_ + "/0001/missing"},
       "the file " + spool_ + "/0001/missing" + notSpool},
      {{"dev=0,0,0", "-data", "cdimage0.iso"},
       "the option cdimage0.iso is not one the server passes"},
      {{"dev=0,0,0", "-isosize", "/dev/null"}, "the copy source /dev/null is no CD drive"},
      {{"dev=0,0,0", "-isosize", spool_ + "/cdimage0.iso"},
       "the copy source " + spool_ + "/cdimage0.iso is no device below /dev"},
      {{"dev=0,0,0", "-isosize"}, "-isosize without its source"},
      {{"dev=0,0,0", "speed=4x"}, "the value of speed=4x is not one the server passes"},
      {{"dev=0,0,0", "blank=all;id"}, "the value of blank=all;id is not one the server passes"},
      {{"dev=0,0,0", "kdebug=1"}, "the option kdebug= is not one the server passes"},
      {{"dev=0,0,0", "-xa"}, "the option -xa is not one the server passes"},
  };
  for (const Case& c : refused)
    EXPECT_EQ(refusal(Tool::kCdrecord, c.args), c.reason) << joined(c.args);
  // Without a spool directory (no root configuration) no file is taken.
  EXPECT_NE(HelperArguments::refusal(Tool::kCdrecord, {"-data", spool_ + "/cdimage0.iso"}, ""), "");
}

TEST_F(HelperArgumentsTest, CdrdaoTakesOnlyTheServersCopy) {
  EXPECT_EQ(refusal(Tool::kCdrdao, {}), "");
  // Here an option and its value are two separate words, unlike cdrecord's speed=4, and
  // --on-the-fly need not come first.
  Args copy = {"copy",       "-n",          "--on-the-fly",    "--source-driver", "generic-mmc-raw",
               "--driver",   "generic-mmc", "--simulate",      "--speed",         "4",
               "-v",         "2",           "--source-device", "1,0,0",           "--device",
               "ATAPI:0,1,0"};
  EXPECT_EQ(refusal(Tool::kCdrdao, copy), "") << joined(copy);
  struct Case {
    Args args;
    std::string reason;
  };
  // The first list holds only permitted words and fails for what it lacks; the later copy lists
  // include --on-the-fly so that this reason cannot mask the one under test. For write and read-cd
  // the command itself is reported, not the paths after it.
  const std::vector<Case> refused = {
      {{"copy", "-n", "--source-device", "0,0,0", "--device", "0,1,0"},
       "a copy without --on-the-fly (cdrdao would write its image file as root)"},
      {{"copy", "--on-the-fly", "--datafile", "/etc/x"},
       "the option --datafile is not one the server passes"},
      {{"write", "--device", "0,0,0", "/etc/shadow"},
       "the command write is not one the server runs"},
      {{"read-cd", "--datafile", "/tmp/x", "x.toc"},
       "the command read-cd is not one the server runs"},
      {{"copy", "--on-the-fly", "--device", "/dev/sg0"},
       "the value of --device /dev/sg0 is not one the server passes"},
      {{"copy", "--on-the-fly", "--device", "ATAPI"},
       "the value of --device ATAPI is not one the server passes"},
      {{"copy", "--on-the-fly", "--driver", "generic-mmc;id"},
       "the value of --driver generic-mmc;id is not one the server passes"},
      {{"copy", "--on-the-fly", "--speed"}, "--speed without its value"},
      {{"copy", "--on-the-fly", "--with-cddb"},
       "the option --with-cddb is not one the server passes"},
      {{"copy", "--on-the-fly", spool_ + "/cdimage0.iso"},
       "the option " + spool_ + "/cdimage0.iso is not one the server passes"},
  };
  for (const Case& c : refused)
    EXPECT_EQ(refusal(Tool::kCdrdao, c.args), c.reason) << joined(c.args);
}

}  // namespace
