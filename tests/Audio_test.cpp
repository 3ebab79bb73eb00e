// Black-box tests of audio CDs and the export listing: WAV, MP3 and Ogg
// Vorbis tracks converted by the real sox, mpg123 and ogg123 while they are
// uploaded, burnt on a simulated drive; `list` of the export directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/TestAudio.h"
#include "tests/DaemonHarness.h"

namespace {

namespace fs = std::filesystem;
using namespace audiofixtures;

// Each test owns one daemon_: settings go in through set() before start(), then connect() opens a
// protocol 4 connection. Tracks travel through putTrack() or linkTrack, "burnSession" is sent raw
// so that job() can gather its progress lines, and trackBlocks() reads the result from the
// simulated drive's state file. That makes the disc, not just the daemon's reply, the evidence.
// The listing test needs no burn and checks reply lines against the files it has put in the export
// directory.
class AudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_.set("ejectOnReservation", "off");
    daemon_.set("logLevel", "3");
  }
  // The checks are EXPECT_ because ASSERT_ works only in functions returning void; a failed
  // greeting is recorded and the client is still handed back.
  std::unique_ptr<ProtocolClient> connect() {
    auto client = std::make_unique<ProtocolClient>(daemon_.port());
    EXPECT_EQ(client->greeting().final, "OK connected") << daemon_.log();
    EXPECT_EQ(client->command("setProtocol 4").final, "OK ");
    return client;
  }
  // putTrack of `bytes` in `pieces` pieces (the first with the type, then
  // "continue"); the reply of the last piece.
  Reply putTrack(ProtocolClient& c, const std::string& type, const std::string& bytes,
                 int pieces = 1) {
    size_t at = 0;
    Reply reply;
    for (int i = 0; i < pieces; ++i) {
      // The last piece takes whatever the integer division left over: 10 bytes in 3 pieces go as
      // 3, 3 and 4.
      size_t n = i + 1 == pieces ? bytes.size() - at : bytes.size() / static_cast<size_t>(pieces);
      c.sendRaw("putTrack " + std::string(i == 0 ? type : "continue") + " " + std::to_string(n) +
                "\n" + bytes.substr(at, n));
      at += n;
      reply = c.readReply(60000);
      // Stops at the first refusal, so an error in an early piece is what the caller sees and the
      // later pieces are not sent.
      if (!reply.ok()) return reply;
    }
    return reply;
  }
  // Collects progress lines until a line starts with OK or ERR. An empty line ends the loop too
  // and leaves `final` empty, so the caller's comparison fails instead of the loop running on.
  Reply job(ProtocolClient& c) {
    Reply reply;
    for (;;) {
      std::string line = c.readLine(120000);
      if (line.empty() || line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0) {
        reply.final = line;
        return reply;
      }
      reply.lines.push_back(line);
    }
  }
  // Blocks of each track on the simulated disc (state "trackI=session start blocks ...").
  std::vector<long long> trackBlocks() {
    std::istringstream state(DaemonHarness::readFile(daemon_.path("drives/0/state")));
    std::vector<long long> blocks;
    for (std::string line; std::getline(state, line);) {
      // The "tracks=" line shares the prefix but is no track entry, so it must be skipped or it
      // would add a bogus element.
      if (line.rfind("track", 0) != 0 || line.rfind("tracks=", 0) == 0) continue;
      std::istringstream fields(line.substr(line.find('=') + 1));
      std::string quote;
      long long session = 0, start = 0, count = 0;
      // The value may open with a quote, which would make the first number fail to parse. From
      // track2="1 225 150 audio" the fields read are 1, 225 and 150, and 150 is kept.
      if (fields.peek() == '"') fields.get();
      fields >> session >> start >> count;
      EXPECT_NE(line.find("audio"), std::string::npos) << line;
      blocks.push_back(count);
    }
    return blocks;
  }
  std::string dir() { return daemon_.path("fixtures"); }

  DaemonHarness daemon_;
};

}  // namespace

TEST_F(AudioTest, MixedAudioCdHasTheLengthsOfItsSources) {
  daemon_.start();
  fs::create_directories(dir());
  // `seconds` repeats the length given to the generator, and the expected blocks are computed from
  // it alone. The sources differ in sample rate, so a track burnt without resampling would miss
  // its length.
  struct Source {
    std::string type, path;
    double seconds;
    int pieces;
  } sources[] = {
      {"mp3", mp3(dir(), "a.mp3", 3, 22050, 1), 3, 3},
      {"ogg", ogg(dir(), "b.ogg", 2, 48000, 1), 2, 1},
      {"wav", wav(dir(), "c.wav", 1.5, 48000, 2), 1.5, 2},
      {"ogg", ogg(dir(), "d.ogg", 2.5, 44100, 2), 2.5, 1},
  };
  auto client = connect();
  ASSERT_EQ(client->command("newSession").final, "OK ");
  for (const Source& s : sources)
    ASSERT_EQ(putTrack(*client, s.type, readFile(s.path), s.pieces).final, "OK file stored")
        << s.path << daemon_.log();
  ASSERT_EQ(client->command("setDAO").final, "OK ");
  client->sendRaw("burnSession\n");
  ASSERT_EQ(job(*client).final, "OK cdrecord success") << daemon_.log();
  std::vector<long long> blocks = trackBlocks();
  // Must be an ASSERT: the loop below indexes `sources` by the position of each block count.
  ASSERT_EQ(blocks.size(), std::size(sources))
      << DaemonHarness::readFile(daemon_.path("drives/0/state"));
  for (size_t i = 0; i < blocks.size(); ++i) {
    // 75 blocks of 2352 bytes a second; one block of tolerance a second.
    double expected = sources[i].seconds * 75;
    // The 3 second MP3 may have 225 blocks give or take 4, the 1.5 second WAV 112.5 give or take
    // 2.5.
    EXPECT_NEAR(static_cast<double>(blocks[i]), expected, sources[i].seconds + 1) << i;
  }
  // The connection goes on after the burn.
  EXPECT_EQ(client->command("noop").final, "OK ");
}

TEST_F(AudioTest, BadAudioIsAnErrorAndTheConnectionGoesOn) {
  daemon_.start();
  fs::create_directories(dir());
  std::string noise(300000, '\0');
  unsigned x = 7;
  // A fixed seed and unsigned arithmetic, which wraps by definition, give the same noise in every
  // run, so the converters' complaints below are repeatable.
  for (char& c : noise) c = static_cast<char>(((x = x * 1103515245u + 12345u) >> 16) & 0xff);
  std::string good = readFile(wav(dir(), "good.wav", 1, 44100, 2));
  auto client = connect();
  ASSERT_EQ(client->command("newSession").final, "OK ");
  ASSERT_EQ(putTrack(*client, "wav", good).final, "OK file stored");
  // The error may come with either piece, since putTrack returns the first reply that is not OK;
  // only the prefix is checked.
  Reply bad = putTrack(*client, "mp3", noise, 2);
  EXPECT_EQ(bad.final.rfind("ERR ", 0), 0u) << bad.final;
  bad = putTrack(*client, "ogg", noise);
  EXPECT_EQ(bad.final,
            "ERR unexpected end of converter: Error opening - using the oggvorbis module.  The "
            "file may be corrupted.");
  // Noise sent as a WAV: sox's own complaint comes after the system's words.
  bad = putTrack(*client, "wav", noise);
  EXPECT_EQ(bad.final.rfind("ERR unexpected end of converter: ", 0), 0u) << bad.final;
  EXPECT_NE(bad.final.find("sox"), std::string::npos) << bad.final;
  // A "continue" after the failure has no track to go to.
  EXPECT_EQ(putTrack(*client, "continue", "abcd").final, "ERR cannot store track");
  // Small junk: the decoder decides only when the track is closed, here by the burn.
  ASSERT_EQ(putTrack(*client, "wav", "not a wave file").final, "OK file stored");
  client->sendRaw("burnSession\n");
  Reply burn = job(*client);
  // The good WAV is track 1 and the refused uploads took no number, so the junk is track 2.
  EXPECT_EQ(burn.final.rfind("ERR track 2 could not be converted: ", 0), 0u) << burn.final;
  EXPECT_EQ(client->command("noop").final, "OK ");
  // Nothing was written: the burn stopped before it took the writer.
  EXPECT_FALSE(burn.has("HINT cdrecord started")) << burn.final;
  EXPECT_TRUE(trackBlocks().empty());
}

TEST_F(AudioTest, AudioSettingsRefuseConversion) {
  daemon_.set("MP3decoding", "off");
  daemon_.set("oggDecoding", "off");
  daemon_.start();
  auto client = connect();
  ASSERT_EQ(client->command("newSession").final, "OK ");
  EXPECT_EQ(putTrack(*client, "mp3", "data").final, "ERR no MP3 decoding");
  EXPECT_EQ(putTrack(*client, "ogg", "data").final, "ERR no ogg decoding");
  // Had the four bytes of a refused track stayed in the stream, they would run into this command
  // and spoil its reply.
  EXPECT_EQ(client->command("noop").final, "OK ");
}

TEST_F(AudioTest, LinkTrackConvertsAndLinks) {
  daemon_.start();
  wav(daemon_.path("export"), "cd.wav", 1, 44100, 2);
  mp3(daemon_.path("export"), "song.mp3", 2, 44100, 2);
  auto client = connect();
  ASSERT_EQ(client->command("newSession").final, "OK ");
  EXPECT_EQ(client->command("linkTrack cd.wav wav").final, "OK track linked");
  EXPECT_EQ(client->command("linkTrack song.mp3 mp3").final, "OK track linked");
  client->sendRaw("burnSession\n");
  ASSERT_EQ(job(*client).final, "OK cdrecord success") << daemon_.log();
  std::vector<long long> blocks = trackBlocks();
  ASSERT_EQ(blocks.size(), 2u);
  // Same rule as for uploaded tracks: 75 blocks a second, with a tolerance of one block a second
  // plus one.
  EXPECT_NEAR(static_cast<double>(blocks[0]), 75, 2);
  EXPECT_NEAR(static_cast<double>(blocks[1]), 150, 3);
}

TEST_F(AudioTest, ListShowsEntriesAndPlayingTimes) {
  daemon_.set("anonymousUse", "on");
  daemon_.start();
  std::string exportDir = daemon_.path("export");
  fs::create_directories(exportDir + "/Old Songs");
  std::string o = ogg(exportDir, "b.ogg", 4.4, 48000, 1);
  std::string w = wav(exportDir, "c.WAV", 3.7, 22050, 2);
  mp3(exportDir + "/Old Songs", "Caf\xC3\xA9.mp3", 5, 44100, 2);
  writeFile(exportDir + "/notes.Wav", "mixed case: no audio suffix, not read");
  auto client = connect();
  Reply top = client->command("list .");  // no session, no login needed
  ASSERT_EQ(top.final, "OK list done") << daemon_.log();
  // Returns the first line holding the name after a space, or an empty string, which then fails
  // the caller's check.
  auto line = [&](const Reply& r, const std::string& name) {
    for (const std::string& l : r.lines)
      if (l.find(" " + name) != std::string::npos) return l;
    return std::string();
  };
  EXPECT_EQ(line(top, "Old%20Songs").rfind("HINT d ", 0), 0u);
  // 37 is the length of the text written above. The line has neither type nor time, because "Wav"
  // is not taken as an audio suffix while "WAV" is.
  EXPECT_EQ(line(top, "notes.Wav"), "HINT f 37 notes.Wav");
  for (const auto& [name, path, kind] :
       {std::tuple{"b.ogg", o, " OGG "}, std::tuple{"c.WAV", w, " WAV "}}) {
    std::string l = line(top, name);
    // Stops the test before stoll, which would throw on the empty text of an entry that was not
    // found.
    ASSERT_NE(l.find(kind), std::string::npos) << l;
    long long shown = std::stoll(l.substr(l.rfind(' ') + 1));
    // The listing shows whole seconds while the sources last 4.4 and 3.7, hence the tolerance of
    // one second.
    EXPECT_NEAR(static_cast<double>(shown), soxiSeconds(path), 1.0) << l;
    EXPECT_EQ(l.rfind("HINT f " + std::to_string(fs::file_size(path)) + " ", 0), 0u) << l;
  }
  Reply sub = client->command("list Old%20Songs/");
  ASSERT_EQ(sub.final, "OK list done");
  ASSERT_EQ(sub.lines.size(), 1u);
  // The name on disk holds the two UTF-8 bytes C3 A9, but the listing gives the single Latin-1
  // code E9, percent-encoded.
  EXPECT_NE(sub.lines[0].find(" Caf%E9.mp3 MP3 5"), std::string::npos) << sub.lines[0];
  EXPECT_EQ(client->command("list Old%20Songs/../..").final, "ERR file name contains /../");
  EXPECT_EQ(client->command("list notes.Wav").final, "ERR not a directory");
  EXPECT_EQ(client->command("list").final, "ERR error in command");
  // Written only now, because one unreadable audio file makes the listing of its whole directory
  // fail, and the check of "Old Songs" above needs it to succeed.
  writeFile(exportDir + "/Old Songs/broken.wav", "no RIFF here, but the name says WAV");
  EXPECT_EQ(client->command("list Old%20Songs").final, "ERR is not a WAV");
}

TEST_F(AudioTest, AClientThatGoesAwayMidTrackLeavesNoDecoderBehind) {
  daemon_.start();
  fs::create_directories(dir());
  std::string song = readFile(mp3(dir(), "s.mp3", 20, 44100, 2));
  // Linux lists a child under the thread that created it, so looking at the main thread alone
  // could miss a decoder started by another one.
  auto children = [&] {
    // The daemon's child processes, from every thread's list.
    std::string all;
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(daemon_.pid()) + "/task"))
      all += DaemonHarness::readFile(task.path().string() + "/children");
    return all;
  };
  {
    auto client = connect();
    ASSERT_EQ(client->command("newSession").final, "OK ");
    client->sendRaw("putTrack mp3 " + std::to_string(song.size()) + "\n" +
                    song.substr(0, song.size() / 2));
    // Closing before the daemon has taken up the command would not test a track broken off
    // halfway.
    ASSERT_TRUE(daemon_.waitForLog("command: <putTrack mp3"));
    client->close();
  }
  ASSERT_TRUE(daemon_.waitForLog("unexpected end of inStream", 20000)) << daemon_.log();
  ASSERT_TRUE(daemon_.waitForLog("Server::~Server terminated", 20000)) << daemon_.log();
  // Meaningful only after the two waits above, as a decoder may still be running until the
  // connection is torn down. The lists hold process ids and blanks, so nothing but blanks means no
  // child is left.
  EXPECT_EQ(children().find_first_not_of(" \n"), std::string::npos) << children();
  auto next = connect();
  EXPECT_EQ(next->command("noop").final, "OK ");
}
