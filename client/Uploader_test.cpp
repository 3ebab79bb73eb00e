// The uploader against the scripted fake server, in one process: the fake
// runs on a thread and records what arrives.
#include "client/Uploader.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "client/ClientFailure.h"
#include "client/FakeServer.h"
#include "core/TempDir.h"

namespace {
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
  ~UploadRig() {
    client.reset();
    if (thread.joinable()) thread.join();
    std::fclose(sink);
  }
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
  EXPECT_EQ(big, s.peer->files["a%20b/big.bin"]);
  EXPECT_EQ((std::vector<size_t>{Uploader::kBlockSize, Uploader::kBlockSize, 1000}),
            s.peer->blockSizes);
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
  EXPECT_EQ("quit", s.peer->lines.back());
}

TEST(Uploader, TracksGoAsPutTrackWithContinuationBlocks) {
  UploadRig s;
  std::string song = s.file("song.wav", Uploader::kBlockSize + 5);
  std::string image = s.file("disc.iso", 10);
  s.start([](Peer& p) { p.serve(); });
  Uploader(*s.client, s.display, false, false).upload(UploadPlan::forAudio({s.root + "/song.wav"}));
  Uploader(*s.client, s.display, false, false).upload(UploadPlan::forImage(s.root + "/disc.iso"));
  s.client->quit();
  s.thread.join();
  std::vector<std::string> commands;
  for (const std::string& line : s.peer->lines)
    if (line.rfind("putTrack", 0) == 0) commands.push_back(line);
  EXPECT_EQ(
      (std::vector<std::string>{"putTrack wav 1048576", "putTrack continue 5", "putTrack iso 10"}),
      commands);
  ASSERT_EQ(2u, s.peer->tracks.size());
  EXPECT_EQ(song, s.peer->tracks[0]);
  EXPECT_EQ(image, s.peer->tracks[1]);
}
