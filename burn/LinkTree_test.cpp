/*
 * Runs the pinning of a burn job against real files, owners and links in a temporary directory,
 * and checks that the pinned content stays what it was when the job began. The fixture lays out a
 * session, an export directory and a local user's directory; each test adds files and links,
 * builds a tree, pins a track, and then compares bytes, counts or messages. Several tests replace
 * the original paths between pinning and reading, so that order matters. The descriptor budget is
 * state shared by all trees in the process, so the fixture resets it around each test.
 */
#include "burn/LinkTree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include "core/Exception.h"
#include "core/TempDir.h"
#include "core/TestThrown.h"
#include "os/Process.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 65534;   // a local user, owner of the files it links
constexpr uid_t kOther = 65533;  // another one

// A session directory with a data track, an export directory and a local
// user's directory, laid out as the session's commands leave them: the
// track holds uploaded files and the links that linkFile and LocalLink made.
class LinkTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The helpers chown files to other users, which an ordinary account may not do; skipping here
    // also keeps the test body from running.
    if (geteuid() != 0) GTEST_SKIP() << "files of other owners need root";
    fs::create_directories(track_ + "/sub");
    fs::create_directories(exportDir_ + "/eve/album");
    fs::create_directories(local_);
    fs::create_directories(base_.path() + "/closed");
    // LocalLink's rule wants the search bit for others on every directory from / down, so these
    // modes are set explicitly instead of being left to the umask. "closed" gets 0700 and fails
    // that rule.
    chmod(base_.path().c_str(), 0755);
    chmod(local_.c_str(), 0755);
    chmod((base_.path() + "/closed").c_str(), 0700);
    secret_ = base_.write("closed/secret", "SECRET");
    chmod(secret_.c_str(), 0600);
    for (const std::string& dir : {exportDir_ + "/eve", exportDir_ + "/eve/album"})
      ASSERT_EQ(0, chown(dir.c_str(), kUser, kUser));
    LinkTree::setDescriptorBudgetForTests(-1);
  }
  // The budget is static and outlives the fixture, so a test that set it to 1 would otherwise
  // starve later ones.
  void TearDown() override { LinkTree::setDescriptorBudgetForTests(-1); }

  // A file of `owner`, mode 0644.
  std::string file(const std::string& path, const std::string& bytes, uid_t owner = kUser) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    // Sets the read bit for others whatever the umask is; without it openLinkableIn would refuse
    // the file.
    chmod(path.c_str(), 0644);
    EXPECT_EQ(0, chown(path.c_str(), owner, owner));
    return path;
  }
  static void link(const std::string& target, const std::string& path, uid_t owner = 0) {
    ASSERT_EQ(0, symlink(target.c_str(), path.c_str())) << path;
    // lchown changes the owner of the link itself; chown would follow it and change the target.
    ASSERT_EQ(0, lchown(path.c_str(), owner, owner));
  }
  // What a user does after the check: its own link to the secret in place
  // of `path`.
  void swap(const std::string& path) {
    // Removes only the name: the old object lives on while a hard link or an open descriptor
    // refers to it, which is what the tests rely on.
    fs::remove_all(path);
    link(secret_, path, kUser);
  }
  // Held by pointer so that a test can end the job at a chosen moment with reset().
  std::unique_ptr<LinkTree> tree() {
    return std::make_unique<LinkTree>(session_, std::vector<std::string>{exportDir_});
  }
  static std::string read(const std::string& path) { return TempDir::read(path); }

  // Declared first because the paths below are built from it, and members are initialized in
  // declaration order.
  TempDir base_{"redodorud-linktree"};
  std::string session_ = base_.path() + "/spool/0001";
  std::string track_ = session_ + "/track001";
  std::string exportDir_ = base_.path() + "/export";
  std::string local_ = base_.path() + "/eve";
  std::string secret_;
};

TEST_F(LinkTreeTest, TheTreeHoldsWhatWasCheckedWhateverThePathsBecome) {
  file(track_ + "/uploaded.txt", "uploaded", 0);
  file(track_ + "/sub/deeper.txt", "deeper", 0);
  std::string own = file(local_ + "/own.txt", "root's own local file", 0);
  std::string foreign = file(local_ + "/foreign.txt", "eve's local file");
  std::string note = file(exportDir_ + "/eve/note.txt", "eve's note");
  std::string song = file(exportDir_ + "/eve/album/song.txt", "eve's song");
  link(own, track_ + "/own.txt");
  link(foreign, track_ + "/sub/foreign.txt");
  link(note, track_ + "/note.txt");
  link(exportDir_ + "/eve/album", track_ + "/album");

  auto pinned = tree();
  std::string root = pinned->pinDirectory(track_);
  EXPECT_EQ(root, session_ + "/" + LinkTree::kDirectoryName + "/track001");
  // Root's files (the server's own user here) are hard-linked, eve's held
  // open.
  EXPECT_EQ(pinned->counts().linked, 3);
  // The three are sub/foreign.txt, note.txt and album/song.txt. The last is reached through a
  // linked directory, so a single session link can take more than one descriptor.
  EXPECT_EQ(pinned->counts().held, 3);
  EXPECT_EQ(pinned->counts().copied, 0);
  EXPECT_EQ(pinned->descriptors().size(), 3u);
  // From here each original path leads to the secret. The test runs as root, so following a path
  // again would succeed and yield "SECRET" rather than an error.
  for (const std::string& path : {own, foreign, note, song}) swap(path);

  const std::pair<const char*, const char*> expected[] = {
      {"/uploaded.txt", "uploaded"},         {"/sub/deeper.txt", "deeper"},
      {"/own.txt", "root's own local file"}, {"/sub/foreign.txt", "eve's local file"},
      {"/note.txt", "eve's note"},           {"/album/song.txt", "eve's song"},
  };
  for (const auto& [name, bytes] : expected) EXPECT_EQ(read(root + name), bytes) << name;
  struct stat st;
  ASSERT_EQ(0, stat(root.c_str(), &st));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(0, stat((root + "/album").c_str(), &st));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A tool reads the held files through the descriptors it keeps; without
  // them the tree's links lead nowhere.
  for (bool keep : {true, false}) {
    Process cat(String("/bin/cat"));
    cat.addArgText(String(root + "/sub/foreign.txt"));
    if (keep) cat.keepDescriptors(pinned->descriptors());
    cat.start();
    std::string out;
    while (const String* line = cat.readLine()) out += line->str();
    // /proc/self is cat's own process there, so the run without the descriptors has to fail, and
    // the comparison with `keep` covers both outcomes.
    EXPECT_EQ(cat.getResult() == 0, keep);
    if (keep) {
      EXPECT_EQ(out, "eve's local file");
    }
  }

  pinned.reset();
  EXPECT_FALSE(fs::exists(session_ + "/" + LinkTree::kDirectoryName)) << "removed at the end";
  EXPECT_TRUE(fs::exists(track_ + "/uploaded.txt"));
}

TEST_F(LinkTreeTest, PastTheDescriptorBudgetFilesAreCopied) {
  LinkTree::setDescriptorBudgetForTests(1);
  for (int i = 0; i < 3; ++i) {
    std::string path = file(local_ + "/f" + std::to_string(i), "file " + std::to_string(i));
    // A fixed time in the past, so that a copy left with its creation time would be noticed below.
    struct timespec times[2] = {{1300000000, 0}, {1300000000, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
    link(path, track_ + "/f" + std::to_string(i));
  }
  auto first = tree();
  std::string root = first->pinDirectory(track_);
  // Which of the three files gets the descriptor depends on the order in which the directory is
  // read, so only the counts are checked.
  EXPECT_EQ(first->counts().held, 1);
  EXPECT_EQ(first->counts().copied, 2);
  for (int i = 0; i < 3; ++i) swap(local_ + "/f" + std::to_string(i));
  for (int i = 0; i < 3; ++i) {
    std::string path = root + "/f" + std::to_string(i);
    EXPECT_EQ(read(path), "file " + std::to_string(i));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(st.st_mtime, 1300000000) << i;
  }

  // The budget is shared: another job copies everything while the first
  // holds its descriptor, and gets it once the first job is over.
  TempDir other("redodorud-linktree-other");
  // A separate session directory is needed: a tree made in session_ would remove the one `first`
  // still uses.
  fs::create_directories(other.path() + "/track001");
  std::string again = file(local_ + "/again", "again");
  link(again, other.path() + "/track001/again");
  {
    LinkTree second(other.path(), {exportDir_});
    second.pinDirectory(other.path() + "/track001");
    EXPECT_EQ(second.counts().held, 0);
    EXPECT_EQ(second.counts().copied, 1);
  }
  first.reset();
  LinkTree third(other.path(), {exportDir_});
  third.pinDirectory(other.path() + "/track001");
  EXPECT_EQ(third.counts().held, 1);
}

TEST_F(LinkTreeTest, WhatNoLongerPassesItsRuleIsLeftOut) {
  std::string readable = file(local_ + "/readable.txt", "readable");
  std::string hidden = file(local_ + "/hidden.txt", "hidden");
  chmod(hidden.c_str(), 0600);
  link(readable, track_ + "/readable.txt");
  link(hidden, track_ + "/hidden.txt");
  // A local link whose directory is now a link of the user's.
  fs::create_directories(local_ + "/moved");
  std::string moved = file(local_ + "/moved/file.txt", "moved");
  link(moved, track_ + "/moved.txt");
  // After these three steps the path kept in the session link, moved/file.txt, still resolves, but
  // to the secret. The file is therefore left out because a component is now a link, not because
  // nothing is there.
  fs::rename(local_ + "/moved", local_ + "/moved-away");
  link(base_.path() + "/closed", local_ + "/moved", kUser);
  fs::rename(secret_, base_.path() + "/closed/file.txt");
  // In a linked export directory: another user's link, and a FIFO.
  link(secret_, exportDir_ + "/eve/album/evil", kOther);
  mkfifo((exportDir_ + "/eve/album/fifo").c_str(), 0644);
  file(exportDir_ + "/eve/album/song.txt", "song");
  link(exportDir_ + "/eve/album", track_ + "/album");
  link(exportDir_ + "/missing", track_ + "/missing");

  auto pinned = tree();
  std::string root = pinned->pinDirectory(track_);
  // The five are hidden.txt (mode 0600), moved.txt, album/evil, album/fifo and missing. Neither
  // sub nor album counts, as both are mirrored.
  EXPECT_EQ(pinned->counts().leftOut, 5);
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    names.insert(entry.path().string().substr(root.size()));
  EXPECT_EQ(names, (std::set<std::string>{"/readable.txt", "/sub", "/album", "/album/song.txt"}));
}

TEST_F(LinkTreeTest, TracksAreHeldOrRefusedWithLinkTracksMessage) {
  std::string stored = file(session_ + "/track001.wav", "stored", 0);
  std::string image = file(exportDir_ + "/eve/track.iso", "image track");
  link(image, session_ + "/track002.iso");
  // The target is created on the next line; symlink does not need it to exist yet.
  link(exportDir_ + "/eve/evil.iso", session_ + "/track003.iso");
  link(secret_, exportDir_ + "/eve/evil.iso", kUser);

  auto pinned = tree();
  EXPECT_EQ(pinned->pinTrack(stored), stored);
  std::string held = pinned->pinTrack(session_ + "/track002.iso");
  EXPECT_EQ(held, session_ + "/" + LinkTree::kDirectoryName + "/track002.iso");
  swap(image);
  EXPECT_EQ(read(held), "image track");
  // The message names the linked file relative to the export directory, not the session's
  // track003.iso.
  EXPECT_EQ(thrownMessage([&] { pinned->pinTrack(session_ + "/track003.iso"); }),
            "Track eve/evil.iso does not exist on the server");
}

TEST_F(LinkTreeTest, AStaleTreeIsReplaced) {
  file(track_ + "/now.txt", "now", 0);
  std::string stale = session_ + "/" + LinkTree::kDirectoryName;
  // Uses the name of the track pinned below, so a tree that was merely reused would still show
  // "old" next to now.txt.
  fs::create_directories(stale + "/track001/old");
  file(stale + "/track001/old/left.txt", "left by a server that stopped", 0);
  auto pinned = tree();
  std::string root = pinned->pinDirectory(track_);
  EXPECT_TRUE(fs::exists(root + "/now.txt"));
  EXPECT_FALSE(fs::exists(root + "/old"));
}

}  // namespace
