// Black-box tests of the daemon against hostile or careless peers: a reload
// that fails after the last client left, connections that never decide or
// never finish a line, an upload that stops, clients that stay silent or
// stop reading while their burn runs, floods of unknown and overlong lines.
//
// The waits the daemon applies (minutes in production) are shortened through
// REDodorudTimeouts.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "os/TestLoopback.h"
#include "tests/DaemonHarness.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One HTTP exchange: sends `request` and reads until the server closes.
std::string talk(int port, const std::string& request) { return loopback::talk(port, request); }

bool alive(pid_t pid) { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

long long millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// ---------------------------------------------------------------- harness

// The harness fails a test whose daemon printed a sanitizer report. The
// daemon logs every command line, so a command can put the marker there.
TEST(DaemonHarnessRule, ASanitizerReportInTheOutputFailsTheTest) {
  for (const char* marker : {"AddressSanitizer", "runtime error:"}) {
    EXPECT_NONFATAL_FAILURE(
        {
          DaemonHarness daemon;
          daemon.start();
          ProtocolClient client(daemon.port());
          client.greeting();
          client.command(std::string("noop ") + marker);
        },
        "the daemon reported");
  }
}

// ---------------------------------------------------------------- reload

// A reload that became pending while a client was connected runs once the
// last client has gone. When it fails (here: the store cannot create a
// writer's image file, because a directory took the file's place), the
// daemon stays up, the failure is the configuration error, and the clients
// that come are told so.
TEST(Robustness, AFailedDeferredReloadIsAConfigurationError) {
  DaemonHarness daemon;
  daemon.set("imageOnTheFly", "off");
  daemon.start();
  ProtocolClient client(daemon.port());
  ASSERT_EQ(client.greeting().final, "OK connected");

  std::string image = daemon.path("spool/cdimage0.iso");
  ASSERT_TRUE(fs::exists(image)) << daemon.log();
  fs::remove(image);
  fs::create_directory(image);
  // An editor post (with the editor password, so that it is applied) asks
  // for the reload; with a client connected it waits.
  std::string body = "password=" + DaemonHarness::readFile(daemon.path("etc/password"));
  std::string answer = talk(daemon.port(), "POST /config/index.html HTTP/1.0\r\nContent-Length: " +
                                               std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_EQ(answer.rfind("HTTP/1.0", 0), 0u) << answer;
  ASSERT_EQ(client.command("quit").final, "OK ");
  client.close();

  ASSERT_TRUE(daemon.waitForLog("can't create imageFile")) << daemon.log();
  ProtocolClient next(daemon.port());
  EXPECT_EQ(next.greeting().final.rfind("ERR server configuration error", 0), 0u) << daemon.log();
  EXPECT_TRUE(alive(daemon.pid())) << daemon.log();
  EXPECT_EQ(talk(daemon.port(), "GET / HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 ", 0), 0u);
}

// ---------------------------------------------------------------- deadlines

// "QVNP " and no line end: the connection is closed once the request-line
// time has passed.
TEST(Robustness, AnUnfinishedQvnpRequestLineIsClosed) {
  DaemonHarness daemon;
  daemon.setEnv("REDodorudTimeouts", "requestLine=500");
  daemon.start();
  ProtocolClient client(daemon.port(), /*qvnp=*/false);
  client.sendRaw("QVNP ");
  auto start = Clock::now();
  EXPECT_TRUE(client.closedByServer(10000));
  EXPECT_GE(millisSince(start), 400);
}

// Connections that have not decided their protocol are capped (with the
// smallest maxOpenConnections, at the floor of 256 places): past that a new
// one is closed at once; once they are gone, connections are served again.
TEST(Robustness, UndecidedConnectionsAreCapped) {
  constexpr int kCap = 256;
  DaemonHarness daemon;
  daemon.set("maxOpenConnections", "1");
  // All of them come from 127.0.0.1: no cap per address, so that the total
  // is what holds.
  daemon.set("maxUndecidedPerAddress", "0");
  daemon.start();
  {
    std::vector<std::unique_ptr<ProtocolClient>> silent;
    for (int i = 0; i < kCap; ++i)
      silent.push_back(std::make_unique<ProtocolClient>(daemon.port(), false));
    ASSERT_TRUE(daemon.waitForLog("Connection " + std::to_string(kCap) + " accepted"));
    ProtocolClient over(daemon.port(), false);
    EXPECT_TRUE(over.closedByServer(5000)) << daemon.log();
    EXPECT_TRUE(daemon.waitForLog("1 connection refused: 1 front full (most from 127.0.0.1: 1)"));
  }
  // The silent ones closed; their places are free again.
  bool served = false;
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    ProtocolClient client(daemon.port());
    served = client.greeting().final == "OK connected";
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(served) << daemon.log();
}

// True when the server ends the connection (end of input or a reset)
// within `timeoutMillis`, dropping whatever it sent before.
bool endedByServer(int fd, int timeoutMillis = 10000) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMillis);
  while (Clock::now() < deadline) {
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[4096];
    if (::read(fd, chunk, sizeof chunk) <= 0) return true;
  }
  return false;
}

// The sum of the counts of the front's refusal lines in `log`, and how
// many such lines there are.
std::pair<long long, int> refusalLines(const std::string& log) {
  long long refused = 0;
  int lines = 0;
  const std::string marker = "ConnectionFront: ";
  for (size_t at = 0; (at = log.find(marker, at)) != std::string::npos; at += marker.size()) {
    size_t number = at + marker.size();
    size_t end = log.find('\n', number);
    std::string line = log.substr(number, end - number);
    if (line.find(" refused") == std::string::npos) continue;
    refused += std::stoll(line);
    ++lines;
  }
  return {refused, lines};
}

// Slow connections from one address (a request line and a header line, and
// then nothing) take that address's places in the front, never all of them:
// another host is served while they hold, and the refusals of the first
// one's further connections are counted into a line per interval instead of
// a line each.
TEST(Robustness, OneAddressCannotTakeEveryUndecidedPlace) {
  constexpr int kPlaces = 8, kRetries = 100;
  DaemonHarness daemon;
  daemon.set("maxUndecidedPerAddress", std::to_string(kPlaces));
  daemon.setEnv("REDodorudTimeouts", "refusalLog=1000");
  daemon.start();
  DaemonHarness::writeFile(daemon.path("http/small.txt"), "small file\n");
  std::vector<int> slow;
  for (int i = 0; i < kPlaces; ++i) {
    slow.push_back(loopback::connectFrom("127.0.0.1", daemon.port()));
    ASSERT_GE(slow.back(), 0);
    ASSERT_EQ(17, ::send(slow.back(), "GET / HTTP/1.0\r\nX: y", 17, MSG_NOSIGNAL));
  }
  ASSERT_TRUE(daemon.waitForLog("Connection " + std::to_string(kPlaces) + " accepted"));
  // The same address again and again, as a client reconnecting in a loop:
  // each closed at once.
  int refused = 0;
  for (int i = 0; i < kRetries && refused == i; ++i) {
    int fd = loopback::connectFrom("127.0.0.1", daemon.port());
    if (fd >= 0 && endedByServer(fd, 30000)) ++refused;
    if (fd >= 0) ::close(fd);
  }
  EXPECT_EQ(kRetries, refused);
  // Another host: a browser and a client of the protocol are served.
  int browser = loopback::connectFrom("127.0.0.2", daemon.port());
  ASSERT_GE(browser, 0);
  const std::string get = "GET /small.txt HTTP/1.0\r\n\r\n";
  ASSERT_EQ(static_cast<ssize_t>(get.size()), ::send(browser, get.data(), get.size(), 0));
  std::string answer;
  char chunk[4096];
  for (ssize_t n; (n = ::recv(browser, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, n);
  ::close(browser);
  EXPECT_EQ(0u, answer.rfind("HTTP/1.0 200 OK\r\n", 0)) << answer;
  int client = loopback::connectFrom("127.0.0.2", daemon.port());
  ASSERT_GE(client, 0);
  ASSERT_EQ(6, ::send(client, "QVNP\r\n", 6, 0));
  std::string greeting;
  auto until = Clock::now() + std::chrono::seconds(20);
  while (greeting.find("OK connected\n") == std::string::npos && Clock::now() < until) {
    pollfd p = {client, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(client, chunk, sizeof chunk);
    if (n <= 0) break;
    greeting.append(chunk, n);
  }
  ::close(client);
  EXPECT_NE(std::string::npos, greeting.find("OK connected\n")) << greeting;

  // Every refusal is counted, in a few lines.
  auto counted = [&] { return refusalLines(daemon.log()).first >= kRetries; };
  for (int i = 0; i < 200 && !counted(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto [total, lines] = refusalLines(daemon.log());
  EXPECT_EQ(kRetries, total) << daemon.log();
  EXPECT_LE(lines, kRetries / 5) << daemon.log();
  EXPECT_TRUE(daemon.waitForLog("front full for the address (most from 127.0.0.1: "));
  for (int fd : slow) ::close(fd);
}

// The soft descriptor limit of the daemon that `daemon.start()` starts
// (the daemon inherits the test's); the test's own is restored afterwards.
void startWithDescriptorLimit(DaemonHarness& daemon, rlim_t limit) {
  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  struct rlimit lowered = saved;
  lowered.rlim_cur = std::min(limit, saved.rlim_max);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lowered));
  daemon.start();
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
}

// Connections that each need a thread and hold it (configuration posts
// that announce a body and send one byte of it) from two hosts: the
// connection threads are bounded in total and per address, by the
// descriptors too, so a burn that waits for its medium meanwhile still
// gets the pipes and files it needs, and another host's status page is
// answered. The daemon may open 256 descriptors, a quarter of the packaged
// unit's 1,024.
TEST(Robustness, ConnectionsThatNeedAThreadLeaveDescriptorsForJobs) {
  constexpr int kFloodPerHost = 100;
  DaemonHarness daemon;
  daemon.set("ejectOnReservation", "off");
  // Two flooding hosts take a quarter of the front each; a third one finds
  // room.
  daemon.set("maxUndecidedPerAddress", "16");
  daemon.simdrive("remove 0");  // the burn waits for its medium during the flood
  startWithDescriptorLimit(daemon, 256);
  DaemonHarness::writeFile(daemon.path("http/small.txt"), "small file\n");

  ProtocolClient burner(daemon.port());
  ASSERT_EQ(burner.greeting().final, "OK connected");
  ASSERT_EQ(burner.command("newSession").final, "OK ");
  burner.sendRaw("putFile a.txt 2 644 0\nab");
  ASSERT_EQ(burner.readReply().final, "OK file stored");
  burner.sendRaw("burnSession\n");
  ASSERT_TRUE(daemon.waitForLog("writer reserved - waiting for CD"));

  const std::string post = "POST /config/index.html HTTP/1.0\r\nContent-Length: 100\r\n\r\nx";
  // As the attack did: each connection the server ends is opened again,
  // until every connection thread is taken.
  std::vector<int> flood;
  bool full = false;
  for (int round = 0; round < 100 && !full; ++round) {
    for (const char* host : {"127.0.0.3", "127.0.0.4"}) {
      for (int i = 0; i < kFloodPerHost / 10; ++i) {
        int fd = loopback::connectFrom(host, daemon.port());
        if (fd < 0) continue;
        flood.push_back(fd);
        ::send(fd, post.data(), post.size(), MSG_NOSIGNAL);  // a refused one may be gone
      }
    }
    full = daemon.waitForLog("no connection thread", 200);
    std::vector<int> open;
    for (int fd : flood) {
      pollfd p = {fd, POLLIN, 0};
      char chunk[4096];
      if (::poll(&p, 1, 0) > 0 && ::read(fd, chunk, sizeof chunk) <= 0)
        ::close(fd);  // ended by the server
      else
        open.push_back(fd);
    }
    flood.swap(open);
  }
  EXPECT_TRUE(full) << daemon.log();

  // A third host's browser is answered while the flood holds ...
  int browser = loopback::connectFrom("127.0.0.5", daemon.port());
  ASSERT_GE(browser, 0);
  const std::string get = "GET /small.txt HTTP/1.0\r\n\r\n";
  ASSERT_EQ(static_cast<ssize_t>(get.size()), ::send(browser, get.data(), get.size(), 0));
  timeval limit{20, 0};
  ::setsockopt(browser, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  char chunk[4096];
  for (ssize_t n; (n = ::recv(browser, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, n);
  ::close(browser);
  EXPECT_EQ(0u, answer.rfind("HTTP/1.0 200 OK\r\n", 0)) << answer.substr(0, 200);

  // ... and the burn, whose medium comes now, runs its tools and succeeds.
  daemon.simdrive("insert 0 CD-R");
  EXPECT_EQ(burner.readReply(120000).final, "OK cdrecord success") << daemon.log();
  for (int fd : flood) ::close(fd);
  std::string log = daemon.log();
  EXPECT_EQ(std::string::npos, log.find("errno = 24")) << log;
  EXPECT_EQ(std::string::npos, log.find("Too many open files")) << log;
}

// Browsers and pollers open many connections at once; each is undecided
// until its request has come, and none of them may be turned away (a cap of
// twice maxOpenConnections closed half of 32).
TEST(Robustness, ManyBrowserConnectionsAtOnceAreAllAnswered) {
  constexpr int kConnections = 64;
  DaemonHarness daemon;
  daemon.start();
  DaemonHarness::writeFile(daemon.path("http/poll.txt"), "polled\n");
  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) {
    fds.push_back(DaemonHarness::connectLoopback(daemon.port()));
    ASSERT_GE(fds.back(), 0);
  }
  ASSERT_TRUE(daemon.waitForLog("Connection " + std::to_string(kConnections) + " accepted"));
  const std::string request = "GET /poll.txt HTTP/1.0\r\n\r\n";
  for (int fd : fds)
    ASSERT_EQ(static_cast<ssize_t>(request.size()), ::send(fd, request.data(), request.size(), 0));
  int answered = 0;
  for (int fd : fds) {
    std::string reply;
    char chunk[4096];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, n);
    if (reply.rfind("HTTP/1.0 200 OK\r\n", 0) == 0) ++answered;
    ::close(fd);
  }
  EXPECT_EQ(kConnections, answered) << daemon.log();
}

// A peer that keeps sending a byte now and then cannot keep the graceful
// close draining: it ends after its total time.
TEST(Robustness, TheCloseDrainHasATotalTime) {
  DaemonHarness daemon;
  daemon.setEnv("REDodorudTimeouts", "drainSilence=1000,drainTotal=1500");
  daemon.start();
  ProtocolClient client(daemon.port());
  ASSERT_EQ(client.greeting().final, "OK connected");
  ASSERT_EQ(client.command("quit").final, "OK ");
  auto start = Clock::now();
  bool cut = false;
  while (!cut && millisSince(start) < 15000) {
    char byte = 'x';
    cut = ::send(client.fd(), &byte, 1, MSG_NOSIGNAL) < 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(cut);
  EXPECT_LT(millisSince(start), 8000);
}

// Raw upload bytes that stop coming: the command fails and the connection
// ends instead of waiting for ever.
TEST(Robustness, AStalledUploadTimesOut) {
  DaemonHarness daemon;
  daemon.setEnv("REDodorudTimeouts", "upload=500");
  daemon.start();
  ProtocolClient client(daemon.port());
  ASSERT_EQ(client.greeting().final, "OK connected");
  ASSERT_EQ(client.command("newSession").final, "OK ");
  client.sendRaw("putFile a.txt 100 644 0\n0123456789");
  Reply reply = client.readReply(10000);
  EXPECT_EQ(reply.final.rfind("ERR ", 0), 0u) << reply.final;
  EXPECT_TRUE(client.closedByServer(5000));
  EXPECT_TRUE(daemon.waitForLog("no upload bytes for 1 seconds"));
}

// A silent admitted client is told and closed after the idle time, which
// frees its session place. A job's waits are no idle time.
TEST(Robustness, SilentClientsAreClosedButWaitingJobsAreNot) {
  DaemonHarness daemon;
  daemon.set("maxOpenSessions", "1");
  daemon.set("ejectOnReservation", "off");
  daemon.setEnv("REDodorudTimeouts", "idle=1500");
  daemon.simdrive("remove 0");  // the burn below waits for a medium
  daemon.start();

  ProtocolClient holder(daemon.port());
  ASSERT_EQ(holder.greeting().final, "OK connected");
  ASSERT_EQ(holder.command("newSession").final, "OK ");
  EXPECT_EQ(holder.readReply(10000).final, "ERR no command for 2 seconds, connection closed");
  EXPECT_TRUE(holder.closedByServer(5000));

  ProtocolClient burner(daemon.port());
  ASSERT_EQ(burner.greeting().final, "OK connected");
  ASSERT_EQ(burner.command("newSession").final, "OK ") << daemon.log();
  burner.sendRaw("putFile a.txt 2 644 0\nab");
  ASSERT_EQ(burner.readReply().final, "OK file stored");
  burner.sendRaw("burnSession\n");
  ASSERT_TRUE(daemon.waitForLog("writer reserved - waiting for CD"));
  // Twice the idle time inside the reservation: no ERR, no close.
  std::string line;
  auto start = Clock::now();
  while (millisSince(start) < 3000) {
    line = burner.readLine(3000 - static_cast<int>(millisSince(start)));
    if (line.rfind("ERR", 0) == 0 || line.rfind("OK", 0) == 0) break;
  }
  EXPECT_EQ(line.rfind("ERR", 0), std::string::npos) << line;
  burner.sendRaw("noop\n");
  EXPECT_EQ(burner.readReply().final, "ERR reservation cancelled");
}

// ---------------------------------------------------------------- lines

// Unknown commands keep a bounded number of diagnostic files, and an
// overlong line is one ERR: no piece of it runs as a command.
TEST(Robustness, UnknownAndOverlongLines) {
  DaemonHarness daemon;
  daemon.start();
  ProtocolClient client(daemon.port());
  ASSERT_EQ(client.greeting().final, "OK connected");
  std::string flood;
  for (int i = 0; i < 150; ++i) flood += "junk" + std::to_string(i) + "\n";
  client.sendRaw(flood);
  for (int i = 0; i < 150; ++i) ASSERT_EQ(client.readReply().final, "ERR unknown command") << i;
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(daemon.path("log/lineStr"))) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 100u);

  // 1023 bytes are a line; 1024 are too many, and the "quit" at the end of
  // that line must not run.
  EXPECT_EQ(client.command("noop" + std::string(1019, ' ')).final, "OK ");
  client.sendRaw(std::string(1024, 'A') + "quit\n" + "noop\n");
  EXPECT_EQ(client.readReply().final, "ERR command line too long (more than 1023 bytes)");
  EXPECT_EQ(client.readReply().final, "OK ");
  EXPECT_FALSE(client.closedByServer(200));
}

// ---------------------------------------------------------------- output

// A cdrecord that prints a flood of progress lines before it writes, as a
// real one may with many small tracks: a wrapper around the simulated tool.
// When a write ends it leaves the file "written" in the instance.
std::string floodingCdrecord(DaemonHarness& daemon, int lines) {
  std::string path = daemon.path("cdrecord-flood");
  DaemonHarness::writeFile(
      path,
      "#!/bin/sh\nwrite=no\nfor a in \"$@\"; do case \"$a\" in -data|-audio)\n"
      "  write=yes\n"
      "  yes 'Track 01:    0 of    1 MB written (fifo 100%) [buf 100%]   4.0x.' | head -n " +
          std::to_string(lines) + "\n  break;; esac; done\n" +
          fs::absolute(DaemonHarness::binary("cdrecord-dummy")).string() +
          " \"$@\"\nstatus=$?\n[ $write = yes ] && touch " + daemon.path("written") +
          "\nexit $status\n");
  chmod(path.c_str(), 0755);
  return path;
}

// Tool output never waits for the client: a client that stops reading
// during its burn gets its disc written as fast as one that reads, and when
// it reads again it learns how many lines it missed. One that never reads
// again counts as gone once a reply has waited the write time: its burn
// still ends and is logged, and the connection is closed.
TEST(Robustness, AClientThatDoesNotReadDoesNotSlowItsBurn) {
  DaemonHarness daemon;
  daemon.set("ejectOnReservation", "off");
  daemon.set("ejectOnDone", "off");
  daemon.set("cdrecordSimulationPath", floodingCdrecord(daemon, 100000));
  daemon.setEnv("REDodorudTimeouts", "write=4000");
  daemon.start();
  const std::string written = daemon.path("written");

  long long reading = 0;
  auto burn = [&](bool reads) -> long long {
    fs::remove(written);
    ProtocolClient client(daemon.port(), true, reads ? 0 : 4096);
    EXPECT_EQ(client.greeting().final, "OK connected");
    EXPECT_EQ(client.command("setShowCdrecord").final, "OK ");
    EXPECT_EQ(client.command("newSession").final, "OK ");
    client.sendRaw("putFile a.txt 2 644 0\nab");
    EXPECT_EQ(client.readReply().final, "OK file stored");
    auto start = Clock::now();
    client.sendRaw("burnSession\n");
    Reply reply;
    if (reads) reply = client.readReply(120000);
    // A silent client would hold up a blocking relay for ever: give up at
    // four times the reading client's time.
    long long limit = reads ? 120000 : std::max(60000LL, 4 * reading);
    while (!fs::exists(written) && millisSince(start) < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    long long took = millisSince(start);
    EXPECT_TRUE(fs::exists(written)) << "no disc after " << took << " ms";
    if (!reads) reply = client.readReply(30000);
    EXPECT_EQ(reply.final, "OK cdrecord success");
    if (!reads) {
      bool told = false;
      for (const std::string& line : reply.lines)
        told = told ||
               line.find(" lines dropped while the client was not reading") != std::string::npos;
      EXPECT_TRUE(told);
    }
    return took;
  };
  reading = burn(true);
  daemon.simdrive("insert 0 CD-R");
  long long silent = burn(false);
  std::printf("disc written after %lld ms (reading client), %lld ms (silent client)\n", reading,
              silent);
  EXPECT_LT(silent, reading * 2 + 5000) << "reading " << reading << " ms, silent " << silent;

  daemon.simdrive("insert 0 CD-R");
  fs::remove(written);
  ProtocolClient gone(daemon.port(), true, 4096);
  ASSERT_EQ(gone.greeting().final, "OK connected");
  ASSERT_EQ(gone.command("setShowCdrecord").final, "OK ");
  ASSERT_EQ(gone.command("newSession").final, "OK ");
  gone.sendRaw("putFile a.txt 2 644 0\nab");
  ASSERT_EQ(gone.readReply().final, "OK file stored");
  gone.sendRaw("burnSession\n");
  // The flood of 100,000 lines takes its time on a loaded machine: the
  // wait is for the event, with room for a slow machine.
  EXPECT_TRUE(daemon.waitForLog("it counts as gone", 240000)) << daemon.log();
  auto successes = [&] {
    std::string text = daemon.log();
    int count = 0;
    for (size_t at = 0; (at = text.find("cdrecord success", at)) != std::string::npos; ++at)
      ++count;
    return count;
  };
  auto start = Clock::now();
  while (successes() < 3 && millisSince(start) < 30000)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(successes(), 3);
  EXPECT_TRUE(fs::exists(written));
  EXPECT_TRUE(gone.closedByServer(10000));
}

}  // namespace
