/*
 * Builds small trees of real files in a temporary directory and checks what planning makes of
 * them: order, sizes, modes and types of the entries, over-long Joliet names and the text of
 * refusals. Nothing is sent, so no server takes part. Each test has its own Tree, and expected
 * refusals go through failure(), which turns the thrown ClientFailure into text to search.
 */
#include "client/UploadPlan.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "client/ClientFailure.h"
#include "core/TempDir.h"
#include "core/TestDiscImage.h"

namespace {
// `temp` must stay declared before `root`: members are initialised in that order, and `root` is
// read from it.
struct Tree {
  TempDir temp{"lumbrin-plan"};
  std::string root = temp.path();
  // Makes missing parents too ("b/a/deep.txt" brings b and b/a) and returns the local path, so a
  // call can stand directly in a list of arguments.
  std::string file(const std::string& rel, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(root + "/" + rel).parent_path());
    std::ofstream(root + "/" + rel) << bytes;
    return root + "/" + rel;
  }
};

// ClientFailure is thrown as a pointer made with new, so it is caught as one and must be deleted
// here. An empty result means nothing was thrown; an exception of another type passes through.
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (ClientFailure* e) {
    std::unique_ptr<ClientFailure> owned(e);
    return e->what();
  }
  return "";
}
}  // namespace

TEST(UploadPlan, DirectoriesComeBeforeTheirContentsInSortedOrder) {
  Tree t;
  t.file("b/z.txt", "zz");
  t.file("b/a/deep.txt", "d");
  t.file("a.txt", "1234");
  std::filesystem::create_directory(t.root + "/empty");
  // Mode and time are set by hand so that the values expected below depend on neither the umask
  // nor the clock.
  chmod((t.root + "/a.txt").c_str(), 0640);
  utimbuf times = {1000000000, 1000000000};
  utime((t.root + "/a.txt").c_str(), &times);

  UploadPlan plan = UploadPlan::forData({t.root});
  std::vector<std::string> names;
  for (const UploadEntry& e : plan.entries())
    names.push_back((e.kind == UploadEntry::Kind::kDirectory ? "d " : "f ") + e.name);
  // Sorting is per directory with files and directories mixed, and b is finished, b/a first,
  // before "empty" follows.
  EXPECT_EQ((std::vector<std::string>{"f a.txt", "d b", "d b/a", "f b/a/deep.txt", "f b/z.txt",
                                      "d empty"}),
            names);
  // 4 bytes in a.txt, 1 in deep.txt and 2 in z.txt; the three directories add nothing.
  EXPECT_EQ(7, plan.totalBytes());
  EXPECT_EQ(3, plan.fileCount());
  EXPECT_EQ(0640u, plan.entries()[0].mode);
  EXPECT_EQ(1000000000, plan.entries()[0].mtime);
  EXPECT_EQ(t.root + "/a.txt", plan.entries()[0].localPath);
}

// A FIFO beside a dangling link: both are named at once, and
// --skip-unreadable is not offered as if it mended the FIFO too.
TEST(UploadPlan, TheSuggestionNamesWhatItDoesNotMend) {
  Tree t;
  t.file("a.txt", "a");
  symlink("/nonexistent/target", (t.root + "/gone").c_str());
  mkfifo((t.root + "/pipe").c_str(), 0600);
  std::string both = failure([&] { UploadPlan::forData({t.root}); });
  EXPECT_NE(both.find(t.root + "/pipe: not a regular file or directory (take it out of the "
                               "project)"),
            std::string::npos)
      << both;
  // The newline right after the target shows that the link, unlike the FIFO, carries no "take it
  // out" remark.
  EXPECT_NE(both.find("gone: a dangling link to /nonexistent/target\n"), std::string::npos) << both;
  EXPECT_NE(both.find("--skip-unreadable would leave out the unreadable files and links, but not "
                      "the problem marked \"take it out\""),
            std::string::npos)
      << both;
  std::string fifoOnly = failure([&] { UploadPlan::forData({t.root + "/pipe"}); });
  EXPECT_EQ(fifoOnly.find("--skip-unreadable"), std::string::npos) << fifoOnly;
}

// Joliet names hold 64 UTF-16 characters: longer last parts are named (a
// non-ASCII character counts as one, one beyond the BMP as two).
TEST(UploadPlan, NamesTooLongForJoliet) {
  Tree t;
  std::string at64(64, 'a'), over(65, 'b');
  std::string euros;
  for (int i = 0; i < 64; ++i) euros += "\xE2\x82\xAC";           // 64 characters, 192 bytes
  std::string emoji = std::string(63, 'c') + "\xF0\x9F\x98\x80";  // 63 + a pair
  t.file(at64, "1");
  t.file(euros, "2");
  t.file(over, "3");
  t.file("dir/" + emoji, "4");
  UploadPlan plan = UploadPlan::forData({t.root});
  // 64 units still pass, whatever the bytes: the euro name has 192. The emoji name counts 63 + 2 =
  // 65, and "dir/" is not part of the count.
  EXPECT_EQ(plan.longJolietNames(), (std::vector<std::string>{over, "dir/" + emoji}));
  EXPECT_EQ(UploadPlan::utf16Length(euros), 64u);
  EXPECT_EQ(UploadPlan::utf16Length("\xFF"), 1u);
}

TEST(UploadPlan, RefusesWhatCannotBecomeADisc) {
  Tree t;
  t.file("one/x.txt", "1");
  t.file("two/x.txt", "2");
  std::filesystem::create_directory(t.root + "/loop");
  // The link leads back to its own directory; since links are followed, the walk would descend
  // without end if it did not notice.
  symlink(".", (t.root + "/loop/self").c_str());
  mkfifo((t.root + "/fifo").c_str(), 0600);

  EXPECT_NE(std::string::npos, failure([&] {
                                 UploadPlan::forData({t.root + "/one", t.root + "/two"});
                               }).find("both give \"x.txt\" on the disc"));
  EXPECT_NE(std::string::npos,
            failure([&] { UploadPlan::forData({t.root + "/loop"}); }).find("link loop"));
  EXPECT_NE(std::string::npos,
            failure([&] { UploadPlan::forData({t.root + "/fifo"}); }).find("not a regular file"));
  EXPECT_NE(std::string::npos,
            failure([&] { UploadPlan::forData({t.root + "/missing"}); }).find("No such file"));
  EXPECT_NE(std::string::npos, failure([&] {
                                 UploadPlan::forAudio({t.file("song.flac", "x")});
                               }).find("not an audio track"));
  EXPECT_NE(std::string::npos,
            failure([&] { UploadPlan::forAudio({t.file("quiet.wav", "")}); }).find("empty"));
}

TEST(UploadPlan, TracksTakeTheirTypeFromTheSuffix) {
  Tree t;
  UploadPlan plan =
      UploadPlan::forAudio({t.file("1.WAV", "ab"), t.file("2.mp3", "c"), t.file("3.Ogg", "d")});
  ASSERT_EQ(3u, plan.entries().size());
  EXPECT_EQ("wav", plan.entries()[0].name);
  EXPECT_EQ("mp3", plan.entries()[1].name);
  EXPECT_EQ("ogg", plan.entries()[2].name);
  EXPECT_EQ("iso", UploadPlan::forImage(t.file("disc.iso", minimalIsoImage())).entries()[0].name);
}
