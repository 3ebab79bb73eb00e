// The uploader against the scripted fake server, in one process: the fake
// runs on a thread and records what arrives.
#include "client/Uploader.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "client/ClientFailure.h"
#include "client/FakeServer.h"
#include "core/TempDir.h"
#include "core/TestDiscImage.h"

namespace {
// One client and one fake server joined over the loopback address. start() runs the script on its
// own thread once the handshake is done, while the test drives the client. Read what the peer
// recorded only after joining the thread: no lock guards it here, and the join is what orders the
// accesses.
struct UploadRig {
  TempDir temp{"lumbrin-up"};
  std::string root = temp.path();
  FakeServer server;
  std::unique_ptr<Peer> peer;
  std::thread thread;
  std::FILE* sink = std::fopen("/dev/null", "w");
  ProgressDisplay display{sink, false};
  std::unique_ptr<Client> client;

  void start(std::function<void(Peer&)> script) {
    // The script is captured by value because the thread goes on after start() has returned.
    thread = std::thread([this, script] {
      peer = server.accept();
      if (!peer) return;
      peer->handshake();
      script(*peer);
    });
    client = std::make_unique<Client>(
        ServerAddress::parse("127.0.0.1:" + std::to_string(server.port())));
    client->start({});
  }
  // The client goes first: closing its connection lets a peer that still waits for input come to
  // an end, so that the join returns. A test that has joined already leaves nothing to join, but
  // destroying a thread that is still joinable would terminate the program.
  ~UploadRig() {
    client.reset();
    if (thread.joinable()) thread.join();
    std::fclose(sink);
  }
  // The bytes follow a fixed pattern (3, 10, 17 and so on, modulo 256), so the comparison covers
  // content as well as length. Returns those bytes, not the path.
  std::string file(const std::string& rel, size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    std::filesystem::create_directories(std::filesystem::path(root + "/" + rel).parent_path());
    std::ofstream(root + "/" + rel, std::ios::binary) << bytes;
    return bytes;
  }
};
}  // namespace

TEST(Uploader, WithoutLocalPathsSendsEveryByteInMegabyteBlocks) {
  UploadRig s;
  std::string big = s.file("a b/big.bin", 2 * Uploader::kBlockSize + 1000);
  s.start([](Peer& p) { p.serve(); });
  UploadPlan plan = UploadPlan::forData({s.root});
  Uploader(*s.client, s.display, /*sendLocalPaths=*/false, false).upload(plan);
  s.client->quit();
  s.thread.join();
  // The peer files the content under the name as it travelled, with the space encoded as %20.
  EXPECT_EQ(big, s.peer->files["a%20b/big.bin"]);
  EXPECT_EQ((std::vector<size_t>{Uploader::kBlockSize, Uploader::kBlockSize, 1000}),
            s.peer->blockSizes);
  // Comparing the whole line is what proves the point: a path after the name would make it differ.
  for (const std::string& line : s.peer->lines) {
    if (line.rfind("putFileStart", 0) == 0) {
      EXPECT_EQ("putFileStart a%20b/big.bin", line);  // no local path
    }
  }
}

TEST(Uploader, AFileThatShrinksStopsTheUploadWithoutShortBlocks) {
  UploadRig s;
  s.file("data.bin", Uploader::kBlockSize + 10);
  s.start([](Peer& p) { p.serve(); });
  UploadPlan plan = UploadPlan::forData({s.root});
  // The file shrinks between planning and sending. The plan still says 1048586 bytes, so the
  // upload takes the large-file path, reads 100 bytes, meets the end and finds the sum wrong.
  truncate((s.root + "/data.bin").c_str(), 100);
  try {
    Uploader(*s.client, s.display, false, false).upload(plan);
    FAIL() << "no throw";
  } catch (ClientFailure* e) {
    std::unique_ptr<ClientFailure> owned(e);
    EXPECT_EQ(exitcode::kLocalFile, e->status());
    EXPECT_NE(std::string::npos, std::string(e->what()).find("became shorter while it was sent"));
  }
  s.client->quit();
  s.thread.join();
  // The block that was announced was complete: 100 bytes, then nothing more.
  EXPECT_EQ((std::vector<size_t>{100}), s.peer->blockSizes);
  // No putFileEnd went out. The quit could still be sent because the reply to the one block had
  // been read before the throw.
  EXPECT_EQ("quit", s.peer->lines.back());
}

TEST(Uploader, TracksGoAsPutTrackWithContinuationBlocks) {
  UploadRig s;
  std::string song = s.file("song.wav", Uploader::kBlockSize + 5);
  std::string image = minimalIsoImage();
  std::ofstream(s.root + "/disc.iso", std::ios::binary) << image;
  s.start([](Peer& p) { p.serve(); });
  // Two uploads share one connection, one after the other; each track must begin with its type
  // again, not with "continue".
  Uploader(*s.client, s.display, false, false).upload(UploadPlan::forAudio({s.root + "/song.wav"}));
  Uploader(*s.client, s.display, false, false).upload(UploadPlan::forImage(s.root + "/disc.iso"));
  s.client->quit();
  s.thread.join();
  std::vector<std::string> commands;
  for (const std::string& line : s.peer->lines)
    if (line.rfind("putTrack", 0) == 0) commands.push_back(line);
  EXPECT_EQ((std::vector<std::string>{"putTrack wav 1048576", "putTrack continue 5",
                                      "putTrack iso " + std::to_string(image.size())}),
            commands);
  ASSERT_EQ(2u, s.peer->tracks.size());
  EXPECT_EQ(song, s.peer->tracks[0]);
  EXPECT_EQ(image, s.peer->tracks[1]);
}

TEST(Uploader, SmallFilesGoAsPutFileWithoutWaitingForEachReply) {
  UploadRig s;
  std::map<std::string, std::string> sent;
  for (int i = 0; i < 200; ++i) {
    std::string name = "d/f" + std::to_string(i);
    sent[name] = s.file(name, 1024);
  }
  sent["d/empty"] = s.file("d/empty", 0);
  // The two sides of the limit: one byte below kBlockSize still goes as a single putFile, exactly
  // kBlockSize goes in blocks.
  sent["d/y-almost"] = s.file("d/y-almost", Uploader::kBlockSize - 1);
  sent["d/z-big"] = s.file("d/z-big", Uploader::kBlockSize);
  bool secondBeforeFirstReply = false;
  bool first = true;
  s.start([&](Peer& p) {
    // Returning true means the line has been answered here; false leaves it to the peer's usual
    // handling. Only the first putFile is treated specially.
    p.serve([&](const std::string& line) {
      if (!first || line.rfind("putFile ", 0) != 0) return false;
      first = false;
      std::istringstream words(line);
      std::string command, name, size;
      words >> command >> name >> size;
      // The raw bytes must be taken off the connection first, or they would count as the further
      // input that is looked for next.
      p.files[name] = p.readRaw(std::stoul(size));
      // A client that waits for each reply sends nothing more now.
      secondBeforeFirstReply = p.inputWithin(2000);
      p.send("OK file stored");
      return true;
    });
  });
  Uploader(*s.client, s.display, false, false).upload(UploadPlan::forData({s.root}));
  s.client->quit();
  s.thread.join();
  EXPECT_TRUE(secondBeforeFirstReply);
  for (const auto& [name, bytes] : sent) EXPECT_EQ(bytes, s.peer->files[name]) << name;
  int putFiles = 0;
  for (const std::string& line : s.peer->lines) {
    // The space after putFile matters: without it putFileStart and its companions would be counted
    // too.
    if (line.rfind("putFile ", 0) == 0) ++putFiles;
    if (line.rfind("putFileStart", 0) == 0) {
      EXPECT_EQ("putFileStart d/z-big", line);
    }
  }
  // 200 numbered files, the empty one and y-almost.
  EXPECT_EQ(202, putFiles);  // all but the one of 1 MiB
  // The directory is made before its files and gets its time again after them.
  EXPECT_EQ(0u, s.peer->lines[4].rfind("mkdir d ", 0)) << s.peer->lines[4];
  // The last line is the quit, so the one before it is the last command of the upload.
  EXPECT_EQ(0u, s.peer->lines[s.peer->lines.size() - 2].rfind("mkdir d ", 0));
}

// Each case meets one limit first. 2148 files of 1 KiB come to about 2 MiB, far below the 8 MiB,
// so the count stops them at 2048. Of the 900 KiB files nine make 8294400 bytes, and a tenth would
// pass 8388608, so the window is 9. The files lie in the root itself, so no mkdir takes up a
// place.
TEST(Uploader, ThePipelineHoldsAtMostItsWindowOfCommandsAndBytes) {
  struct Case {
    int files;
    size_t size;
    size_t window;
  } cases[] = {
      {static_cast<int>(Uploader::kCommandsInFlight) + 100, 1024, Uploader::kCommandsInFlight},
      {12, 900 * 1024, Uploader::kBytesInFlight / (900 * 1024)},
  };
  for (const Case& c : cases) {
    UploadRig s;
    for (int i = 0; i < c.files; ++i) s.file("f" + std::to_string(i), c.size);
    size_t mostHeld = 0;
    s.start([&](Peer& p) {
      // Replies are held back until the client goes quiet: then it waits
      // for them, and what it sent until then is its whole window.
      std::vector<std::string> held;
      auto release = [&] {
        mostHeld = std::max(mostHeld, held.size());
        for (const std::string& reply : held) p.send(reply);
        held.clear();
      };
      // Replies must keep the order of the commands, so the held ones go out before any other
      // command is answered.
      p.serve([&](const std::string& line) {
        if (line.rfind("putFile ", 0) != 0) {
          release();
          return false;
        }
        std::istringstream words(line);
        std::string command, name, size;
        words >> command >> name >> size;
        p.files[name] = p.readRaw(std::stoul(size));
        held.push_back("OK file stored");
        if (!p.inputWithin(1000)) release();
        return true;
      });
    });
    Uploader(*s.client, s.display, false, false).upload(UploadPlan::forData({s.root}));
    s.client->quit();
    s.thread.join();
    // Equality checks both ways: more would overrun the window, fewer would mean the client waited
    // too early.
    EXPECT_EQ(c.window, mostHeld) << c.files << " files of " << c.size;
    EXPECT_EQ(static_cast<size_t>(c.files), s.peer->files.size());
  }
}

TEST(Uploader, AnErrIsReportedAgainstTheFileItAnswers) {
  UploadRig s;
  for (const char* name : {"a", "b", "c"}) s.file(name, 1024);
  s.start([](Peer& p) {
    // All three commands leave in one send, being far below the 256 KiB that triggers an earlier
    // one. The replies then come in order: a is stored, b gets the error, c is still unread.
    p.refuse = "b";
    p.serve();
  });
  try {
    Uploader(*s.client, s.display, false, false).upload(UploadPlan::forData({s.root}));
    FAIL() << "no throw";
  } catch (ClientFailure* e) {
    std::unique_ptr<ClientFailure> owned(e);
    EXPECT_EQ(exitcode::kServer, e->status());
    EXPECT_EQ("cannot store b: disk full", std::string(e->what()));
  }
  // The reply to c was still due: the connection is not used again.
  s.client->quit();
  // Closing the connection is what ends the peer's loop here, as no quit reaches it; the join
  // would otherwise wait.
  s.client.reset();
  s.thread.join();
  EXPECT_NE("quit", s.peer->lines.back());
}
