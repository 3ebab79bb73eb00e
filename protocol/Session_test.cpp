#include "protocol/Session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/TestAudio.h"
#include "protocol/SpoolTestFixture.h"
#include "protocol/WavHeader.h"

namespace {

// A 44-byte WAV header with the given fields, then `dataBytes` zero bytes.
std::string wav(int format, int channels, int rate, int bits, int dataBytes = 16) {
  std::string h(44, '\0');
  // WAV fields are little-endian: the low byte goes first, so 44100 (0xAC44) is stored as 44 AC.
  auto le16 = [&h](int at, int v) {
    h[at] = char(v & 255);
    h[at + 1] = char((v >> 8) & 255);
  };
  auto le32 = [&](int at, long v) {
    le16(at, int(v & 0xffff));
    le16(at + 2, int((v >> 16) & 0xffff));
  };
  std::memcpy(&h[0], "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes, hence 44 - 8 = 36 plus the data. With the
  // default 16 data bytes the field holds 52 and the file has 60 bytes.
  le32(4, 36 + dataBytes);
  std::memcpy(&h[8], "WAVEfmt ", 8);
  le32(16, 16);
  le16(20, format);
  le16(22, channels);
  le32(24, rate);
  // Bytes per second, then bytes per sample frame: CD format gives 44100 * 2 * 16 / 8 = 176,400
  // and 4.
  le32(28, long(rate) * channels * bits / 8);
  le16(32, channels * bits / 8);
  le16(34, bits);
  std::memcpy(&h[36], "data", 4);
  le32(40, dataBytes);
  return h + std::string(static_cast<size_t>(dataBytes), '\0');
}

// Returns -1 when the file does not exist, so that an absent file cannot pass for an empty one.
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
  // A member of the fixture, so it outlives the sessions that the tests hold in local variables,
  // as Session demands of its connection.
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
    // The counters are not written while the session is open; the file gets its three lines only
    // from the destructor, at the end of this block.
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
  // No track exists yet, so this first file also creates track001, along with the directory "a"
  // inside it.
  s->putFileStart(String("a/b.txt"));
  EXPECT_TRUE(exists(dir + "/track001/a/b.txt"));
  EXPECT_EQ(s->tracks(), 1);
  // The current track is a directory, so the file joins it and the track count stays at 1.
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

  // The current track is now a plain file, which cannot take a tree, so a fourth track is started
  // instead of going back to track001.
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
  // Exactly the 1000 announced bytes were taken; the next command is untouched.
  EXPECT_EQ(in.rest(), "NEXT\n");
  std::string file = s->dir() + "/track001/f.bin";
  EXPECT_EQ(slurp(file), content);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask 07777 includes the set-user-id, set-group-id and sticky bits, so a stray one would
  // fail the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtime, 1000000000);
  EXPECT_EQ(s->sizeInKBytes(), 1);  // 1000 bytes in one piece

  s->putFileStart(String("g.bin"));
  std::string piece(100, 'y');
  for (int i = 0; i < 10; ++i) s->putFileContinue(piece.data(), 100);
  s->putFileEnd(-1, 0);
  EXPECT_EQ(fileSize(s->dir() + "/track001/g.bin"), 1000);
  // Each piece is rounded up by itself: 100 bytes count as 1 KB, ten of them as 10, plus the 1 KB
  // of f.bin. The same 1000 bytes sent at once would have counted 1.
  EXPECT_EQ(s->sizeInKBytes(), 11);  // ten pieces count ten KB
  EXPECT_FALSE(s->hasOpenFile());
  s->putFileEnd(0600, 5);  // nothing open: nothing happens
}

// The store's count follows the session's files on disk through uploads in
// pieces, replacements and removals, also of the file being uploaded; the
// info file names the upload under way and no other.
TEST_F(SessionTest, TheStoresCountFollowsTheFilesAndTheRecordTheUploads) {
  auto s = open(conn, "count");
  auto onDisk = [&] { return Session::treeKBytes(s->dir()); };
  const std::string piece(1500, 'p');
  s->putFileStart(String("d/a"));
  EXPECT_EQ(s->incompleteUploads(), std::vector<std::string>{"track001/d/a"});
  EXPECT_NE(slurp(s->dir() + "/REDodorud.info").find("incomplete=track001/d/a\n"),
            std::string::npos);
  for (int i = 0; i < 3; ++i) s->putFileContinue(piece.data(), 1500);
  EXPECT_EQ(store_->sizeInKBytes(), 5);  // 4,500 bytes: 5 KB, not 3 x 2
  EXPECT_EQ(store_->sizeInKBytes(), onDisk());
  s->putFileEnd(0644, 0);
  EXPECT_TRUE(s->incompleteUploads().empty());
  EXPECT_EQ(slurp(s->dir() + "/REDodorud.info").find("incomplete"), std::string::npos);
  StringSource again(std::string(2048, 'r'));
  s->putFile(again, String("d/a"), 2048, 0644, 0);  // replaced
  EXPECT_EQ(store_->sizeInKBytes(), 2);
  s->putFileStart(String("d/b"));
  s->putFileContinue(piece.data(), 1500);
  s->remove(String("d"));  // the file under way too
  EXPECT_EQ(thrownMessage([&] { s->putFileContinue(piece.data(), 1500); }), "no open file");
  EXPECT_TRUE(s->incompleteUploads().empty());
  EXPECT_EQ(store_->sizeInKBytes(), 0);
  EXPECT_EQ(onDisk(), 0);
}

TEST_F(SessionTest, SessionTooBigIsDecidedBeforeAnyByteIsWrittenAndTheBytesAreDropped) {
  auto s = open(conn, "p");
  long kb = store_->sizeInKBytes();
  // The announced bytes are command lines: none of them may be taken for one.
  std::string commands;
  while (commands.size() < 1024 * 1024 + 1) commands += "remove track001\n";
  // One line has 16 bytes, so the loop stops after 65,537 lines with 1,048,592 bytes, 16 more than
  // the allowance of 1 MB.
  long count = static_cast<long>(commands.size());
  StringSource in(commands + "NEXT\n");
  EXPECT_EQ(thrownMessage([&] { s->putFile(in, String("big"), count, 0644, 0); }),
            "session to big");
  EXPECT_EQ(in.rest(), "NEXT\n");
  // The size is 0 and not -1: putFile creates the file before the allowance is checked, and the
  // refusal leaves it there, empty.
  EXPECT_EQ(fileSize(s->dir() + "/track001/big"), 0);
  EXPECT_EQ(s->sizeInKBytes(), 0);
  EXPECT_EQ(store_->sizeInKBytes(), kb);

  // The same rule for a continued upload and for a track.
  StringSource in2(commands + "NEXT\n");
  // The refused upload left its file open; otherwise the message here would be "no open file".
  EXPECT_EQ(thrownMessage([&] { s->putFileData(in2, count); }), "session to big");
  EXPECT_EQ(in2.rest(), "NEXT\n");
  StringSource in3(commands + "NEXT\n");
  EXPECT_EQ(thrownMessage([&] { s->putTrack(in3, String("iso"), count); }), "session to big");
  EXPECT_EQ(in3.rest(), "NEXT\n");

  // Exactly the allowance still fits.
  std::string full(1024 * 1024, 'z');
  StringSource in4(full);
  // These 1,048,576 bytes are 1024 KB, the whole allowance. They fit only because the refused
  // uploads above counted nothing.
  s->putFile(in4, String("full"), static_cast<long>(full.size()), 0644, 0);
  EXPECT_EQ(s->sizeInKBytes(), 1024);
  std::string one = "1";
  // putFile closed its file at the end, and the open file is checked before the size.
  EXPECT_EQ(thrownMessage([&] { s->putFileContinue(one.data(), 1); }), "no open file");
  // Starting an empty file needs no allowance; only the first byte is refused.
  s->putFileStart(String("more"));
  EXPECT_EQ(thrownMessage([&] { s->putFileContinue(one.data(), 1); }), "session to big");
}

TEST_F(SessionTest, RefusedNamesDropTheAnnouncedBytes) {
  auto s = open(conn, "p");
  // Puts a link to a directory outside the spool into the data track, as the way out that the
  // names below try to use.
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
    // The announced 18 bytes are exactly the first line, newline included, and look like a
    // command. If they were not dropped after the refusal, the connection would run them.
    StringSource in("putFile x 1 644 0\nNEXT\n");
    EXPECT_EQ(thrownMessage([&] { s->putFile(in, String(c.name), 18, 0644, 0); }), c.message)
        << c.name;
    EXPECT_EQ(in.rest(), "NEXT\n") << c.name;
    // Errors while deleting are ignored, but a refused name still throws, here and in mkdir, with
    // the same text as for an upload.
    EXPECT_EQ(thrownMessage([&] { s->remove(String(c.name)); }), c.message) << c.name;
    EXPECT_EQ(thrownMessage([&] { s->mkdir(String(c.name), 0755, 0); }), c.message) << c.name;
  }
  EXPECT_EQ(slurp(export_ + "/keep.txt"), "keep");
  // Resolving "exported/new/x" creates absent parents, so a followed link would have left this
  // directory behind even though the upload failed.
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
  EXPECT_EQ(thrownMessage([&] { s->putFile(in, String("old/evil"), 3, 0644, 0); }),
            "file name contains link");
  EXPECT_FALSE(exists(export_ + "/evil"));
}

// Files after the first in one directory are created relative to that
// directory (no walk from the root): every rule of the full path must hold
// for them too, whatever happened to the directory in between.
TEST_F(SessionTest, FilesAfterTheFirstInADirectoryKeepEveryRuleOfTheFullPath) {
  auto s = open(conn, "p");
  std::string track = s->dir() + "/track001";
  // One complete upload with fixed mode and time, so that each file closes before the directory is
  // changed by the next step.
  auto put = [&](const char* name, const std::string& bytes) {
    StringSource in(bytes);
    s->putFile(in, String(name), static_cast<long>(bytes.size()), 0640, 1000000000);
  };
  put("d/a", "first");
  // The first file that can take the quick way, because "d/a" made the session remember the
  // directory. Mode and time are therefore checked on this one.
  put("d/b", "second");
  struct stat st;
  ASSERT_EQ(::stat((track + "/d/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtime, 1000000000);

  // The name exists already, so the quick way does not apply and the full path has to replace the
  // file.
  put("d/a", "replaced");  // a file there already is replaced
  EXPECT_EQ(slurp(track + "/d/a"), "replaced");

  // A link that appeared in the directory is refused, not written through.
  spit(export_ + "/target", "outside");
  ASSERT_EQ(::symlink((export_ + "/target").c_str(), (track + "/d/link").c_str()), 0);
  StringSource in("abc");
  EXPECT_EQ(thrownMessage([&] { s->putFile(in, String("d/link"), 3, 0644, 0); }),
            "file name contains link");
  EXPECT_EQ(slurp(export_ + "/target"), "outside");
  ::unlink((track + "/d/link").c_str());

  // The directory moved away and replaced by a link to the outside: the
  // next file never lands outside the spool.
  put("d/c", "c");
  ASSERT_EQ(::rename((track + "/d").c_str(), (track + "/moved").c_str()), 0);
  ASSERT_EQ(::symlink(export_.c_str(), (track + "/d").c_str()), 0);
  StringSource more("e");
  // Both outcomes are accepted, a refusal or a file in the moved directory. What counts is the
  // check below that nothing appeared in the export directory.
  try {
    s->putFile(more, String("d/e"), 1, 0644, 0);
  } catch (Exception* e) {
    delete e;
  }
  EXPECT_FALSE(exists(export_ + "/e"));
  ::unlink((track + "/d").c_str());

  // Removed by the client and stored into again: the directory is made anew.
  put("d/f", "f");
  // The remembered directory must be forgotten here; creating "d/g" relative to its old descriptor
  // would aim at a deleted directory.
  s->remove(String("d"));
  put("d/g", "g");
  EXPECT_EQ(slurp(track + "/d/g"), "g");

  // A new track starts its own tree.
  s->newTrack(String("iso"), true);
  put("d/h", "h");
  EXPECT_EQ(slurp(s->dir() + "/track003/d/h"), "h");
  EXPECT_FALSE(exists(track + "/d/h"));
}

TEST_F(SessionTest, ADisconnectMidUploadKeepsThePartAndTheSessionReopens) {
  std::string dir;
  {
    auto s = open(conn, "p");
    dir = s->dir();
    StringSource in(std::string(5000, 'a'));  // 10000 announced, 5000 arrive
    EXPECT_EQ(thrownMessage([&] { s->putFile(in, String("part"), 10000, 0644, 0); }),
              "unexpected end of inStream");
    // What arrived before the client went away is kept and counted: 5000 bytes round up to 5 KB,
    // in the session and in the store.
    EXPECT_EQ(fileSize(dir + "/track001/part"), 5000);
    EXPECT_EQ(s->sizeInKBytes(), 5);
    EXPECT_EQ(store_->sizeInKBytes(), 5);
    EXPECT_TRUE(s->hasOpenFile());  // stays open until the next start or the close
    StringSource none("");
    // The current track is a directory, which cannot take track bytes, so the call fails although
    // a file is still open.
    EXPECT_EQ(thrownMessage([&] { s->storeTrack(none, 10); }), "cannot store track");
  }
  EXPECT_EQ(store_->openSessions(), 0);
  EXPECT_EQ(store_->queue().getRank(1), Queue::kCapacity);
  // The counters survive the disconnect because the destructor saved them, although the upload
  // never finished.
  auto s = open(conn, "p", false);
  EXPECT_EQ(s->files(), 1);
  EXPECT_EQ(s->tracks(), 1);
  EXPECT_EQ(s->sizeInKBytes(), 5);
  EXPECT_EQ(fileSize(dir + "/track001/part"), 5000);
}

TEST_F(SessionTest, WithoutAnOpenFileContinuedBytesAreDropped) {
  auto s = open(conn, "p");
  StringSource in("quit\nquit\nNEXT\n");
  // The 10 announced bytes are the two "quit" lines; taken for commands, they would end the
  // connection.
  EXPECT_EQ(thrownMessage([&] { s->putFileData(in, 10); }), "no open file");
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
  // The parents made on the way get mode 0700 as well, not only the last directory.
  ASSERT_EQ(::stat((s->dir() + "/track001/x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(SessionTest, RemoveDeletesTreesAndPutFileStartReplacesWithoutFollowingLinks) {
  auto s = open(conn, "p");
  std::string track = s->dir() + "/track001";
  s->putFileStart(String("d/e/f.txt"));
  // Starting a second file closes f.txt, so no file is open inside the tree that is removed next.
  s->putFileStart(String("g.txt"));
  spit(export_ + "/outside.txt", "outside");
  // Made behind the session's back and inside the tree, so the removal meets the link while
  // walking down; it must unlink it and leave its target alone.
  ASSERT_EQ(::symlink(export_.c_str(), (track + "/d/e/link").c_str()), 0);
  s->remove(String("d"));
  EXPECT_FALSE(exists(track + "/d"));
  EXPECT_EQ(slurp(export_ + "/outside.txt"), "outside");
  s->remove(String("missing/nothing"));  // errors are ignored
  s->remove(String(""));                 // never the data track itself
  EXPECT_TRUE(exists(track + "/g.txt"));
  // The name resolves to the root of the data track. Replacing what is there would delete the
  // whole track, so the start has to fail.
  EXPECT_EQ(thrownMessage([&] { s->putFileStart(String("/")); }), "cannot open file");
  EXPECT_TRUE(exists(track + "/g.txt"));

  s->mkdir(String("h/i"), 0700, 0);  // a directory replaced by a file
  s->putFileStart(String("h"));
  struct stat st;
  // lstat looks at the entry itself, so a link to a regular file would not pass for one.
  ASSERT_EQ(::lstat((track + "/h").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Counted are f.txt, g.txt and h. The failed start of "/" adds nothing, and the removal of f.txt
  // takes nothing away.
  EXPECT_EQ(s->files(), 3);
}

TEST_F(SessionTest, NewTrackWithoutConversionIsAPlainTrackFile) {
  auto s = open(conn, "p");
  // Without conversion the suffix still follows the type, so the track is named .wav.
  s->newTrack(String("wav"), true);
  EXPECT_EQ(s->currentPath(), s->dir() + "/track001.wav");
}

TEST_F(SessionTest, LinkTrackLinksCDFormatWavAndOtherTypes) {
  auto s = open(conn, "p");
  std::string dir = s->dir();
  spit(export_ + "/cd.wav", wav(1, 2, 44100, 16));
  spit(export_ + "/dvd.wav", wav(1, 2, 48000, 16));
  spit(export_ + "/mono.wav", wav(1, 1, 44100, 16));
  spit(export_ + "/float.wav", wav(3, 2, 44100, 32));
  // Only 12 bytes, less than a WAV header. The next file is long enough with 60 bytes but has no
  // RIFF mark, so the two reach the same message by different faults.
  spit(export_ + "/short.wav", "RIFF....WAVE");
  spit(export_ + "/text.wav", std::string(60, 'x'));
  spit(export_ + "/disc.iso", "iso");
  ASSERT_EQ(::mkfifo((export_ + "/pipe.wav").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((export_ + "/pipe.mp3").c_str(), 0644), 0);

  s->linkTrack(String(export_ + "/cd.wav"), String("wav"));
  // readlink adds no terminating zero. The zeroed array and the one byte held back supply it.
  char target[4096] = {};
  ASSERT_GT(::readlink((dir + "/track001.wav").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), export_ + "/cd.wav");
  s->linkTrack(String(export_ + "/disc.iso"), String("iso"));
  EXPECT_TRUE(exists(dir + "/track002.iso"));

  struct Case {
    std::string file, type, message;
  } cases[] = {
      {"float.wav", "wav", "has an invalid format"},
      {"short.wav", "wav", "is not a WAV"},
      {"text.wav", "wav", "is not a WAV"},
      {"missing.wav", "wav", "Cannot open " + export_ + "/missing.wav"},
      {"missing.mp3", "mp3", "Cannot open track " + export_ + "/missing.mp3 on the server"},
      // FIFOs that someone who may write to the export directory made:
      // refused at once instead of waiting for a writer.
      {"pipe.wav", "wav", "Cannot open " + export_ + "/pipe.wav"},
      {"pipe.mp3", "mp3", "Cannot open track " + export_ + "/pipe.mp3 on the server"},
      // Not in CD format: converted (SessionAudioTest below), and these
      // sixteen bytes of zero samples are a good track.
      {"dvd.wav", "wav", ""},
      {"mono.wav", "wav", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(thrownMessage([&] { s->linkTrack(String(export_ + "/" + c.file), String(c.type)); }),
              c.message)
        << c.file;
  // Two links and the two converted files; the seven refused ones took no number.
  EXPECT_EQ(s->tracks(), 4);
}

TEST_F(SessionTest, LinkedTracksAreNeverWrittenThrough) {
  auto s = open(conn, "p");
  std::string dir = s->dir();
  spit(export_ + "/disc.iso", "iso");
  ::mkdir((export_ + "/tree").c_str(), 0700);
  s->linkTrack(String(export_ + "/disc.iso"), String("image"));
  // Eight bytes are announced, "appended", which must be dropped and never reach the file behind
  // the link.
  StringSource in("appendedNEXT\n");
  EXPECT_EQ(thrownMessage([&] { s->putTrack(in, String("continue"), 8); }), "cannot store track");
  EXPECT_EQ(in.rest(), "NEXT\n");
  EXPECT_EQ(slurp(export_ + "/disc.iso"), "iso");

  // A linked directory is a track of its own, never the data track.
  s->linkTrack(String(export_ + "/tree"), String("data"));
  EXPECT_EQ(s->tracks(), 2);
  // The current track is a link to a directory. Treating it as a data track would put the file
  // into the export directory, so a new track has to be opened.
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
  // The type "x" has no suffix of its own, so the walk must find bare names as well as those
  // ending in .iso.
  EXPECT_EQ(s->nextTrack().str(), dir + "/track003");
  EXPECT_EQ(s->nextTrack().str(), dir + "/track004.iso");
  EXPECT_TRUE(s->nextTrack().empty());
  ::unlink((dir + "/track003").c_str());
  EXPECT_EQ(s->firstTrack().str(), dir + "/track001.iso");
  EXPECT_EQ(s->nextTrack().str(), dir + "/track002");
  // track004.iso still exists, but the walk ends at the gap. firstTrack before it had set the walk
  // back to 1.
  EXPECT_TRUE(s->nextTrack().empty());
}

TEST_F(SessionTest, AReopenedSessionContinuesItsCountersAndNumbering) {
  std::string dir = path("p");
  makeClosedSession(dir, 7, time(nullptr));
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
  // The file was started and never ended: the record names it.
  EXPECT_EQ(slurp(dir + "/REDodorud.info"),
            "sizeInKBytes=7\nfiles=3\ntracks=4\nincomplete=track004/n.txt\n");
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
  // Thirty levels of 200 characters and a slash make over 6000, more than one path may hold on
  // Linux (4096). The tree can only be built step by step from inside, and removed in a similar
  // way.
  ASSERT_EQ(::chdir(deep.c_str()), 0);
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(::mkdir(component.c_str(), 0700), 0);
    ASSERT_EQ(::chdir(component.c_str()), 0);
  }
  ASSERT_EQ(::symlink(outside.c_str(), "link"), 0);
  // Leaves the tree before it is deleted, so that the process does not keep a working directory
  // that no longer exists.
  ASSERT_EQ(::chdir("/"), 0);
  Session::removeTree(deep);
  EXPECT_FALSE(exists(deep));
  EXPECT_EQ(slurp(outside + "/f"), "f");
  std::filesystem::remove_all(root);
}

// ---- audio tracks, converted by the real sox, mpg123 and ogg123

namespace {

// The parsed header beside the real length of the file, so that tests can check the sizes the
// header claims.
struct Track {
  WavHeader header;
  long long fileSize = 0;
};

Track readTrack(const std::string& path) {
  std::string bytes = slurp(path);
  Track t;
  t.fileSize = static_cast<long long>(bytes.size());
  t.header = WavHeader::parse(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return t;
}

}  // namespace

class SessionAudioTest : public SpoolFixture {
 protected:
  void SetUp() override {
    // Writing to a decoder that has already exited raises SIGPIPE, which would end the whole test
    // program. Ignored, it becomes an ordinary write error that the session can report.
    signal(SIGPIPE, SIG_IGN);
    SpoolFixture::SetUp();
    configure(3, 4000, 800);
  }
  // putTrack of the file at `path` as `type`, in `pieces` pieces.
  void put(Session& s, const std::string& path, const std::string& type, int pieces = 1) {
    std::string bytes = slurp(path);
    StringSource in(bytes + "NEXT\n");
    size_t at = 0;
    for (int i = 0; i < pieces; ++i) {
      // The last piece takes the remainder: 10 bytes in 3 pieces go as 3, 3 and 4.
      size_t n = i + 1 == pieces ? bytes.size() - at : bytes.size() / static_cast<size_t>(pieces);
      s.putTrack(in, String(i == 0 ? type : "continue"), static_cast<long>(n));
      at += n;
    }
    EXPECT_EQ(in.rest(), "NEXT\n");
  }
  FakeConnection conn{1};
};

TEST_F(SessionAudioTest, EveryFormatBecomesCdAudioOfItsOwnLength) {
  using namespace audiofixtures;
  struct Case {
    std::string file, type;
    double seconds;
  } cases[] = {
      {wav(root_, "m48.wav", 2.5, 48000, 1), "wav", 2.5},
      {wav(root_, "u8.wav", 1.5, 22050, 2, 8), "wav", 1.5},  // 8-bit samples are unsigned
      {wav(root_, "cd.wav", 2, 44100, 2), "wav", 2},
      {mp3(root_, "s44.mp3", 3, 44100, 2), "mp3", 3},
      {mp3(root_, "m22.mp3", 3, 22050, 1), "mp3", 3},
      {ogg(root_, "s44.ogg", 3, 44100, 2), "ogg", 3},
      {ogg(root_, "m48.ogg", 3, 48000, 1), "ogg", 3},
  };
  auto s = open(conn, "p");
  int number = 0;
  for (const Case& c : cases) {
    put(*s, c.file, c.type);
    // The number is taken when the track starts; its conversion may still be running at this
    // point.
    EXPECT_EQ(s->tracks(), ++number);
  }
  // Each newTrack closed the track before it, but the last one has no successor. Its header is
  // complete only after this call.
  String first = s->firstTrack();  // closes the last track
  number = 0;
  for (const Case& c : cases) {
    char name[32];
    std::snprintf(name, sizeof name, "/track%03d.wav", ++number);
    Track t = readTrack(s->dir() + name);
    EXPECT_TRUE(t.header.isCdFormat()) << c.file;
    EXPECT_EQ(t.header.dataSize + 44, static_cast<unsigned long>(t.fileSize)) << c.file;
    EXPECT_EQ(t.header.riffSize, t.header.dataSize + 36);
    // A sample frame is two channels of 2 bytes, so a size that is no multiple of 4 would mean a
    // frame cut in half.
    EXPECT_EQ(t.header.dataSize % 4, 0u) << c.file;
    // Resampling and the padding of lossy formats shift the length a little, so it is compared
    // within a tolerance. Three seconds of CD audio are 529,200 bytes.
    EXPECT_NEAR(static_cast<double>(t.header.dataSize), static_cast<double>(cdBytes(c.seconds)),
                static_cast<double>(cdTolerance(c.seconds)))
        << c.file;
  }
  // The 8-bit source is a sine, not an offset square: signed samples near 0.
  std::string u8 = slurp(s->dir() + "/track002.wav");
  long long sum = 0;
  // Skips the header and rebuilds each little-endian sample; the cast to short restores the sign,
  // so 0xFFFF counts as -1.
  for (size_t i = 44; i + 1 < u8.size(); i += 2)
    sum += static_cast<short>((static_cast<unsigned char>(u8[i + 1]) << 8) |
                              static_cast<unsigned char>(u8[i]));
  // A sine averages close to 0. Samples read with the wrong sign convention would pull the mean
  // far from it.
  EXPECT_LT(std::llabs(sum / static_cast<long long>((u8.size() - 44) / 2)), 1000);
}

TEST_F(SessionAudioTest, ATrackInThreePiecesIsOneTrackWithTheExactHeader) {
  using namespace audiofixtures;
  // 250,000 sample frames of CD audio: 1,000,000 bytes pass sox unchanged.
  std::string source = wav(root_, "exact.wav", 250000.0 / 44100, 44100, 2);
  std::string mp3File = mp3(root_, "p.mp3", 4, 44100, 2);
  auto s = open(conn, "p");
  put(*s, source, "wav", 3);
  put(*s, mp3File, "mp3", 1);
  put(*s, mp3File, "mp3", 3);
  // Closes the third track, so that all three headers are final before the files are read.
  s->firstTrack();
  EXPECT_EQ(s->tracks(), 3);
  Track exact = readTrack(s->dir() + "/track001.wav");
  EXPECT_EQ(exact.fileSize, 1000044);
  EXPECT_EQ(exact.header.riffSize, 1000036u);
  EXPECT_EQ(exact.header.dataSize, 1000000u);
  EXPECT_EQ(slurp(s->dir() + "/track001.wav").substr(44), slurp(source).substr(44));
  // Splitting the upload must not change the result. The plain comparison keeps a failure from
  // printing two whole WAV files.
  EXPECT_TRUE(slurp(s->dir() + "/track002.wav") == slurp(s->dir() + "/track003.wav"));
}

TEST_F(SessionAudioTest, BadAudioIsRefusedAndLeavesNoTrack) {
  using namespace audiofixtures;
  std::string goodWav = wav(root_, "good.wav", 1, 44100, 2);
  std::string whole = slurp(ogg(root_, "whole.ogg", 4, 44100, 2));
  std::string wavBytes = slurp(wav(root_, "long.wav", 4, 48000, 2));
  std::string junk(400000, '\0');
  unsigned x = 12345;  // noise: no frame sync survives in it for long
  // A fixed seed and wrapping unsigned arithmetic give the same noise on every run.
  for (char& c : junk) c = static_cast<char>(((x = x * 1103515245u + 12345u) >> 16) & 0xff);
  struct Case {
    std::string type, bytes, message;
  } cases[] = {
      // Large enough for the decoder to give up inside the upload.
      {"ogg", junk, "Error opening - using the oggvorbis module.  The file may be corrupted."},
      {"wav", junk, "sox FAIL formats: can't open input  `-': WAVE: RIFF header not found"},
      {"mp3", junk, "mpg123 failed with exit status 1"},
      // Small: all of it is in the pipe before the decoder decides; the
      // track's close reports it.
      {"mp3", "plain text, no frames", "no audio found in the track"},
      {"wav", "plain text", "sox FAIL formats: can't open input  `-': WAVE: RIFF header not found"},
      // Truncated files that the decoders themselves accept.
      {"ogg", whole.substr(0, whole.size() / 2),
       "truncated Ogg Vorbis stream (no end-of-stream page)"},
      {"wav", wavBytes.substr(0, 100000),
       "truncated WAV: 100000 of " + std::to_string(wavBytes.size()) + " bytes"},
  };
  auto s = open(conn, "p");
  put(*s, goodWav, "wav");
  for (const Case& c : cases) {
    StringSource in(c.bytes + "NEXT\n");
    // Large bad input can fail inside putTrack, small input only at the close, so one call covers
    // both. After a failure in putTrack the close is skipped, which is harmless: the track is
    // already dropped.
    std::string failure = thrownMessage([&] {
      s->putTrack(in, String(c.type), static_cast<long>(c.bytes.size()));
      s->closeAudioTrack();
    });
    EXPECT_EQ(in.rest(), "NEXT\n") << c.type;  // the connection stays in step
    EXPECT_FALSE(failure.empty()) << c.type;
    if (!c.message.empty()) {
      EXPECT_NE(failure.find(c.message), std::string::npos) << c.type << ": " << failure;
    }
    // No half track: the number is given back and the file is gone.
    EXPECT_EQ(s->tracks(), 1) << failure;
    EXPECT_FALSE(exists(s->dir() + "/track002.wav")) << failure;
    // A "continue" for the dropped track finds no track.
    StringSource more("abcd");
    EXPECT_EQ(thrownMessage([&] { s->putTrack(more, String("continue"), 4); }),
              "cannot store track");
    EXPECT_EQ(more.rest(), "");
  }
  EXPECT_FALSE(s->firstTrack().empty());
  EXPECT_TRUE(s->nextTrack().empty());
  EXPECT_TRUE(readTrack(s->dir() + "/track001.wav").header.isCdFormat());
}

TEST_F(SessionAudioTest, AFailureFoundWhenTheNextTrackStartsNamesTheTrack) {
  auto s = open(conn, "p");
  StringSource junk(std::string("short text") + "RIFF");
  s->putTrack(junk, String("wav"), 10);  // sox has not decided yet
  StringSource next("RIFFmore");
  // Starting the second track closes the first, whose failure is thrown before the new track
  // exists. The 8 bytes of the second are dropped all the same, and no track remains.
  std::string failure = thrownMessage([&] { s->putTrack(next, String("wav"), 8); });
  // rfind with position 0 matches only at the start, so this tests for a prefix.
  EXPECT_EQ(failure.rfind("track 1 could not be converted: /usr/bin/sox FAIL", 0), 0u) << failure;
  EXPECT_EQ(next.rest(), "");
  EXPECT_EQ(s->tracks(), 0);
  // Closing at the burn reports the same way, and the burn finds no track.
  StringSource again("just text");
  // The dropped track gave its number back, so this one is track 1 again.
  s->putTrack(again, String("ogg"), 9);
  failure = thrownMessage([&] { s->firstTrack(); });
  EXPECT_EQ(failure.rfind("track 1 could not be converted: ", 0), 0u) << failure;
  // The failure is reported once; the second walk finds neither a converter nor a track.
  EXPECT_TRUE(s->firstTrack().empty());
}

TEST_F(SessionAudioTest, ConvertedAudioCountsAgainstTheSessionSize) {
  using namespace audiofixtures;
  configure(3, 4000, 1);  // 1 MB; 10 s of CD audio are 1.7 MB
  std::string bytes = slurp(mp3(root_, "ten.mp3", 10, 44100, 2));
  auto s = open(conn, "p");
  StringSource in(bytes + "NEXT\n");
  std::string failure = thrownMessage([&] {
    s->putTrack(in, String("mp3"), static_cast<long>(bytes.size()));
    s->closeAudioTrack();
  });
  // The limit may be hit during the upload or at the close, where the text gets a prefix, so it is
  // searched for inside the message. The decoded 1,764,000 bytes count, not the smaller MP3.
  EXPECT_NE(failure.find("session to big"), std::string::npos) << failure;
  EXPECT_EQ(in.rest(), "NEXT\n");
  EXPECT_EQ(s->tracks(), 0);
}

TEST_F(SessionAudioTest, LinkTrackConvertsWhatIsNotCdFormat) {
  using namespace audiofixtures;
  std::string m48 = wav(export_, "m48.wav", 2, 48000, 1);
  std::string song = mp3(export_, "song.mp3", 2, 44100, 2);
  spit(export_ + "/text.ogg", "this is no Ogg Vorbis file at all");
  auto s = open(conn, "p");
  s->linkTrack(String(m48), String("wav"));
  s->linkTrack(String(song), String("mp3"));
  std::string failure =
      thrownMessage([&] { s->linkTrack(String(export_ + "/text.ogg"), String("ogg")); });
  EXPECT_EQ(failure.rfind("track 3 could not be converted: ", 0), 0u) << failure;
  // The failed file held number 3 only while it was being converted.
  EXPECT_EQ(s->tracks(), 2);
  for (const char* name : {"/track001.wav", "/track002.wav"}) {
    struct stat st;
    ASSERT_EQ(::lstat((s->dir() + name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;  // converted, not linked
    Track t = readTrack(s->dir() + name);
    EXPECT_TRUE(t.header.isCdFormat());
    EXPECT_NEAR(static_cast<double>(t.header.dataSize), static_cast<double>(cdBytes(2)),
                static_cast<double>(cdTolerance(2)));
  }
  // The converted track is complete: nothing can be appended to it.
  StringSource more("abcd");
  // linkTrack finishes its conversion before it returns, so no converter is left to take more
  // bytes.
  EXPECT_EQ(thrownMessage([&] { s->putTrack(more, String("continue"), 4); }), "cannot store track");
}

// A converted track counts the kilobytes its converter wrote, however the
// upload was cut into pieces (each piece used to round its share up).
TEST_F(SessionTest, AConvertedTrackCountsTheSameForAnyPieces) {
  TempDir audio;
  const std::string source = audiofixtures::wav(audio.path(), "48k.wav", 2.0, 48000, 2);
  const std::string bytes = slurp(source);
  std::vector<long long> counted;
  for (long piece : {static_cast<long>(bytes.size()), 4093L, 1000L}) {
    SCOPED_TRACE(piece);
    auto s = open(conn, "audio" + std::to_string(piece));
    s->newTrack(String("wav"), false);
    for (size_t at = 0; at < bytes.size(); at += static_cast<size_t>(piece)) {
      std::string part = bytes.substr(at, static_cast<size_t>(piece));
      StringSource input(part);
      s->storeTrack(input, static_cast<long>(part.size()));
    }
    s->closeAudioTrack();
    long size = fileSize(s->dir() + "/track001.wav");
    ASSERT_GT(size, 300000) << "converted to 44.1 kHz";
    EXPECT_EQ(s->sizeInKBytes(), (size + 1023) / 1024);
    counted.push_back(s->sizeInKBytes());
  }
  EXPECT_EQ(counted[0], counted[1]);
  EXPECT_EQ(counted[0], counted[2]);
}
