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
struct Tree {
  TempDir temp{"lumbrin-plan"};
  std::string root = temp.path();
  std::string file(const std::string& rel, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(root + "/" + rel).parent_path());
    std::ofstream(root + "/" + rel) << bytes;
    return root + "/" + rel;
  }
};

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
  chmod((t.root + "/a.txt").c_str(), 0640);
  utimbuf times = {1000000000, 1000000000};
  utime((t.root + "/a.txt").c_str(), &times);

  UploadPlan plan = UploadPlan::forData({t.root});
  std::vector<std::string> names;
  for (const UploadEntry& e : plan.entries())
    names.push_back((e.kind == UploadEntry::Kind::kDirectory ? "d " : "f ") + e.name);
  EXPECT_EQ((std::vector<std::string>{"f a.txt", "d b", "d b/a", "f b/a/deep.txt", "f b/z.txt",
                                      "d empty"}),
            names);
  EXPECT_EQ(7, plan.totalBytes());
  EXPECT_EQ(3, plan.fileCount());
  EXPECT_EQ(0640u, plan.entries()[0].mode);
  EXPECT_EQ(1000000000, plan.entries()[0].mtime);
  EXPECT_EQ(t.root + "/a.txt", plan.entries()[0].localPath);
}

TEST(UploadPlan, RefusesWhatCannotBecomeADisc) {
  Tree t;
  t.file("one/x.txt", "1");
  t.file("two/x.txt", "2");
  std::filesystem::create_directory(t.root + "/loop");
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
