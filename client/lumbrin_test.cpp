// lumbrin as a user runs it, against the scripted fake server: the exact
// lines and bytes it sends, what it prints, and its exit status.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/ArgumentEncoder.h"
#include "client/FakeServer.h"
#include "core/TempDir.h"
#include "core/TestDiscImage.h"

namespace {
// Builds the local tree a test burns. `temp` must stay declared before `root`, because members are
// initialised in declaration order and `root` is read from it.
struct Project {
  TempDir temp{"lumbrin-bb"};
  std::string root = temp.path();
  // Mode and modification time are fixed for each file because the client sends both, and the
  // tests compare those lines exactly. Parent directories are created as needed, and the result is
  // the full local path.
  std::string file(const std::string& rel, const std::string& bytes, int mode = 0644,
                   time_t mtime = 1100000000) {
    std::string path = root + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement. A write
    // after `utime` would replace the chosen modification time.
    std::ofstream(path, std::ios::binary) << bytes;
    chmod(path.c_str(), mode);
    utimbuf t = {mtime, mtime};
    utime(path.c_str(), &t);
    return path;
  }
};

std::map<std::string, std::string> serverEnv(const FakeServer& s) {
  return {{"LUMBRIN_SERVER", "127.0.0.1:" + std::to_string(s.port())}};
}

// Keeps order and duplicates, so comparing the result with a whole vector also proves how often a
// command was sent and that no other line has the prefix.
std::vector<std::string> withPrefix(const std::vector<std::string>& lines,
                                    const std::string& prefix) {
  std::vector<std::string> out;
  // `rfind` with position 0 can match only at the start of the line, so a prefix further inside an
  // argument does not count.
  for (const std::string& l : lines)
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

// Plays the server's side of one successful job, from the queue to the closing OK. The two "Track
// 01" lines carry the same progress, once as raw tool output and once as a HINT; the burn test
// expects only the second to reach the user.
void burnJob(Peer& p) {
  p.send("HINT rank 1");
  p.send("INFO Please insert a blank CD-R into writer 1!");
  p.send("HINT writer reserved");
  p.send("HINT CD detected");
  p.send("HINT making image");
  p.send("HINT percentDone 55.500000");
  p.send("HINT image ready");
  p.send("HINT cdrecord started");
  p.send("CDRECORD Track 01:    5 of   10 MB written (fifo 100%)");
  p.send("HINT Track 01: 5 of 10");
  p.send("HINT fixating");
  p.send("OK cdrecord success");
}
}  // namespace

TEST(Lumbrin, InfoSwitchesWithQVNPAndShowsTheGreeting) {
  FakeServer server;
  LumbrinRun run({"info"}, serverEnv(server));
  auto begin = std::chrono::steady_clock::now();
  auto peer = server.accept();
  ASSERT_TRUE(peer);
  std::string request = peer->readLine();
  // The carriage return is part of the expected text: the request line ends as in HTTP, and
  // `readLine` leaves that character in place.
  EXPECT_EQ("QVNP / HTTP/1.0\r", request);  // at once, not after ten silent seconds
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
  // Capabilities arrive as HINT lines and the OK ends the greeting. "anonymousUse" is left out on
  // purpose, which gives the "anonymous use: no" expected below. The percent sign in the welcome
  // text must come out unchanged.
  for (const char* l : {"INFO REDodorud Pro 2.6.0", "HINT audioCDSupport", "HINT defaultSpeed 4",
                        "HINT maxCopies 3", "HINT maxSpeed 48", "HINT mp3", "HINT verify",
                        "HINT DVD+R DVD+RW", "INFO Welcome, 100% sure", "OK connected"})
    peer->send(l);
  // `info` needs nothing beyond the greeting, so the very next line is already the farewell.
  EXPECT_EQ("quit", peer->readLine());
  peer->send("OK ");
  ASSERT_EQ(0, run.wait()) << run.err();
  std::string out = run.out();
  for (const char* s :
       {"REDodorud Pro 2.6.0 at 127.0.0.1:", "greeting:         Welcome, 100% sure",
        "audio CDs:        yes (WAV, MP3)", "DVD media:        DVD+R DVD+RW", "up to 3",
        "default 4x, maximum 48x", "same machine:     yes", "anonymous use:    no"})
    EXPECT_NE(std::string::npos, out.find(s)) << s << "\n" << out;
}

// Pins the exit statuses scripts can rely on: 1 when the server refuses or the job fails, 2 for
// wrong usage, 3 when the connection cannot be made or is lost. Where stderr is compared as a
// whole, one additional line would fail the test.
TEST(Lumbrin, FailuresGiveOneMessageAndTheirExitStatus) {
  {  // a refused admission
    FakeServer server;
    LumbrinRun run({"info"}, serverEnv(server));
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    peer->readLine();
    peer->send("INFO REDodorud Pro 2.6.0");
    // An ERR in place of the greeting's OK is the refusal; the text after "ERR " must reach the
    // user behind the client's own wording.
    peer->send("ERR 10 users (the maximum) are already connected");
    EXPECT_EQ(1, run.wait());
    EXPECT_EQ(
        "lumbrin: server refused the connection: 10 users (the maximum) are already connected\n",
        run.err());
  }
  {  // no server at all
    // The port is taken from a server that is gone again at the end of the inner block, so the
    // client tries an address that was just released.
    int port;
    {
      FakeServer gone;
      port = gone.port();
    }
    LumbrinRun run({"info", "--server", "127.0.0.1:" + std::to_string(port)}, {});
    EXPECT_EQ(3, run.wait());
    EXPECT_NE(std::string::npos,
              run.err().find("cannot connect to 127.0.0.1:" + std::to_string(port)));
  }
  {  // the job fails on the server
    FakeServer server;
    Project project;
    project.file("a.txt", "hello");
    LumbrinRun run({"burn", project.root}, serverEnv(server));
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    peer->handshake();
    // The callback returns true for a line it has answered itself and false to leave the line to
    // the fake server's standard replies. Here just the burn command is taken over, so the upload
    // before it runs normally.
    peer->serve([&](const std::string& line) {
      if (line != "burnSession") return false;
      peer->send("HINT writer reserved");
      peer->send("ERR reservation timeout");
      return true;
    });
    EXPECT_EQ(1, run.wait());
    EXPECT_EQ("lumbrin: reservation timeout\n", run.err());
  }
  {  // the server goes away in the middle of the upload
    FakeServer server;
    Project project;
    // 3 << 20 is 3145728 bytes, three blocks of 1 MiB, so the upload is large enough to need
    // putFileContinue, the command at which the connection is cut.
    project.file("big.bin", std::string(3 << 20, 'x'));
    LumbrinRun run({"burn", project.root}, serverEnv(server));
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    peer->handshake();
    peer->serve([&](const std::string& line) {
      if (line.rfind("putFileContinue", 0) != 0) return false;
      peer->hangUp();
      return true;
    });
    EXPECT_EQ(3, run.wait());
    // Only the start of the message is compared, while the status must equal that of a server that
    // was never reached.
    EXPECT_NE(std::string::npos, run.err().find("lumbrin: connection")) << run.err();
  }
  {  // usage
    // No server is given in the environment: the option is rejected while the arguments are read,
    // before a connection matters.
    LumbrinRun run({"blank", "--copies", "2"}, {});
    EXPECT_EQ(2, run.wait());
    EXPECT_EQ("lumbrin: lumbrin blank has no option --copies\n", run.err());
  }
}

TEST(Lumbrin, BurnUploadsTheTreeAndFollowsTheJob) {
  FakeServer server;
  Project project;
  // 2097159 bytes: two full blocks of 1048576 and a rest of 7, so both the block limit and a short
  // last block are covered.
  std::string big(2 * 1048576 + 7, '\0');
  // 251 does not divide the block size: 1048576 % 251 is 149, so the second block starts with 149
  // and the third with 47. Swapped or repeated blocks would therefore show in the comparison of
  // the contents.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  std::string bigPath = project.file("My Dir/big 100%.bin", big, 0600, 1200000000);
  std::string euroPath = project.file("My Dir/\xE2\x82\xAC.txt", "euro", 0755, 1300000000);
  std::filesystem::create_directory(project.root + "/empty");
  chmod((project.root + "/empty").c_str(), 0750);
  utimbuf t = {1400000000, 1400000000};
  utime((project.root + "/empty").c_str(), &t);
  // Has to come after both `file` calls, since creating an entry in a directory changes that
  // directory's modification time.
  utime((project.root + "/My Dir").c_str(), &t);

  LumbrinRun run(
      {"burn", "--copies", "2", "--volume-id", "My Disk \xE2\x82\xAC", "--verify", project.root},
      serverEnv(server));
  auto peer = server.accept();
  ASSERT_TRUE(peer);
  peer->handshake({"HINT anonymousUse", "HINT maxCopies 3", "HINT verify"});
  peer->serve([&](const std::string& line) {
    if (line != "burnSession") return false;
    burnJob(*peer);
    return true;
  });
  ASSERT_EQ(0, run.wait()) << run.err();

  const std::vector<std::string>& l = peer->lines;
  EXPECT_EQ("setProtocol 4", l[1]);
  // The values of "system" and "user" depend on the machine running the test, so just the command
  // and its position are checked.
  EXPECT_EQ(0u, l[2].rfind("system ", 0));
  EXPECT_EQ(0u, l[3].rfind("user ", 0));
  // The volume ID is encoded twice. "My Disk €" first becomes My%20Disk%20%u20AC, then each
  // percent sign becomes %25, which gives My%2520Disk%2520%25u20AC. The settings may appear in any
  // order.
  for (const char* s : {"newSession", "setCopies 2", "setVerify", "setJoliet", "setRockRidge",
                        "setCloseCD", "setVolumeID My%2520Disk%2520%25u20AC"})
    EXPECT_NE(l.end(), std::find(l.begin(), l.end(), s)) << s;

  // Names in the tree are encoded once, and the slash between their parts stays: a space is %20, a
  // percent sign %25 and the euro sign %u20AC.
  std::string dir = "My%20Dir";
  std::string bigName = dir + "/big%20100%25.bin";
  std::string euroName = dir + "/%u20AC.txt";
  std::vector<std::string> mkdirs = withPrefix(l, "mkdir ");
  // Two directories give four lines, the second pair in reverse order. Each line carries the mode
  // in octal without a leading zero and the modification time in seconds.
  EXPECT_EQ(
      (std::vector<std::string>{"mkdir " + dir + " 755 1400000000", "mkdir empty 750 1400000000",
                                "mkdir empty 750 1400000000", "mkdir " + dir + " 755 1400000000"}),
      mkdirs);
  // Upload order: the directory, its files, later directories, then the
  // directory times again, deepest first.
  auto at = [&](const std::string& s) { return std::find(l.begin(), l.end(), s) - l.begin(); };
  // `at` yields the number of lines when a string is absent. A missing left side thus fails the
  // comparison, but a missing right side would pass it, so the exact checks of the putFileStart
  // lines below are needed as well.
  EXPECT_LT(at(mkdirs[0]), at("putFileStart " + bigName + " " + ArgumentEncoder::encode(bigPath)));
  // The file below 1 MiB goes as one putFile, without a local path.
  EXPECT_EQ((std::vector<std::string>{"putFileStart " + bigName + " " +
                                      ArgumentEncoder::encode(bigPath)}),
            withPrefix(l, "putFileStart "));
  // The arguments after the name are size, mode and modification time; 4 is the length of "euro".
  EXPECT_EQ((std::vector<std::string>{"putFile " + euroName + " 4 755 1300000000"}),
            withPrefix(l, "putFile "));
  // A file sent in blocks gets its mode and time in the closing command, not in putFileStart.
  EXPECT_EQ((std::vector<std::string>{"putFileEnd 600 1200000000"}), withPrefix(l, "putFileEnd "));
  EXPECT_EQ(big, peer->files[bigName]);
  EXPECT_EQ("euro", peer->files[euroName]);
  EXPECT_EQ((std::vector<size_t>{1048576, 1048576, 7}), peer->blockSizes);
  EXPECT_LT(at("putFile " + euroName + " 4 755 1300000000"), at("burnSession"));
  EXPECT_EQ("quit", l.back());

  std::string out = run.out();
  // The output is captured, not shown on a terminal, so progress must appear as plain lines
  // without carriage returns or escape sequences.
  EXPECT_EQ(std::string::npos, out.find('\r'));
  EXPECT_EQ(std::string::npos, out.find('\x1b'));
  EXPECT_EQ(std::string::npos, out.find("CDRECORD"));  // only with --verbose
  // These lines follow from `burnJob`: rank 1 becomes "1 job ahead", 5 of 10 becomes 50%, and
  // percentDone 55.5 is also shown as 50%. "Copy 1/2" and "2 media" come from `--copies 2`.
  for (const char* s : {"Uploading 2 files", "Upload: 100%", "Waiting for a writer: 1 job ahead",
                        ">>> Please insert a blank CD-R into writer 1!",
                        "Copy 1/2: Writer reserved, waiting for a medium", "Copy 1/2: Image: 50%",
                        "Copy 1/2: Writing: 50%  5 of 10 MB", "Copy 1/2: Fixating",
                        "Done: 2 media written (cdrecord success)"})
    EXPECT_NE(std::string::npos, out.find(s)) << s << "\n" << out;
}

TEST(Lumbrin, LinkedFilesAreNotSentAgain) {
  FakeServer server;
  Project project;
  project.file("big.bin", std::string(3 << 20, 'y'));
  LumbrinRun run({"burn", "--verbose", project.root}, serverEnv(server));
  auto peer = server.accept();
  ASSERT_TRUE(peer);
  peer->handshake();
  // Must be set before `serve`, which answers the upload commands.
  peer->linkFiles = true;
  peer->serve([&](const std::string& line) {
    if (line != "burnSession") return false;
    // A raw tool line, expected in the output because this run uses `--verbose`; the burn test
    // checks that such lines stay hidden without it.
    peer->send("MKISOFS 55.5% done");
    peer->send("OK cdrecord success");
    return true;
  });
  ASSERT_EQ(0, run.wait()) << run.err();
  // Of the three blocks only the first is sent. The file is still closed with one putFileEnd, and
  // the summary counts its full 3.0 MiB.
  EXPECT_EQ((std::vector<size_t>{1048576}), peer->blockSizes);
  EXPECT_EQ(1u, withPrefix(peer->lines, "putFileEnd ").size());
  EXPECT_NE(std::string::npos, run.out().find("MKISOFS 55.5% done"));
  EXPECT_NE(std::string::npos, run.out().find("Uploaded 3.0 MiB"));
}

TEST(Lumbrin, CtrlCWhileWaitingCancelsTheWaitOnTheServer) {
  FakeServer server;
  Project project;
  project.file("a.txt", "a");
  LumbrinRun run({"burn", project.root}, serverEnv(server));
  auto peer = server.accept();
  ASSERT_TRUE(peer);
  peer->handshake();
  std::string cancelLine;
  peer->serve([&](const std::string& line) {
    if (line != "burnSession") return false;
    peer->send("HINT rank 2");
    // Gives the client time to read the rank and enter its wait. With an earlier signal the
    // interrupt could arrive in another state, and the test would no longer cover cancelling a
    // wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run.signal(SIGINT);
    cancelLine = peer->readLine(5000);  // the server's wait reads any line
    // Two commands are open at this point, so two answers are due, in this order: the ERR ends
    // burnSession, the OK belongs to the line that cancelled it.
    peer->send("ERR waiting for writer cancelled");
    peer->send("OK ");  // the cancelling line runs as a command
    return true;
  });
  EXPECT_EQ("noop", cancelLine);
  // 130 is the shell's convention for an interrupted program: 128 plus 2, the number of SIGINT.
  EXPECT_EQ(130, run.wait());
  EXPECT_EQ("lumbrin: cancelled: waiting for writer cancelled\n", run.err());
  EXPECT_NE(std::string::npos, run.out().find(">>> Cancelling the job")) << run.out();
}

TEST(Lumbrin, OfflineHandsTheJobToTheServerAndReturnsAtOnce) {
  FakeServer server;
  Project project;
  project.file("a.txt", "a");
  LumbrinRun run({"burn", "--offline", "--multi", project.root}, serverEnv(server));
  auto peer = server.accept();
  ASSERT_TRUE(peer);
  peer->handshake();
  std::string afterBurn;
  peer->serve([&](const std::string& line) {
    // Matches by prefix because the command carries an option here; comparing with the bare
    // "burnSession" would miss it.
    if (line.rfind("burnSession", 0) != 0) return false;
    peer->send("OK reserving and burning offline");
    // Reads the client's next line inside the callback, so "quit" is taken here and stays
    // unanswered. The client must exit without waiting for a reply, which the time limit on `wait`
    // below checks.
    afterBurn = peer->readLine(5000);
    return true;  // and never answers again, like a detached job
  });
  EXPECT_EQ(0, run.wait(5000)) << run.err();
  EXPECT_EQ("quit", afterBurn);
  EXPECT_NE(peer->lines.end(), std::find(peer->lines.begin(), peer->lines.end(),
                                         "burnSession --reserveWriterOffline"));
  EXPECT_EQ(peer->lines.end(),
            std::find(peer->lines.begin(), peer->lines.end(), "setCloseCD"));  // --multi
  EXPECT_NE(std::string::npos, run.out().find("http://127.0.0.1:"));
}

// An image is written byte for byte: a file that is no ISO 9660 or UDF
// image, or one that cannot fit on the chosen medium, is refused before
// anything is sent.
TEST(Lumbrin, AnImageIsCheckedBeforeItIsSent) {
  Project project;
  std::string text = project.file("notiso.txt", "hello world");
  // 64 KiB is 32 sectors of 2048 bytes, so sector 16 exists but holds only zeros. That leads to a
  // different message than the 11-byte text file, which ends long before byte 32768.
  std::string zeros = project.file("zeros.iso", std::string(64 << 10, '\0'));
  std::string big = project.file("big.iso", minimalIsoImage());
  // `truncate` extends the file and keeps its beginning, so the image remains recognisable and
  // only its size can be the reason for the refusal.
  ASSERT_EQ(0, truncate(big.c_str(), 800LL << 20));  // sparse: 800 MB, a PVD at sector 16
  {
    // The address is not meant to be reached: status 4 instead of 3 shows that the image was
    // rejected without needing a connection.
    LumbrinRun run({"burn", "--image", text}, {{"LUMBRIN_SERVER", "127.0.0.1:1"}});
    EXPECT_EQ(4, run.wait());
    EXPECT_EQ("lumbrin: " + text +
                  " is not an ISO 9660 or UDF image (11 bytes: an image holds its volume "
                  "descriptors from byte 32768 on); nothing was sent\n",
              run.err());
  }
  {
    LumbrinRun run({"burn", "--image", zeros}, {{"LUMBRIN_SERVER", "127.0.0.1:1"}});
    EXPECT_EQ(4, run.wait());
    EXPECT_NE(std::string::npos, run.err().find("no volume descriptor at sector 16")) << run.err();
  }
  {
    FakeServer server;
    LumbrinRun run({"burn", "--image", big}, serverEnv(server));
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    // The size check does contact the server, since the advice in the message depends on the media
    // offered here. The refusal must still come before newSession.
    peer->handshake({"HINT anonymousUse", "HINT DVD+R DVD+RW"});
    peer->serve();
    EXPECT_EQ(4, run.wait());
    EXPECT_NE(std::string::npos,
              run.err().find("the project needs 800 MB, more than fits on a CD (at most 702 MB); "
                             "nothing was sent (this server also writes DVD+R: --medium DVD+R)"))
        << run.err();
    EXPECT_EQ(peer->lines.end(), std::find(peer->lines.begin(), peer->lines.end(), "newSession"));
  }
}

// A file of 4 GiB or more can never be written on a CD: refused before
// anything is sent, with the file named and the server's larger media
// offered.
TEST(Lumbrin, AFileOfFourGiBIsRefusedForACdWithItsName) {
  Project project;
  std::string big = project.file("tree/big.bin", "");
  // 5LL << 30 is 5368709120 bytes, reported as 5120 MB. The LL suffix is needed because the value
  // does not fit in a 32-bit int.
  ASSERT_EQ(0, truncate(big.c_str(), 5LL << 30));  // sparse
  {
    FakeServer server;
    LumbrinRun run({"burn", project.root + "/tree"}, serverEnv(server));
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    // DVD+R is offered first, yet the message must suggest BD-R: 5120 MB is more than a
    // single-layer DVD+R holds.
    peer->handshake({"HINT anonymousUse", "HINT DVD+R BD-R"});
    peer->serve();
    EXPECT_EQ(4, run.wait());
    EXPECT_EQ("lumbrin: " + big +
                  " is 4 GiB or more (5120 MB): such a file fits on DVD and BD media only, not "
                  "on CD-R; nothing was sent (this server also writes BD-R: --medium BD-R)\n",
              run.err());
    EXPECT_EQ(peer->lines.end(), std::find(peer->lines.begin(), peer->lines.end(), "newSession"));
  }
}

// With the laser off the writer only simulates: the last line must not say
// that a medium was written, for a burn and for a copy alike.
TEST(Lumbrin, ALaserOffJobSaysThatItWasATestWrite) {
  // One run of the client: its arguments, the command at which the server starts the job, and the
  // summary expected at the end.
  struct Case {
    std::vector<std::string> args;
    std::string command, done;
  };
  Project project;
  project.file("a.txt", "a");
  for (const Case& c : std::vector<Case>{
           {{"burn", "--laser-off", project.root},
            "burnSession",
            "Done: test write with the laser off (1 medium): nothing was written, the disc "
            "stays as it was (cdrecord success)"},
           {{"copy", "--laser-off", "--copies", "2"},
            "burnCopy",
            "Done: test write with the laser off (2 media): nothing was written, the discs "
            "stay as they were (cdrecord success)"}}) {
    FakeServer server;
    LumbrinRun run(c.args, serverEnv(server));
    auto peer = server.accept();
    ASSERT_TRUE(peer);
    // Both cases share this greeting; copySupport and maxCopies are there for the copy case, which
    // asks for two discs.
    peer->handshake({"HINT anonymousUse", "HINT copySupport", "HINT maxCopies 3"});
    peer->serve([&](const std::string& line) {
      if (line != c.command) return false;
      burnJob(*peer);
      return true;
    });
    ASSERT_EQ(0, run.wait()) << run.err();
    EXPECT_NE(peer->lines.end(), std::find(peer->lines.begin(), peer->lines.end(), "setLaserOff"));
    std::string out = run.out();
    EXPECT_NE(std::string::npos, out.find(c.done)) << out;
    // "written (" is how the summary of a real burn reads, as in "2 media written (cdrecord
    // success)". The test-write text has a comma after "written", so it does not match.
    EXPECT_EQ(std::string::npos, out.find("written (")) << out;
  }
}

TEST(Lumbrin, ListDecodesNamesAndLoginEncodesThePassword) {
  FakeServer server;
  Project project;
  // The newline at the end of the file is not part of the password: the login line below ends in
  // se%20cret, with nothing after it.
  std::string passwordFile = project.file("pw", "se cret\n");
  LumbrinRun run({"list", "--user", "an na", "--password-file", passwordFile, "Music"},
                 serverEnv(server));
  auto peer = server.accept();
  ASSERT_TRUE(peer);
  peer->handshake();
  peer->serve([&](const std::string& line) {
    if (line.rfind("list ", 0) != 0) return false;
    peer->send("HINT d 4096 Old%20Songs");
    // The fields after "f" are size, encoded name, type and length in seconds. %E9 is U+00E9 and
    // must be printed as the UTF-8 bytes C3 A9; 215 seconds become 3:35.
    peer->send("HINT f 3500000 Caf%E9%u20AC.mp3 MP3 215");
    peer->send("OK list done");
    return true;
  });
  ASSERT_EQ(0, run.wait()) << run.err();
  // User and password are encoded separately, so the one plain space left between them is the
  // separator.
  EXPECT_NE(peer->lines.end(),
            std::find(peer->lines.begin(), peer->lines.end(), "login an%20na se%20cret"));
  EXPECT_NE(peer->lines.end(), std::find(peer->lines.begin(), peer->lines.end(), "list Music"));
  EXPECT_NE(std::string::npos, run.out().find("Old Songs/")) << run.out();
  EXPECT_NE(std::string::npos, run.out().find("Caf\xC3\xA9\xE2\x82\xAC.mp3  (MP3, 3:35)"))
      << run.out();
}

// A verified copy says so in its summary, and the verify bar ends at 100 %
// when the job succeeded, whatever the last progress line said.
TEST(Lumbrin, AVerifiedCopySaysSo) {
  FakeServer server;
  LumbrinRun run({"copy", "--verify"}, serverEnv(server));
  auto peer = server.accept();
  ASSERT_TRUE(peer);
  peer->handshake({"HINT anonymousUse", "HINT copySupport", "HINT verify"});
  peer->serve([&](const std::string& line) {
    if (line != "burnCopy") return false;
    // percentDone belongs to the phase announced before it: after "making image" in `burnJob` it
    // is image progress, here after "verifying" it is verify progress. It stops at 91, so the
    // expected 100% can come only from the final OK.
    for (const char* l : {"HINT writer reserved", "HINT CD detected", "HINT cdrecord started",
                          "HINT Track 01: 3 of 3", "HINT fixating", "HINT verifying",
                          "HINT percentDone 91.000000", "OK cdrecord success"})
      peer->send(l);
    return true;
  });
  ASSERT_EQ(0, run.wait()) << run.err();
  std::string out = run.out();
  EXPECT_NE(out.find("Verifying: 100%"), std::string::npos) << out;
  EXPECT_NE(out.find("Done: 1 copy written and verified (cdrecord success)"), std::string::npos)
      << out;
}
