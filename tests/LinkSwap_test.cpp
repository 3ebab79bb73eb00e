// A linked file is read by the tools of the burn job, not by the command
// that linked it: between the check and the read its path may have become
// a link to a file that the user may not read (the server user's editor
// password, root's files). The simulated writer stops before it reads
// (REDodorudSimHold) until the test has put such a link in the file's
// place; what reaches the disc must be the file that was checked.
//
// The files of the "user" belong to nobody (65534), so a root server holds
// them by descriptor, or hard-links them when they are root's own; a
// daemon with a small descriptor limit shows the copies past the budget.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/TempDir.h"
#include "tests/DaemonHarness.h"
#include "tests/IsoImage.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
// One block, so that it also makes a whole data track; a tool that reads it
// in place of an 8-byte file puts its first 8 bytes on the disc.
const std::string kSecret = [] {
  std::string text = "SECRET-PASSWORD of the server\n";
  text.resize(2048, '#');
  return text;
}();

class LinkSwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "files of another owner need root";
    // The secret: root's, 0600, in a directory only root may enter.
    fs::create_directories(secretDir_);
    chmod(secretDir_.c_str(), 0700);
    DaemonHarness::writeFile(secret_, kSecret);
    chmod(secret_.c_str(), 0600);
    // The user's own directory, which every local user may enter.
    chmod(userDir_.c_str(), 0755);
    ASSERT_EQ(0, chown(userDir_.c_str(), kNobody, kNobody));
    daemon_.set("ejectOnReservation", "off");
    daemon_.setEnv("REDodorudSimHold", hold_);
  }
  void TearDown() override { DaemonHarness::writeFile(hold_, ""); }

  // A file of `owner` in `dir`, mode 0644.
  static std::string file(const std::string& dir, const std::string& name, const std::string& bytes,
                          uid_t owner = kNobody) {
    std::string path = dir + "/" + name;
    DaemonHarness::writeFile(path, bytes);
    chmod(path.c_str(), 0644);
    EXPECT_EQ(0, chown(path.c_str(), owner, owner));
    return path;
  }
  // What the user does once the job has checked its files: a link of its
  // own to the secret takes the place of `path`.
  void swap(const std::string& path) {
    std::string temporary = path + ".swap";
    fs::create_symlink(secret_, temporary);
    ASSERT_EQ(0, lchown(temporary.c_str(), kNobody, kNobody));
    ASSERT_EQ(0, rename(temporary.c_str(), path.c_str()));
  }
  std::unique_ptr<ProtocolClient> session() {
    auto client = std::make_unique<ProtocolClient>(daemon_.port());
    EXPECT_EQ(client->greeting().final, "OK connected");
    EXPECT_EQ(client->command("newSession").final, "OK ");
    EXPECT_EQ(client->command("setRockRidge").final, "OK ");
    return client;
  }
  static void upload(ProtocolClient& client, const std::string& name, const std::string& data) {
    client.sendRaw("putFile " + name + " " + std::to_string(data.size()) + " 644 1300000000\n" +
                   data);
    ASSERT_EQ(client.readReply().final, "OK file stored") << name;
  }
  // A local link: the upload of `bytes` naming the local file `path`.
  static void linkLocal(ProtocolClient& client, const std::string& name, const std::string& path,
                        const std::string& bytes) {
    ASSERT_EQ(client.command("putFileStart " + name + " " + path).final, "OK file created");
    client.sendRaw("putFileContinue " + std::to_string(bytes.size()) + "\n" + bytes);
    ASSERT_EQ(client.readReply().final, "OK file continued");
    ASSERT_EQ(client.command("putFileEnd 644 1300000000").final, "OK file closed");
  }
  // Starts the burn; when the writer first holds before reading, lets
  // `change` run; lets the writer go on each time it holds (growisofs may
  // try twice). The job's final line.
  std::string burnWith(ProtocolClient& client, const std::function<void()>& change) {
    client.sendRaw("burnSession\n");
    std::atomic<bool> done{false};
    std::atomic<int> holds{0};
    std::thread releaser([&] {
      std::string waiting = hold_ + ".waiting";
      while (!done) {
        if (fs::exists(waiting) && !fs::exists(hold_)) {
          if (holds++ == 0) change();
          DaemonHarness::writeFile(hold_, "");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    std::string final;
    for (std::string line; !(line = client.readLine(120000)).empty();)
      if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0) {
        final = line;
        break;
      }
    done = true;
    releaser.join();
    EXPECT_GT(holds.load(), 0) << "the writer never held";
    return final;
  }
  std::string disc() const { return daemon_.path("drives/0/disc.img"); }
  // A directory with one harmless file, for an image track.
  std::string imageContent() {
    std::string dir = temp_.path() + "/image-content";
    fs::create_directories(dir);
    DaemonHarness::writeFile(dir + "/inside.txt", "harmless inside an image\n");
    return dir;
  }
  bool discHoldsSecret() const {
    return DaemonHarness::readFile(disc()).find("SECRET-P") != std::string::npos;
  }

  DaemonHarness daemon_;
  TempDir temp_{"redodorud-swap"};
  std::string secretDir_ = temp_.path() + "/root-only";
  std::string secret_ = secretDir_ + "/password";
  std::string userDir_ = temp_.path();
  std::string hold_ = daemon_.path("hold");
};

// The reproduction: a big upload first (the image tool is still writing it
// while the writer holds), then an 8-byte local file linked, which the
// user replaces once the burn has begun.
TEST_F(LinkSwapTest, ALocalLinkedFileSwappedAfterTheCheckIsNotReadAgain) {
  struct Case {
    const char* what;
    uid_t owner;  // root's own files are hard-linked, others held open
    const char* imageOnTheFly;
  };
  const Case cases[] = {
      {"another user's file, streamed image", kNobody, "on"},
      {"root's own file, streamed image", 0, "on"},
      {"another user's file, image file", kNobody, "off"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++n;
    DaemonHarness daemon;
    daemon.set("ejectOnReservation", "off");
    daemon.set("imageOnTheFly", c.imageOnTheFly);
    std::string hold = daemon.path("hold");
    daemon.setEnv("REDodorudSimHold", hold);
    daemon.start();
    std::string zzz = file(userDir_, "zzz-" + std::to_string(n) + ".txt", "harmless", c.owner);
    ProtocolClient client(daemon.port());
    ASSERT_EQ(client.greeting().final, "OK connected");
    ASSERT_EQ(client.command("newSession").final, "OK ");
    ASSERT_EQ(client.command("setRockRidge").final, "OK ");
    upload(client, "big.bin", std::string(2 * 1048576, 'b'));
    linkLocal(client, "zzz.txt", zzz, "harmless");
    ASSERT_TRUE(daemon.waitForLog("linked " + zzz + " as zzz.txt")) << daemon.log();

    client.sendRaw("burnSession\n");
    for (int i = 0; i < 12000 && !fs::exists(hold + ".waiting"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(hold + ".waiting")) << daemon.log();
    swap(zzz);
    DaemonHarness::writeFile(hold, "");
    std::string final;
    for (std::string line; !(line = client.readLine(120000)).empty();)
      if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0) {
        final = line;
        break;
      }
    ASSERT_EQ(final, "OK cdrecord success") << daemon.log();
    std::string image = daemon.path("drives/0/disc.img");
    EXPECT_EQ(iso::file(image, "/zzz.txt"), "harmless");
    EXPECT_EQ(DaemonHarness::readFile(image).find("SECRET-P"), std::string::npos);
  }
}

// linkFile through an export subdirectory that the user may write to: a
// file linked by name and a directory linked whole.
TEST_F(LinkSwapTest, AnExportFileSwappedAfterTheCheckIsNotReadAgain) {
  std::string eve = daemon_.path("export/users/eve");
  fs::create_directories(eve + "/album");
  ASSERT_EQ(0, chown(eve.c_str(), kNobody, kNobody));
  ASSERT_EQ(0, chown((eve + "/album").c_str(), kNobody, kNobody));
  std::string note = file(eve, "note.txt", "harmless note\n");
  std::string song = file(eve + "/album", "song.txt", "harmless song\n");
  daemon_.start();
  auto client = session();
  upload(*client, "big.bin", std::string(2 * 1048576, 'b'));
  ASSERT_EQ(client->command("linkFile users/eve/note.txt zzz-note.txt").final, "OK file linked");
  ASSERT_EQ(client->command("linkFile users/eve/album zzz-album").final, "OK file linked");
  std::string final = burnWith(*client, [&] {
    swap(note);
    swap(song);
  });
  ASSERT_EQ(final, "OK cdrecord success") << daemon_.log();
  EXPECT_EQ(iso::file(disc(), "/zzz-note.txt"), "harmless note\n");
  EXPECT_EQ(iso::file(disc(), "/zzz-album/song.txt"), "harmless song\n");
  EXPECT_FALSE(discHoldsSecret());
}

// A track that linkTrack linked goes to cdrecord (root) as a path.
TEST_F(LinkSwapTest, ALinkedTrackSwappedAfterTheCheckIsNotReadAgain) {
  std::string eve = daemon_.path("export/users/eve");
  fs::create_directories(eve);
  ASSERT_EQ(0, chown(eve.c_str(), kNobody, kNobody));
  // An image of its own: a file system holding a harmless file.
  std::string content = imageContent();
  std::string track = eve + "/track.iso";
  iso::capture("genisoimage -quiet -R -o '" + track + "' '" + content + "' 2>&1");
  std::string harmless = DaemonHarness::readFile(track);
  ASSERT_GT(harmless.size(), 32768u) << "genisoimage made no image";
  ASSERT_EQ(0, chown(track.c_str(), kNobody, kNobody));
  daemon_.start();
  auto client = std::make_unique<ProtocolClient>(daemon_.port());
  ASSERT_EQ(client->greeting().final, "OK connected");
  ASSERT_EQ(client->command("newSession").final, "OK ");
  ASSERT_EQ(client->command("linkTrack users/eve/track.iso iso").final, "OK track linked");
  std::string final = burnWith(*client, [&] { swap(track); });
  ASSERT_EQ(final, "OK cdrecord success") << daemon_.log();
  EXPECT_EQ(iso::file(disc(), "/inside.txt"), "harmless inside an image\n");
  EXPECT_EQ(DaemonHarness::readFile(disc()).find(harmless), 0u);
  EXPECT_FALSE(discHoldsSecret());
}

// growisofs runs the image tool itself and reads an image track by path.
TEST_F(LinkSwapTest, OnADvdTheSwappedFilesAreNotReadAgain) {
  daemon_.set("growisofsSimulationPath", fs::absolute(DaemonHarness::binary("growisofs-dummy")));
  daemon_.simdrive(
      "add 1 --address 1,0,0 --vendor HL-DT-ST --model DVD+-RW_GSA-H10N --media "
      "CD-R,CD-RW,DVD+R,DVD+RW --speeds CD-R:16,DVD+R:8,DVD+RW:4");
  daemon_.simdrive("insert 1 DVD+R");
  std::string eve = daemon_.path("export/users/eve");
  fs::create_directories(eve);
  ASSERT_EQ(0, chown(eve.c_str(), kNobody, kNobody));
  std::string note = file(eve, "note.txt", "harmless note\n");
  std::string zzz = file(userDir_, "zzz.txt", "harmless");
  daemon_.start();
  auto client = session();
  ASSERT_EQ(client->command("setMedium DVD+R").final, "OK ");
  upload(*client, "big.bin", std::string(2 * 1048576, 'b'));
  linkLocal(*client, "zzz.txt", zzz, "harmless");
  ASSERT_EQ(client->command("linkFile users/eve/note.txt zzz-note.txt").final, "OK file linked");
  std::string final = burnWith(*client, [&] {
    swap(zzz);
    swap(note);
  });
  ASSERT_EQ(final, "OK cdrecord success") << daemon_.log();
  std::string device = daemon_.path("drives/dev/sr1");
  EXPECT_EQ(iso::file(device, "/zzz.txt"), "harmless");
  EXPECT_EQ(iso::file(device, "/zzz-note.txt"), "harmless note\n");
  EXPECT_EQ(DaemonHarness::readFile(daemon_.path("drives/1/disc.img")).find("SECRET-P"),
            std::string::npos);
}

// More linked files than the server may hold open: a daemon with a limit
// of 128 descriptors (a budget of 32 for linked files) writes a project of
// 300 local files, each of them swapped once the job has begun. Those past
// the budget are copied; every one reaches the disc as it was checked.
TEST_F(LinkSwapTest, MoreLinkedFilesThanDescriptors) {
  constexpr int kFiles = 300;
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i)
    paths.push_back(file(userDir_, "f" + std::to_string(i) + ".txt", "file " + std::to_string(i)));
  struct rlimit saved;
  getrlimit(RLIMIT_NOFILE, &saved);
  struct rlimit small = saved;
  small.rlim_cur = 128;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &small));
  daemon_.start();  // inherits the limit
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
  auto client = session();
  upload(*client, "big.bin", std::string(2 * 1048576, 'b'));
  for (int i = 0; i < kFiles; ++i)
    linkLocal(*client, "dir/f" + std::to_string(i) + ".txt", paths[i], "file " + std::to_string(i));
  std::string final = burnWith(*client, [&] {
    for (const std::string& path : paths) swap(path);
  });
  ASSERT_EQ(final, "OK cdrecord success") << daemon_.log();
  EXPECT_TRUE(daemon_.waitForLog(std::to_string(kFiles - 32) + " copied")) << daemon_.log();
  for (int i : {0, 31, 32, 150, kFiles - 1})
    EXPECT_EQ(iso::file(disc(), "/dir/f" + std::to_string(i) + ".txt"), "file " + std::to_string(i))
        << i;
  EXPECT_FALSE(discHoldsSecret());
}

}  // namespace
