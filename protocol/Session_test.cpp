#include "protocol/Session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "protocol/SpoolTestFixture.h"

namespace {

// A 44-byte WAV header with the given fields, then `dataBytes` zero bytes.
std::string wav(int format, int channels, int rate, int bits, int dataBytes = 16) {
  std::string h(44, '\0');
  auto le16 = [&h](int at, int v) {
    h[at] = char(v & 255);
    h[at + 1] = char((v >> 8) & 255);
  };
  auto le32 = [&](int at, long v) {
    le16(at, int(v & 0xffff));
    le16(at + 2, int((v >> 16) & 0xffff));
  };
  std::memcpy(&h[0], "RIFF", 4);
  le32(4, 36 + dataBytes);
  std::memcpy(&h[8], "WAVEfmt ", 8);
  le32(16, 16);
  le16(20, format);
  le16(22, channels);
  le32(24, rate);
  le32(28, long(rate) * channels * bits / 8);
  le16(32, channels * bits / 8);
  le16(34, bits);
  std::memcpy(&h[36], "data", 4);
  le32(40, dataBytes);
  return h + std::string(static_cast<size_t>(dataBytes), '\0');
}

long fileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

}  // namespace

class SessionTest : public SpoolFixture {
 protected:
  void SetUp() override {
    SpoolFixture::SetUp();
    configure(3, 4000, 1);  // 1 MB per session keeps "session to big" cheap
  }
  FakeConnection conn{1};
};

TEST_F(SessionTest, ANewSessionHoldsAnEmptyInfoFileAndSavesZerosAtClose) {
  std::string dir = path("p");
  {
    auto s = open(conn, "p");
    EXPECT_EQ(s->dir(), dir);
    std::vector<std::string> entries;
    for (auto& e : std::filesystem::directory_iterator(dir)) entries.push_back(e.path().filename());
    EXPECT_EQ(entries, std::vector<std::string>{"REDodorud.info"});
    EXPECT_EQ(slurp(dir + "/REDodorud.info"), "");
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_EQ(slurp(dir + "/REDodorud.info"), "sizeInKBytes=0\nfiles=0\ntracks=0\n");
}

TEST_F(SessionTest, DataTracksAndOtherTracksShareOneNumbering) {
  auto s = open(conn, "p");
  std::string dir = s->dir();
  s->putFileStart(String("a/b.txt"));
  EXPECT_TRUE(exists(dir + "/track001/a/b.txt"));
  EXPECT_EQ(s->tracks(), 1);
  s->putFileStart(String("c.txt"));
  EXPECT_TRUE(exists(dir + "/track001/c.txt"));
  EXPECT_EQ(s->tracks(), 1);
  EXPECT_EQ(s->files(), 2);

  StringSource image("ISO-BYTES");
  s->putTrack(image, String("image"), 9);
  EXPECT_EQ(slurp(dir + "/track002.iso"), "ISO-BYTES");
  StringSource more("+MORE");
  s->putTrack(more, String("continue"), 5);
  EXPECT_EQ(slurp(dir + "/track002.iso"), "ISO-BYTES+MORE");
  StringSource other("raw");
  s->putTrack(other, String("cdda"), 3);  // any other type: stored as sent, no suffix
  EXPECT_EQ(slurp(dir + "/track003"), "raw");

  s->putFileStart(String("d.txt"));
  EXPECT_TRUE(exists(dir + "/track004/d.txt"));
  EXPECT_EQ(s->tracks(), 4);
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_directory()) {
      EXPECT_EQ(e.status().permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_all)
          << e.path();
    }
  }
}

TEST_F(SessionTest, PutFileStoresBytesWithModeAndTimeAndCountsRoundedKilobytes) {
  auto s = open(conn, "p");
  std::string content(1000, 'x');
  StringSource in(content + "NEXT\n", 333);
  s->putFile(in, String("f.bin"), 1000, 0640, 1000000000);
  EXPECT_EQ(in.rest(), "NEXT\n");
  std::string file = s->dir() + "/track001/f.bin";
  EXPECT_EQ(slurp(file), content);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtime, 1000000000);
  EXPECT_EQ(s->sizeInKBytes(), 1);  // 1000 bytes in one piece

  s->putFileStart(String("g.bin"));
  std::string piece(100, 'y');
  for (int i = 0; i < 10; ++i) s->putFileContinue(piece.data(), 100);
  s->putFileEnd(-1, 0);
  EXPECT_EQ(fileSize(s->dir() + "/track001/g.bin"), 1000);
  EXPECT_EQ(s->sizeInKBytes(), 11);  // ten pieces count ten KB
  EXPECT_FALSE(s->hasOpenFile());
  s->putFileEnd(0600, 5);  // nothing open: nothing happens
}

TEST_F(SessionTest, SessionTooBigIsDecidedBeforeAnyByteIsWrittenAndTheBytesAreDropped) {
  auto s = open(conn, "p");
  long kb = store_->sizeInKBytes();
  // The announced bytes are command lines: none of them may be taken for one.
  std::string commands;
  while (commands.size() < 1024 * 1024 + 1) commands += "remove track001\n";
  long count = static_cast<long>(commands.size());
  StringSource in(commands + "NEXT\n");
  EXPECT_EQ(thrown([&] { s->putFile(in, String("big"), count, 0644, 0); }), "session to big");
  EXPECT_EQ(in.rest(), "NEXT\n");
  EXPECT_EQ(fileSize(s->dir() + "/track001/big"), 0);
  EXPECT_EQ(s->sizeInKBytes(), 0);
  EXPECT_EQ(store_->sizeInKBytes(), kb);

  // The same rule for a continued upload and for a track.
  StringSource in2(commands + "NEXT\n");
  EXPECT_EQ(thrown([&] { s->putFileData(in2, count); }), "session to big");
  EXPECT_EQ(in2.rest(), "NEXT\n");
  StringSource in3(commands + "NEXT\n");
  EXPECT_EQ(thrown([&] { s->putTrack(in3, String("iso"), count); }), "session to big");
  EXPECT_EQ(in3.rest(), "NEXT\n");

  // Exactly the allowance still fits.
  std::string full(1024 * 1024, 'z');
  StringSource in4(full);
  s->putFile(in4, String("full"), static_cast<long>(full.size()), 0644, 0);
  EXPECT_EQ(s->sizeInKBytes(), 1024);
  std::string one = "1";
  EXPECT_EQ(thrown([&] { s->putFileContinue(one.data(), 1); }), "no open file");
  s->putFileStart(String("more"));
  EXPECT_EQ(thrown([&] { s->putFileContinue(one.data(), 1); }), "session to big");
}

TEST_F(SessionTest, RefusedNamesDropTheAnnouncedBytes) {
  auto s = open(conn, "p");
  s->linkFile(String(export_), String("exported"));
  spit(export_ + "/keep.txt", "keep");
  struct Case {
    const char* name;
    const char* message;
  } cases[] = {
      {"../escape", "file name contains /../"}, {"a/../../escape", "file name contains /../"},
      {"a//..", "file name contains /../"},     {"exported/keep.txt", "file name contains link"},
      {"exported", "file name contains link"},  {"exported/new/x", "file name contains link"},
  };
  for (const Case& c : cases) {
    StringSource in("putFile x 1 644 0\nNEXT\n");
    EXPECT_EQ(thrown([&] { s->putFile(in, String(c.name), 18, 0644, 0); }), c.message) << c.name;
    EXPECT_EQ(in.rest(), "NEXT\n") << c.name;
    EXPECT_EQ(thrown([&] { s->remove(String(c.name)); }), c.message) << c.name;
    EXPECT_EQ(thrown([&] { s->mkdir(String(c.name), 0755, 0); }), c.message) << c.name;
  }
  EXPECT_EQ(slurp(export_ + "/keep.txt"), "keep");
  EXPECT_FALSE(exists(export_ + "/new"));
  EXPECT_FALSE(exists(root_ + "/escape"));
  EXPECT_FALSE(exists(spool_ + "/escape"));
  // "..." and names that only contain dots are ordinary names.
  s->putFileStart(String("a/.../b..c"));
  EXPECT_TRUE(exists(s->dir() + "/track001/a/.../b..c"));
}

TEST_F(SessionTest, ALinkOnTheWayIsRefusedWhateverTheLinksCounter) {
  std::string dir;
  {
    auto s = open(conn, "p");
    s->linkFile(String(export_), String("exported"));
    EXPECT_EQ(s->links(), 1);
    dir = s->dir();
  }
  auto s = open(conn, "p", false);
  EXPECT_EQ(s->links(), 0);  // the links counter is not saved
  // The refusal does not depend on that counter: a link found on the way is
  // refused whoever made it.
  s->putFileStart(String("x"));
  ASSERT_EQ(::symlink(export_.c_str(), (dir + "/track002/old").c_str()), 0);
  StringSource in("abc");
  EXPECT_EQ(thrown([&] { s->putFile(in, String("old/evil"), 3, 0644, 0); }),
            "file name contains link");
  EXPECT_FALSE(exists(export_ + "/evil"));
}

TEST_F(SessionTest, ADisconnectMidUploadKeepsThePartAndTheSessionReopens) {
  std::string dir;
  {
    auto s = open(conn, "p");
    dir = s->dir();
    StringSource in(std::string(5000, 'a'));  // 10000 announced, 5000 arrive
    EXPECT_EQ(thrown([&] { s->putFile(in, String("part"), 10000, 0644, 0); }),
              "unexpected end of inStream");
    EXPECT_EQ(fileSize(dir + "/track001/part"), 5000);
    EXPECT_EQ(s->sizeInKBytes(), 5);
    EXPECT_EQ(store_->sizeInKBytes(), 5);
    EXPECT_TRUE(s->hasOpenFile());  // stays open until the next start or the close
    StringSource none("");
    EXPECT_EQ(thrown([&] { s->storeTrack(none, 10); }), "cannot store track");
  }
  EXPECT_EQ(store_->openSessions(), 0);
  EXPECT_EQ(store_->queue().getRank(1), Queue::kCapacity);
  auto s = open(conn, "p", false);
  EXPECT_EQ(s->files(), 1);
  EXPECT_EQ(s->tracks(), 1);
  EXPECT_EQ(s->sizeInKBytes(), 5);
  EXPECT_EQ(fileSize(dir + "/track001/part"), 5000);
}

TEST_F(SessionTest, WithoutAnOpenFileContinuedBytesAreDropped) {
  auto s = open(conn, "p");
  StringSource in("quit\nquit\nNEXT\n");
  EXPECT_EQ(thrown([&] { s->putFileData(in, 10); }), "no open file");
  EXPECT_EQ(in.rest(), "NEXT\n");
}

TEST_F(SessionTest, MkdirIsAlways0700AndTakesTheTime) {
  auto s = open(conn, "p");
  s->mkdir(String("x/y/z"), 0755, 1234567);
  std::string z = s->dir() + "/track001/x/y/z";
  struct stat st;
  ASSERT_EQ(::stat(z.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_mtime, 1234567);
  ASSERT_EQ(::stat((s->dir() + "/track001/x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(SessionTest, RemoveDeletesTreesAndPutFileStartReplacesWithoutFollowingLinks) {
  auto s = open(conn, "p");
  std::string track = s->dir() + "/track001";
  s->putFileStart(String("d/e/f.txt"));
  s->putFileStart(String("g.txt"));
  spit(export_ + "/outside.txt", "outside");
  ASSERT_EQ(::symlink(export_.c_str(), (track + "/d/e/link").c_str()), 0);
  s->remove(String("d"));
  EXPECT_FALSE(exists(track + "/d"));
  EXPECT_EQ(slurp(export_ + "/outside.txt"), "outside");
  s->remove(String("missing/nothing"));  // errors are ignored
  s->remove(String(""));                 // never the data track itself
  EXPECT_TRUE(exists(track + "/g.txt"));
  EXPECT_EQ(thrown([&] { s->putFileStart(String("/")); }), "cannot open file");
  EXPECT_TRUE(exists(track + "/g.txt"));

  s->mkdir(String("h/i"), 0700, 0);  // a directory replaced by a file
  s->putFileStart(String("h"));
  struct stat st;
  ASSERT_EQ(::lstat((track + "/h").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(s->files(), 3);
}

TEST_F(SessionTest, AudioThatNeedsConversionIsNotSupportedAndItsBytesAreDropped) {
  auto s = open(conn, "p");
  for (const char* type : {"wav", "mp3", "ogg"}) {
    StringSource in("RIFFdataNEXT\n");
    EXPECT_EQ(thrown([&] { s->putTrack(in, String(type), 8); }), "not supported") << type;
    EXPECT_EQ(in.rest(), "NEXT\n");
  }
  EXPECT_EQ(s->tracks(), 0);
  s->newTrack(String("wav"), true);  // no conversion asked: a plain track file
  EXPECT_EQ(s->currentPath(), s->dir() + "/track001.wav");
}

TEST_F(SessionTest, LinkTrackLinksCDFormatWavAndOtherTypes) {
  auto s = open(conn, "p");
  std::string dir = s->dir();
  spit(export_ + "/cd.wav", wav(1, 2, 44100, 16));
  spit(export_ + "/dvd.wav", wav(1, 2, 48000, 16));
  spit(export_ + "/mono.wav", wav(1, 1, 44100, 16));
  spit(export_ + "/float.wav", wav(3, 2, 44100, 32));
  spit(export_ + "/short.wav", "RIFF....WAVE");
  spit(export_ + "/text.wav", std::string(60, 'x'));
  spit(export_ + "/disc.iso", "iso");

  s->linkTrack(String(export_ + "/cd.wav"), String("wav"));
  char target[4096] = {};
  ASSERT_GT(::readlink((dir + "/track001.wav").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), export_ + "/cd.wav");
  s->linkTrack(String(export_ + "/disc.iso"), String("iso"));
  EXPECT_TRUE(exists(dir + "/track002.iso"));

  struct Case {
    std::string file, type, message;
  } cases[] = {
      {"dvd.wav", "wav", "not supported"},
      {"mono.wav", "wav", "not supported"},
      {"float.wav", "wav", "has an invalid format"},
      {"short.wav", "wav", "is not a WAV"},
      {"text.wav", "wav", "is not a WAV"},
      {"missing.wav", "wav", "Cannot open " + export_ + "/missing.wav"},
      {"missing.mp3", "mp3", "Cannot open track " + export_ + "/missing.mp3 on the server"},
      {"cd.wav", "ogg", "not supported"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(thrown([&] { s->linkTrack(String(export_ + "/" + c.file), String(c.type)); }),
              c.message)
        << c.file;
  EXPECT_EQ(s->tracks(), 2);
}

TEST_F(SessionTest, LinkedTracksAreNeverWrittenThrough) {
  auto s = open(conn, "p");
  std::string dir = s->dir();
  spit(export_ + "/disc.iso", "iso");
  ::mkdir((export_ + "/tree").c_str(), 0700);
  s->linkTrack(String(export_ + "/disc.iso"), String("image"));
  StringSource in("appendedNEXT\n");
  EXPECT_EQ(thrown([&] { s->putTrack(in, String("continue"), 8); }), "cannot store track");
  EXPECT_EQ(in.rest(), "NEXT\n");
  EXPECT_EQ(slurp(export_ + "/disc.iso"), "iso");

  // A linked directory is a track of its own, never the data track.
  s->linkTrack(String(export_ + "/tree"), String("data"));
  EXPECT_EQ(s->tracks(), 2);
  s->putFileStart(String("x.txt"));
  EXPECT_TRUE(exists(dir + "/track003/x.txt"));
  EXPECT_FALSE(exists(export_ + "/tree/x.txt"));
}

TEST_F(SessionTest, TheTrackWalkStopsAtTheFirstMissingNumber) {
  auto s = open(conn, "p");
  std::string dir = s->dir();
  for (const char* type : {"iso", "cdda", "x", "iso"}) {
    StringSource in("t");
    s->putTrack(in, String(type), 1);
  }
  EXPECT_EQ(s->firstTrack().str(), dir + "/track001.iso");
  EXPECT_EQ(s->nextTrack().str(), dir + "/track002");
  EXPECT_EQ(s->nextTrack().str(), dir + "/track003");
  EXPECT_EQ(s->nextTrack().str(), dir + "/track004.iso");
  EXPECT_TRUE(s->nextTrack().empty());
  ::unlink((dir + "/track003").c_str());
  EXPECT_EQ(s->firstTrack().str(), dir + "/track001.iso");
  EXPECT_EQ(s->nextTrack().str(), dir + "/track002");
  EXPECT_TRUE(s->nextTrack().empty());
}

TEST_F(SessionTest, AReopenedSessionContinuesItsCountersAndNumbering) {
  std::string dir = path("p");
  makeClosedSession(dir, 0, time(nullptr));
  spit(dir + "/REDodorud.info", "sizeInKBytes=7\nfiles=2\ntracks=3\n");
  Store::rebuildFromConfig();
  store_ = Store::current();
  EXPECT_EQ(store_->sizeInKBytes(), 7);
  {
    auto s = open(conn, "p", false);
    EXPECT_EQ(s->files(), 2);
    EXPECT_EQ(s->tracks(), 3);
    EXPECT_EQ(s->sizeInKBytes(), 7);
    s->putFileStart(String("n.txt"));
    EXPECT_TRUE(exists(dir + "/track004/n.txt"));
  }
  EXPECT_EQ(slurp(dir + "/REDodorud.info"), "sizeInKBytes=7\nfiles=3\ntracks=4\n");
  spit(dir + "/REDodorud.info", "tracks=999\n");
  auto s = open(conn, "p", false);
  StringSource in("t");
  s->putTrack(in, String("iso"), 1);
  EXPECT_TRUE(exists(dir + "/track1000.iso"));
}

TEST(SessionStatic, RemoveTreeHandlesDeepTreesAndLeavesLinkTargets) {
  char name[] = "/tmp/redodorud-tree-XXXXXX";
  ASSERT_NE(mkdtemp(name), nullptr);
  std::string root = name;
  std::string outside = root + "/outside";
  ::mkdir(outside.c_str(), 0700);
  spit(outside + "/f", "f");
  std::string deep = root + "/victim";
  ::mkdir(deep.c_str(), 0700);
  // Deeper than PATH_MAX in total.
  std::string component(200, 'd');
  ASSERT_EQ(::chdir(deep.c_str()), 0);
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(::mkdir(component.c_str(), 0700), 0);
    ASSERT_EQ(::chdir(component.c_str()), 0);
  }
  ASSERT_EQ(::symlink(outside.c_str(), "link"), 0);
  ASSERT_EQ(::chdir("/"), 0);
  Session::removeTree(deep);
  EXPECT_FALSE(exists(deep));
  EXPECT_EQ(slurp(outside + "/f"), "f");
  std::filesystem::remove_all(root);
}
