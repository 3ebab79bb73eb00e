// Uploads from the server machine itself: a client on 127.0.0.1 that names
// the local path of its file gets it linked once the first MiB agrees (or
// at the end of a shorter upload), and every mismatch or doubt keeps the
// upload an ordinary one with nothing lost. lumbrin uses it: a local file
// of 200 MB costs about one MiB on the wire, measured by a relay that
// counts the bytes the server receives.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/TempDir.h"
#include "tests/DaemonHarness.h"
#include "tests/IsoImage.h"

namespace {

namespace fs = std::filesystem;

// Starts a daemon for each test and drives it either command by command over the protocol or
// through the lumbrin program. The protocol tests keep one order: newSession, putFileStart with or
// without a local path, putFileContinue blocks, putFileEnd, and then a look into the session's
// track directory, where a symbolic link or an ordinary file must stand. Upload and local file
// come from the same generated bytes, so a test controls exactly where the two differ. The lumbrin
// tests run the program as a child process with a time limit and judge its output, the daemon's
// log and the finished disc image.
constexpr long kMiB = 1048576;

// Deterministic bytes that differ from block to block.
std::string pattern(long size, unsigned seed) {
  // A 32-bit xorshift generator whose low byte becomes the output. The same size and seed give the
  // same bytes again, so a test may call it twice, once for the local file and once for the
  // upload. The state must not start at 0, as xorshift would then yield nothing but zeros; the + 1
  // keeps seed 0 from doing that.
  std::string bytes(static_cast<size_t>(size), '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (long i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes[static_cast<size_t>(i)] = static_cast<char>(x);
  }
  return bytes;
}

// Files every local user may read: a directory of mode 0755 below /tmp.
class LocalFiles {
 public:
  // The server links a file only if every local user can reach it, so the root directory must be
  // open before a test names a path below it.
  LocalFiles() { chmod(root_.c_str(), 0755); }
  std::string add(const std::string& relative, const std::string& bytes, mode_t mode = 0644) {
    std::string path = root_ + "/" + relative;
    fs::create_directories(fs::path(path).parent_path());
    DaemonHarness::writeFile(path, bytes);
    // Set after writing, so the mode is exactly the one asked for, whatever the umask. Directories
    // made on the way keep their default mode; a test that wants a closed one changes it itself.
    chmod(path.c_str(), mode);
    return path;
  }
  const std::string& root() const { return root_; }

 private:
  // Must be declared before root_, which is initialised from its path.
  TempDir temp_{"redodorud-local"};
  std::string root_ = temp_.path();
};

// A protocol connection from `source` (another loopback address tells a
// peer apart that is not 127.0.0.1).
int connectFrom(const char* source, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in own{};
  own.sin_family = AF_INET;
  inet_pton(AF_INET, source, &own.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) {
    close(fd);
    return -1;
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Gives each test its own daemon and directory of local files. The daemon starts with default
// settings in SetUp; a test that needs other settings builds its own harness, as the allowance
// test does.
class LocalLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { daemon_.start(); }
  // Takes the greeting before the first command, so that later replies stay matched to their
  // commands. The checks are EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  std::unique_ptr<ProtocolClient> session() {
    auto client = std::make_unique<ProtocolClient>(daemon_.port());
    EXPECT_EQ(client->greeting().final, "OK connected");
    EXPECT_EQ(client->command("newSession").final, "OK ");
    return client;
  }
  // The data track of the only session in the spool.
  std::string track() {
    // A session directory is recognised by its REDodorud.info file. The first match wins, so this
    // suits tests with a single session; with none the result is empty and the path checks built
    // on it fail.
    for (const auto& entry : fs::directory_iterator(daemon_.path("spool")))
      if (fs::exists(entry.path() / "REDodorud.info")) return (entry.path() / "track001").string();
    return "";
  }
  // Sends `bytes` in blocks of `block`; returns the replies' texts.
  static std::vector<std::string> send(ProtocolClient& client, const std::string& bytes,
                                       long block) {
    std::vector<std::string> replies;
    // One reply is read before the next block goes out, so replies[i] belongs to block i. The last
    // block may be shorter: 3 MiB in blocks of 700 KiB gives four full ones and one of 272 KiB,
    // five replies in all. Empty input sends nothing and returns no replies.
    for (size_t at = 0; at < bytes.size(); at += static_cast<size_t>(block)) {
      std::string piece = bytes.substr(at, static_cast<size_t>(block));
      client.sendRaw("putFileContinue " + std::to_string(piece.size()) + "\n" + piece);
      replies.push_back(client.readReply().final);
    }
    return replies;
  }
  // The path is an ordinary file of the session holding exactly `bytes`.
  static void expectStored(const std::string& path, const std::string& bytes) {
    // lstat does not follow links. With stat a linked file would pass as an ordinary one, since
    // its content is equal too.
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st)) << path;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << path << " is no ordinary file";
    // Compared inside EXPECT_TRUE, so a failure prints the path and not megabytes of binary data.
    EXPECT_TRUE(DaemonHarness::readFile(path) == bytes) << path << " differs";
  }
  static void expectLinkTo(const std::string& path, const std::string& target) {
    // The error_code forms do not throw: a missing path becomes a failed expectation and the test
    // continues.
    std::error_code error;
    EXPECT_TRUE(fs::is_symlink(path, error)) << path;
    EXPECT_EQ(fs::read_symlink(path, error).string(), target);
  }

  DaemonHarness daemon_;
  LocalFiles local_;
};

}  // namespace

TEST_F(LocalLinkTest, AnUploadEqualToALocalFileIsLinkedAfterTheFirstMegabyte) {
  std::string bytes = pattern(5 * kMiB, 1);
  std::string path = local_.add("five.bin", bytes);
  auto client = session();
  EXPECT_EQ(client->command("putFileStart dir/five.bin " + path).final, "OK file created");
  std::vector<std::string> replies = send(*client, bytes, kMiB);
  // The first block is exactly 1 MiB and completes the comparison by itself, so even its reply
  // says linked. The later blocks match the file as well and get the same reply.
  EXPECT_EQ(replies, std::vector<std::string>(5, "OK file linked"));
  EXPECT_EQ(client->command("putFileEnd 644 1100000000").final, "OK file closed");
  expectLinkTo(track() + "/dir/five.bin", path);

  // Blocks that cross the first MiB: linked with the block that completes it.
  std::string other = pattern(3 * kMiB, 2);
  std::string otherPath = local_.add("three.bin", other);
  // The local path is sent with a trailing slash, yet the link must point to the path without it.
  EXPECT_EQ(client->command("putFileStart three.bin " + otherPath + "/").final, "OK file created");
  // The first block ends at 700 KiB, short of the 1024 KiB needed, so it is merely continued. The
  // second reaches 1400 KiB and brings the link.
  replies = send(*client, other, 700 * 1024);
  EXPECT_EQ(replies[0], "OK file continued");
  for (size_t i = 1; i < replies.size(); ++i) EXPECT_EQ(replies[i], "OK file linked") << i;
  EXPECT_EQ(client->command("putFileEnd 644 1100000000").final, "OK file closed");
  expectLinkTo(track() + "/three.bin", otherPath);
  // The session goes on as usual afterwards.
  EXPECT_EQ(client->command("putFileStart after.txt").final, "OK file created");
  EXPECT_EQ(send(*client, "plain", 5)[0], "OK file continued");
  EXPECT_EQ(client->command("putFileEnd 644 1100000000").final, "OK file closed");
  expectStored(track() + "/after.txt", "plain");
}

TEST_F(LocalLinkTest, AMismatchKeepsEveryByte) {
  std::string file = pattern(3 * kMiB, 3);
  std::string path = local_.add("local.bin", file);
  std::string upload = file;
  // Byte 512000 lies between 409600 and 819199, the range of the second block. The first block has
  // already matched when the difference shows up, so this checks that bytes accepted during the
  // comparison still reach the stored file.
  upload[500 * 1024] ^= 1;  // in the second block of 400 KiB
  auto client = session();
  EXPECT_EQ(client->command("putFileStart changed.bin " + path).final, "OK file created");
  std::vector<std::string> replies = send(*client, upload, 400 * 1024);
  // The expected list takes its length from the replies, so this checks only that each one says
  // continued. That all the data arrived is checked by expectStored.
  EXPECT_EQ(replies, std::vector<std::string>(replies.size(), "OK file continued"));
  EXPECT_EQ(client->command("putFileEnd 600 1100000000").final, "OK file closed");
  expectStored(track() + "/changed.bin", upload);
  struct stat st;
  stat((track() + "/changed.bin").c_str(), &st);
  // The mode comes from putFileEnd. The local file has 0644, so 0600 here shows that the upload's
  // own mode was applied.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A local file shorter than the upload.
  std::string shortPath = local_.add("short.bin", file.substr(0, 1000));
  EXPECT_EQ(client->command("putFileStart longer.bin " + shortPath).final, "OK file created");
  // The local file ends after 1000 bytes, all equal to the start of the upload. Running out of
  // local data must count as a mismatch, not as agreement.
  replies = send(*client, file.substr(0, 2 * kMiB), kMiB);
  EXPECT_EQ(replies, std::vector<std::string>(2, "OK file continued"));
  EXPECT_EQ(client->command("putFileEnd 644 1100000000").final, "OK file closed");
  expectStored(track() + "/longer.bin", file.substr(0, 2 * kMiB));
}

TEST_F(LocalLinkTest, AShortUploadIsLinkedAtItsEndOnlyWhenItIsTheWholeFile) {
  std::string ten = local_.add("ten.txt", "0123456789");
  std::string longer = local_.add("longer.txt", "0123456789 and more");
  auto client = session();
  EXPECT_EQ(client->command("putFileStart ten.txt " + ten).final, "OK file created");
  EXPECT_EQ(send(*client, "0123456789", 10)[0], "OK file continued");
  EXPECT_EQ(client->command("putFileEnd 644 1100000000").final, "OK file closed");
  expectLinkTo(track() + "/ten.txt", ten);

  // All 10 uploaded bytes agree with the local file, but that file has 19. Linking it would put 9
  // extra bytes on the disc, so at putFileEnd the lengths must agree as well.
  EXPECT_EQ(client->command("putFileStart start.txt " + longer).final, "OK file created");
  EXPECT_EQ(send(*client, "0123456789", 10)[0], "OK file continued");
  EXPECT_EQ(client->command("putFileEnd 644 1100000000").final, "OK file closed");
  expectStored(track() + "/start.txt", "0123456789");

  // An upload again under a name that held an uploaded file replaces it.
  EXPECT_EQ(client->command("putFileStart again.txt").final, "OK file created");
  // Leaves an ordinary five-byte file under the name, so the next upload has to put a link where a
  // file already stands.
  send(*client, "stale", 5);
  EXPECT_EQ(client->command("putFileEnd 644 1100000000").final, "OK file closed");
  EXPECT_EQ(client->command("putFileStart again.txt " + ten).final, "OK file created");
  send(*client, "0123456789", 10);
  EXPECT_EQ(client->command("putFileEnd 644 1100000000").final, "OK file closed");
  expectLinkTo(track() + "/again.txt", ten);
}

TEST_F(LocalLinkTest, FilesNotEveryLocalUserMayReadAreNeverLinked) {
  // The readable candidates hold exactly the uploaded bytes, so where a link is refused the
  // content cannot be the reason; only the access rules can.
  std::string bytes = pattern(2 * kMiB, 4);
  struct Case {
    const char* what;
    std::string path;
  };
  std::string hidden = local_.add("private/inside.bin", bytes);
  // The file itself keeps mode 0644. It is the closed directory above it that shuts other users
  // out, so a check of the file's own mode would not be enough.
  chmod((local_.root() + "/private").c_str(), 0700);
  std::string viaLink = local_.root() + "/link-to-inside.bin";
  // The link stands in the open root directory but resolves into the closed one, so the
  // directories of the real target count, not those of the name given.
  symlink(hidden.c_str(), viaLink.c_str());
  // Opening a FIFO for reading without a writer normally blocks. A server that did so would hang
  // here instead of answering the putFileStart.
  mkfifo((local_.root() + "/fifo").c_str(), 0644);
  const Case cases[] = {
      {"root only", local_.add("root-only.bin", bytes, 0600)},
      {"below a closed directory", hidden},
      {"through a link into it", viaLink},
      {"a FIFO", local_.root() + "/fifo"},
      {"a directory", local_.root()},
      {"a relative path", "five.bin"},
      {"missing", local_.root() + "/missing.bin"},
  };
  auto client = session();
  int n = 0;
  // All cases share one session, so each also shows that the doubtful path before it left the
  // session usable. Every name is still answered with file created: a path that cannot be linked
  // is no error to the client.
  for (const Case& c : cases) {
    std::string name = "case" + std::to_string(++n) + ".bin";
    EXPECT_EQ(client->command("putFileStart " + name + " " + c.path).final, "OK file created")
        << c.what;
    std::vector<std::string> replies = send(*client, bytes, kMiB);
    EXPECT_EQ(replies, std::vector<std::string>(2, "OK file continued")) << c.what;
    EXPECT_EQ(client->command("putFileEnd 644 1100000000").final, "OK file closed") << c.what;
    // expectStored reports only the stored path, such as case3.bin; the trace adds which case that
    // was.
    SCOPED_TRACE(c.what);
    expectStored(track() + "/" + name, bytes);
  }
}

TEST_F(LocalLinkTest, OnlyAPeerOn127001IsLinked) {
  std::string bytes = pattern(kMiB + 10, 5);
  std::string path = local_.add("any.bin", bytes);
  int fd = connectFrom("127.0.0.2", daemon_.port());
  ASSERT_GE(fd, 0);
  // Speak through a raw descriptor: the harness client always comes from
  // 127.0.0.1.
  auto talk = [&](const std::string& text) {
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string reply;
    char c;
    // Read byte by byte so that nothing beyond the reply is taken from the socket and lost to the
    // next call.
    while (::read(fd, &c, 1) == 1) {
      reply.push_back(c);
      if (c == '\n' && (reply.rfind("OK", 0) == 0 || reply.rfind("ERR", 0) == 0)) break;
      if (c == '\n') reply.clear();
    }
    return reply;
  };
  EXPECT_EQ(talk("QVNP / HTTP/1.0\r\n"), "OK connected\n");
  EXPECT_EQ(talk("newSession\n"), "OK \n");
  EXPECT_EQ(talk("putFileStart far.bin " + path + "\n"), "OK file created\n");
  EXPECT_EQ(talk("putFileContinue " + std::to_string(kMiB) + "\n" + bytes.substr(0, kMiB)),
            "OK file continued\n");
  EXPECT_EQ(talk("putFileContinue 10\n" + bytes.substr(kMiB)), "OK file continued\n");
  EXPECT_EQ(talk("putFileEnd 644 1100000000\n"), "OK file closed\n");
  expectStored(track() + "/far.bin", bytes);
  close(fd);
}

TEST_F(LocalLinkTest, AClientThatGoesAwayWhileComparingEndsCleanly) {
  std::string bytes = pattern(kMiB, 6);
  std::string path = local_.add("gone.bin", bytes);
  {
    auto client = session();
    EXPECT_EQ(client->command("putFileStart gone.bin " + path).final, "OK file created");
    // Announces 1048576 bytes but sends 1000. The client is destroyed at the end of this scope, so
    // the server loses it in the middle of a block, with the comparison begun and undecided.
    client->sendRaw("putFileContinue " + std::to_string(kMiB) + "\n" + bytes.substr(0, 1000));
  }
  // The daemon goes on serving.
  auto client = session();
  EXPECT_EQ(client->command("noop").final, "OK ");
}

// A linked file takes no spool room but goes onto the disc: it counts
// against the session's allowance (maxMBytesPerSession) with its whole size,
// as its upload would. The refused block is skipped and the session goes on.
TEST(LocalLinkAllowance, ALinkedFileCountsWithItsWholeSize) {
  DaemonHarness daemon;
  // Each file of 2 MiB fits by itself, while two of them, or the one of 5 MiB, do not.
  daemon.set("maxMBytesPerSession", "3");
  daemon.start();
  LocalFiles local;
  std::string two = pattern(2 * kMiB, 7), other = pattern(2 * kMiB, 8);
  std::string twoPath = local.add("two.bin", two), otherPath = local.add("other.bin", other);
  std::string big = local.add("big.bin", pattern(5 * kMiB, 9));
  ProtocolClient client(daemon.port());
  ASSERT_EQ(client.greeting().final, "OK connected");
  ASSERT_EQ(client.command("newSession").final, "OK ");
  auto block = [&](const std::string& bytes) {
    client.sendRaw("putFileContinue " + std::to_string(bytes.size()) + "\n" + bytes);
    return client.readReply().final;
  };

  // Only its first MiB is sent, but the file's 5 MiB are more than allowed.
  EXPECT_EQ(client.command("putFileStart big.bin " + big).final, "OK file created");
  // The 2 MiB in this block would fit into the allowance. The refusal comes from the 5 MiB the
  // linked file would bring to the disc.
  EXPECT_EQ(block(pattern(5 * kMiB, 9).substr(0, 2 * kMiB)), "ERR session to big");
  EXPECT_EQ(client.command("noop").final, "OK ") << "the block was skipped";

  // A new putFileStart is accepted straight after a refused block, without a putFileEnd for the
  // refused file. The 2 MiB accepted here also show that the refused file was not charged.
  EXPECT_EQ(client.command("putFileStart two.bin " + twoPath).final, "OK file created");
  EXPECT_EQ(block(two.substr(0, kMiB)), "OK file linked");
  EXPECT_EQ(block(two.substr(kMiB)), "OK file linked");
  EXPECT_EQ(client.command("putFileEnd 644 1100000000").final, "OK file closed");
  // 2 MiB linked: another 2 MiB exceed the 3 MB, linked or uploaded.
  EXPECT_EQ(client.command("putFileStart other.bin " + otherPath).final, "OK file created");
  // Refused whichever way it is counted: linking adds 2 MiB to the 2 already used, and a plain
  // upload comes to 2097152 + 1049576 = 3146728 bytes, 1000 more than 3 MiB.
  EXPECT_EQ(block(other.substr(0, kMiB) + other.substr(kMiB, 1000)), "ERR session to big");
  EXPECT_EQ(client.command("putFileStart plain.bin").final, "OK file created");
  // The same limit for an upload that names no local file: 2 MiB and 1.5 MiB make 3.5 MiB.
  EXPECT_EQ(block(std::string(1536 * 1024, 'p')), "ERR session to big");
  // What is left still takes a small file.
  EXPECT_EQ(client.command("putFileStart small.txt").final, "OK file created");
  EXPECT_EQ(block("small"), "OK file continued");
  EXPECT_EQ(client.command("putFileEnd 644 1100000000").final, "OK file closed");
}

// ---------------------------------------------------------------- lumbrin

namespace {

// Relays loopback connections to the daemon and counts the bytes that the
// clients send to it.
class CountingRelay {
 public:
  // Binds to port 0 and asks getsockname which port the kernel chose. The thread starts last,
  // after listen, so a client may connect as soon as the constructor returns, and serve finds all
  // members ready.
  explicit CountingRelay(int target) : target_(target) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listen(listener_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag ends the loops, join waits until serve and its relay threads are
  // done with the sockets and members, and only then is the listener closed. The loops look at the
  // flag at least every 100 ms while idle.
  ~CountingRelay() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }
  // Atomic, because relay threads may still be adding while the test reads the sum.
  long long toServer() const { return toServer_.load(); }

 private:
  void serve() {
    std::vector<std::thread> pairs;
    while (!stop_) {
      pollfd p = {listener_, POLLIN, 0};
      // The timeout serves to look at stop_ again; a poll without one would keep the destructor
      // waiting for another client.
      if (poll(&p, 1, 100) <= 0) continue;
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int server = DaemonHarness::connectLoopback(target_);
      // The descriptors are captured by value, as the loop's variables are gone before the thread
      // ends. From here relay owns both and closes them.
      pairs.emplace_back([this, client, server] { relay(client, server); });
    }
    for (std::thread& t : pairs) t.join();
  }
  void relay(int client, int server) {
    char buffer[65536];
    // If the daemon could not be reached, the loop is skipped and the client is just closed, so
    // lumbrin sees the connection end instead of waiting.
    bool open = server >= 0;
    while (open && !stop_) {
      // Index 0 is the client and 1 the server, so 1 - side is the opposite end.
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(p, 2, 100) <= 0) continue;
      for (int side = 0; side < 2 && open; ++side) {
        if (p[side].revents == 0) continue;
        ssize_t n = read(p[side].fd, buffer, sizeof buffer);
        // End of file or an error on either side ends the whole connection; one direction is not
        // kept open alone.
        if (n <= 0) {
          open = false;
          break;
        }
        if (side == 0) toServer_ += n;
        // send may take only part of the buffer, so it repeats until all n bytes are passed on.
        // The break inside leaves just this loop; open = false then ends the two around it.
        for (ssize_t sent = 0; sent < n;) {
          ssize_t m = ::send(p[1 - side].fd, buffer + sent, n - sent, MSG_NOSIGNAL);
          if (m <= 0) {
            open = false;
            break;
          }
          sent += m;
        }
      }
    }
    close(client);
    if (server >= 0) close(server);
  }

  int target_, listener_, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<long long> toServer_{0};
  std::thread thread_;
};

// lumbrin ARGS..., its standard output and error in files; -1 when it had
// to be killed after `seconds`.
int runLumbrin(const std::vector<std::string>& args, const std::string& out, int seconds) {
  std::string program = DaemonHarness::binary("lumbrin");
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int none = open("/dev/null", O_RDONLY);
    dup2(none, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    // Settings in the environment of whoever runs the tests must not change the server or login
    // used.
    for (const char* name : {"LUMBRIN_SERVER", "LUMBRIN_USER", "LUMBRIN_PASSWORD"}) unsetenv(name);
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of words, so the list must be complete first: a later
    // insert could move the strings and leave the pointers dangling.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails. _exit leaves the parent's buffered output and exit handlers
    // alone, which exit would run a second time in the child.
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  // Polls every 20 ms because waitpid has no timeout of its own. After the kill a blocking waitpid
  // collects the child, so no zombie remains.
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(LocalLinkLumbrin, ABurnOfALocal200MBFileSendsAboutOneMegabyte) {
  DaemonHarness daemon;
  daemon.set("ejectOnReservation", "off");
  daemon.start();
  LocalFiles local;
  const long size = 200L * 1000 * 1000;
  std::string bytes = pattern(size, 7);
  std::string path = local.add("project/big.bin", bytes);
  local.add("project/small.txt", "a small file\n");
  // Built after the daemon has started, since it needs the port, and destroyed before it, which
  // ends the relayed connections first.
  CountingRelay relay(daemon.port());
  std::string out = daemon.path("lumbrin.out");
  int status = runLumbrin({"--server", "127.0.0.1:" + std::to_string(relay.port()), "burn",
                           "--volume-id", "Linked", local.root() + "/project"},
                          out, 240);
  std::string said = DaemonHarness::readFile(out);
  ASSERT_EQ(0, status) << said << daemon.log();
  long long received = relay.toServer();
  std::printf("bytes the server received for the 200 MB local file: %lld\n", received);
  // The first MiB of big.bin is compared; the small file is linked at its
  // end; the rest is command lines.
  EXPECT_GE(received, kMiB);
  // The margin of 64 KiB is for command lines and the small file. The sum must lie from 1048576 up
  // to but not including 1114112 bytes, far below the 200000000 of an ordinary upload.
  EXPECT_LT(received, kMiB + 64 * 1024) << received;
  EXPECT_NE(daemon.log().find("linked " + path + " as big.bin"), std::string::npos);

  std::string disc = daemon.path("drives/0/disc.img");
  std::string files = iso::files(disc);
  EXPECT_NE(files.find("/big.bin"), std::string::npos) << files;
  EXPECT_EQ(iso::file(disc, "/small.txt"), "a small file\n");
  // Reads the file back out of the finished image: the disc must hold the content of the linked
  // file, not a link.
  std::string onDisc = iso::file(disc, "/big.bin");
  EXPECT_EQ(onDisc.size(), bytes.size());
  EXPECT_TRUE(onDisc == bytes) << "big.bin differs on the disc";
}

TEST(LocalLinkLumbrin, InfoTellsWhetherLocalFilesAreLinked) {
  DaemonHarness daemon;
  daemon.start();
  std::string out = daemon.path("info.out");
  // Connects straight to the daemon, as no bytes are counted here.
  ASSERT_EQ(
      0, runLumbrin({"--server", "127.0.0.1:" + std::to_string(daemon.port()), "info"}, out, 60));
  EXPECT_NE(DaemonHarness::readFile(out).find("same machine:     yes (local files are linked)"),
            std::string::npos)
      << DaemonHarness::readFile(out);
}
