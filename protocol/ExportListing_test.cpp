/*
 * Runs the export listing against real files in a temporary directory and compares whole output
 * lines. The fixture makes a new root for each test and removes it afterwards; its `list` helper
 * collects the lines, sorts them and turns a thrown Exception into text. Audio inputs are built by
 * hand where the expected seconds must be exact, and by the audio fixtures where soxi is the
 * reference. The last tests cover entries that must be listed without being opened or followed.
 */
#include "protocol/ExportListing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/Exception.h"
#include "core/TestAudio.h"

namespace {

// A 44-byte WAV header of 44.1 kHz stereo with `data` bytes announced.
std::string wavHeader(unsigned long data) {
  // Writes the low `n` bytes of `v`, least significant first, as RIFF requires: 44100 is 0xAC44,
  // so le(44100, 4) gives 44 AC 00 00.
  auto le = [](unsigned long v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
  };
  // The RIFF size leaves out its own first 8 bytes, hence 36 + data for a 44-byte header. The byte
  // rate is 44100 x 2 channels x 2 bytes = 176400, so `data` / 176400 is the playing time.
  return "RIFF" + le(36 + data, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(2, 2) + le(44100, 4) +
         le(176400, 4) + le(4, 2) + le(16, 2) + "data" + le(data, 4);
}

class ExportListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the name must be a writable array.
    char name[] = "/tmp/redodorud-export-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void file(const std::string& name, const std::string& bytes) {
    audiofixtures::writeFile(root_ + "/" + name, bytes);
  }
  // The lines of `list dir`, sorted, and the failure ("" when none).
  std::vector<std::string> list(const std::string& dir, std::string* failure = nullptr) {
    std::vector<std::string> lines;
    try {
      ExportListing::list(root_, dir, [&](const std::string& l) { lines.push_back(l); });
    } catch (Exception* e) {
      // Exceptions are thrown as pointers, so the catcher has to delete them.
      std::unique_ptr<Exception> owned(e);
      // A caller that passes no `failure` expects success, so an exception then fails the test
      // instead of passing as a short list.
      if (failure)
        *failure = owned->getMessage().str();
      else
        ADD_FAILURE() << owned->getMessage().str();
    }
    // Directory order is unspecified; sorting makes the lines comparable. Lines sent before a
    // failure are kept too.
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  std::string root_;
};

}  // namespace

TEST_F(ExportListingTest, ListsKindSizeEncodedNameAndPlayingTime) {
  ASSERT_EQ(::mkdir((root_ + "/Old Songs").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root_ + "/dir.mp3").c_str(), 0755), 0);  // a directory has no time
  file("notes.txt", "hello");
  // The name holds UTF-8 bytes: C3 A9 must come out as %E9, and E2 82 AC, which lies above one
  // byte, as %u20AC.
  file("Caf\xC3\xA9 \xE2\x82\xAC.WAV", wavHeader(176400 * 3) + std::string(176400 * 3, '\0'));
  file("empty.wav", wavHeader(0));
  const std::string mixed = "no MP3 at all, but this suffix is not looked at";
  file("Mixed.Mp3", mixed);
  std::string mp3(32000, 'x');
  // FF FB 90 is an MPEG-1 layer III header with bit-rate index 9, 128 kbit/s or 16000 bytes a
  // second, so the 32000 bytes last 2 seconds.
  mp3.replace(0, 4, "\xff\xfb\x90\x64");
  file("two.mp3", mp3);
  struct stat dirStat;
  ASSERT_EQ(::stat((root_ + "/Old Songs").c_str(), &dirStat), 0);
  // The size of an empty directory depends on the file system, so it is measured, not written
  // down.
  std::string dirSize = std::to_string(dirStat.st_size);
  std::vector<std::string> expected = {
      "d " + dirSize + " Old%20Songs",
      "d " + dirSize + " dir.mp3",
      "f 32000 two.mp3 MP3 2",
      "f 44 empty.wav WAV 0",
      "f " + std::to_string(mixed.size()) + " Mixed.Mp3",
      "f 5 notes.txt",
      "f " + std::to_string(44 + 176400 * 3) + " Caf%E9%20%u20AC.WAV WAV 3",
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(list("."), expected);
  // "/" is appended to the root and then stripped as trailing slashes, so it names the export
  // directory itself, not the system's root.
  EXPECT_EQ(list("/"), expected);
  EXPECT_EQ(list("Old Songs"), std::vector<std::string>{});  // empty: no line at all
}

TEST_F(ExportListingTest, OneMalformedAudioFileEndsTheListing) {
  // The two WAV cases differ in length: 16 bytes are shorter than a header, while 4 + 16 + 24 = 44
  // bytes fill one but lack the WAVE mark.
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"x.wav", "RIFF but no wave", "is not a WAV"},
      {"f.WAV", "RIFF" + std::string(16, '\0') + std::string(24, '\0'), "is not a WAV"},
      {"y.mp3", std::string(1000, 'a'), "is not a MP3"},
      {"z.ogg", std::string(100, 'o'), "no Vorbis identification header"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh directory, since a malformed file left from the previous one could
    // end the listing first.
    std::filesystem::remove_all(root_ + "/d");
    ASSERT_EQ(::mkdir((root_ + "/d").c_str(), 0755), 0);
    audiofixtures::writeFile(root_ + "/d/" + c.name, c.bytes);
    std::string failure;
    list("d", &failure);
    EXPECT_EQ(failure, c.message) << c.name;
  }
}

TEST_F(ExportListingTest, RefusesParentComponentsAndWhatIsNoDirectory) {
  file("plain", "x");
  std::string failure;
  // No "a" exists here, yet the message is about the name: the name is checked before the disk is
  // consulted.
  list("a/../..", &failure);
  EXPECT_EQ(failure, "file name contains /../");
  // Cleared so that a message left from the previous call cannot satisfy the next check.
  failure.clear();
  list("plain", &failure);
  EXPECT_EQ(failure, "not a directory");
  failure.clear();
  list("missing", &failure);
  EXPECT_EQ(failure, "not a directory");
}

TEST_F(ExportListingTest, TimesOfEncodedFilesAgreeWithSoxi) {
  using namespace audiofixtures;
  std::string o = ogg(root_, "song.ogg", 5.6, 48000, 1);
  std::string w = wav(root_, "tone.wav", 4.2, 22050, 1);
  for (const std::string& line : list(".")) {
    // Searching from index 2 skips the blank after the kind and finds the one after the size.
    // Encoded names contain no blank, so the next one ends the name.
    std::string name = line.substr(line.find(' ', 2) + 1);
    name = name.substr(0, name.find(' '));
    long long shown = std::stoll(line.substr(line.rfind(' ') + 1));
    // The listing drops fractions (4.2 s is shown as 4), so up to a second of difference is
    // accepted.
    EXPECT_NEAR(static_cast<double>(shown), soxiSeconds(root_ + "/" + name), 1.0) << line;
  }
}

// Anyone who may write to the export directory can put there what is no
// audio file but is named like one: the listing names it without a time
// and neither waits nor ends.
TEST_F(ExportListingTest, WhatIsNoRegularFileHasNoPlayingTime) {
  struct Case {
    const char* name;
    std::function<int(const std::string&)> make;
  } cases[] = {
      {"pipe.wav", [](const std::string& p) { return ::mkfifo(p.c_str(), 0644); }},
      {"null.mp3", [](const std::string& p) { return ::symlink("/dev/null", p.c_str()); }},
      {"dead.ogg", [](const std::string& p) { return ::symlink("missing.ogg", p.c_str()); }},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(root_ + "/d");
    ASSERT_EQ(::mkdir((root_ + "/d").c_str(), 0755), 0);
    const std::string path = root_ + "/d/" + c.name;
    ASSERT_EQ(c.make(path), 0) << c.name;
    std::string failure;
    // Runs on its own thread so that an open stuck on the FIFO shows up as a timeout and not as a
    // hung test.
    auto listing = std::async(std::launch::async, [&] { return list("d", &failure); });
    if (listing.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << c.name << ": the listing waits";
      // A writer that opens and leaves lets the waiting open return.
      int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      // Closing the writer gives the released reader an end of file, so that `get` below can
      // return.
      if (writer >= 0) ::close(writer);
    }
    std::vector<std::string> lines = listing.get();
    EXPECT_EQ(failure, "") << c.name;
    // The size is 0 for all three: stat reports 0 for the FIFO and the null device, and the
    // dangling link cannot be examined.
    EXPECT_EQ(lines, std::vector<std::string>{"f 0 " + std::string(c.name)});
  }
}

// Links another user made in the export directory lead nowhere, as they do
// for linkFile: the listing neither enters them nor shows what they point to.
TEST_F(ExportListingTest, UntrustedLinksShowNothingOfTheirTargets) {
  if (geteuid() != 0) GTEST_SKIP() << "links of another owner need root";
  // Lies beside the root, not in it, so its files can appear in a listing only through a link.
  const std::string outside = root_ + "-outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  audiofixtures::writeFile(outside + "/secret.txt", "twelve bytes");
  audiofixtures::writeFile(outside + "/song.wav", wavHeader(176400 * 2) + std::string(352800, 0));
  // lchown changes the owner of the link itself; chown would follow it to the target.
  auto link = [&](const std::string& target, const std::string& name, uid_t owner) {
    std::string path = root_ + "/" + name;
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << name;
    ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << name;
  };
  link(outside, "dir-link", 65534);
  link(outside + "/secret.txt", "file-link", 65534);
  link(outside + "/song.wav", "song.wav", 65534);
  link(outside, "trusted", 0);  // root's, like the export directory
  ASSERT_EQ(::mkdir((root_ + "/sub").c_str(), 0755), 0);
  link("../dir-link", "sub/via", 0);  // a trusted link that leads through an untrusted one

  struct stat dirStat;
  ASSERT_EQ(::stat(outside.c_str(), &dirStat), 0);
  // Both directory sizes go through `dirStat`. Braced initialisers are evaluated left to right, so
  // the size of `outside` is used before lstat overwrites it with that of "sub".
  std::vector<std::string> expected = {
      "d " + std::to_string(dirStat.st_size) + " trusted",
      "d " +
          std::to_string(::lstat((root_ + "/sub").c_str(), &dirStat) == 0 ? dirStat.st_size : 0) +
          " sub",
      "f 0 dir-link",
      "f 0 file-link",
      "f 0 song.wav",
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(list("."), expected);
  // The same files are shown in full through root's link: 44 + 352800 = 352844 bytes, and 352800 /
  // 176400 = 2 seconds.
  EXPECT_EQ(list("trusted"),
            (std::vector<std::string>{"f 12 secret.txt", "f 352844 song.wav WAV 2"}));
  EXPECT_EQ(list("sub"), std::vector<std::string>{"f 0 via"});
  // The trailing slash is a case of its own because the system resolves a link when a path ends in
  // one.
  for (const char* dir : {"dir-link", "dir-link/", "sub/via"}) {
    std::string failure;
    EXPECT_EQ(list(dir, &failure), std::vector<std::string>{}) << dir;
    EXPECT_EQ(failure, "not a directory") << dir;
  }
  // TearDown removes only `root_`.
  std::filesystem::remove_all(outside);
}
