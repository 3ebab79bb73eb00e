// Load: 200 concurrent client-protocol connections, each running 1,000 noop
// commands and quitting. Every reply must arrive, and afterwards the daemon's
// open descriptors must be back where they started. Its connection threads
// are kept for the next connections: a second wave of clients is served by
// them, without new threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "tests/DaemonHarness.h"

namespace {

namespace fs = std::filesystem;

// Counts the entries of /proc/<pid>/fd. The directory belongs to the daemon, so the descriptor
// this iteration opens in the test process is not counted. The iterator throws if the process is
// gone.
int openDescriptors(pid_t pid) {
  int count = 0;
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++count;
  return count;
}

// Takes the number after the first "field:" in /proc/<pid>/status, or -1 if the field is absent.
// For "Threads:\t5" the name and colon take 8 characters; stol skips the tab, and would stop
// before a unit such as " kB".
long statusField(pid_t pid, const std::string& field) {
  std::string status = DaemonHarness::readFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find(field + ":");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + field.size() + 1));
}

// Polls every 50 ms and returns as soon as the condition holds: 20 seconds means up to 400 polls,
// then one last check after the final sleep.
bool settles(const std::function<bool()>& condition, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

TEST(Load, TwoHundredClientsThousandCommandsEach) {
  constexpr int kClients = 200, kCommands = 1000;
  DaemonHarness daemon;
  daemon.set("maxOpenConnections", "250");
  // Every client comes from 127.0.0.1: the per-address caps, made for a
  // network of hosts, would stop this load at a quarter of the totals, so
  // the test lifts them and sets the totals it needs (the test process's
  // descriptor limit, inherited by the daemon, is far above them).
  daemon.set("maxConnectionsPerAddress", "250");
  daemon.set("maxConnectionThreads", "300");
  daemon.set("maxConnectionThreadsPerAddress", "300");
  daemon.set("maxUndecidedPerAddress", "600");
  daemon.set("logLevel", "1");
  daemon.start();
  {
    // The port takes connections before the start-up reload (installation
    // checks with their tool runs) is done; a greeting comes only after it.
    ProtocolClient first(daemon.port());
    ASSERT_EQ(first.greeting().final, "OK connected");
    first.command("quit");
    first.closedByServer();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the start-up probe has ended
  const int fdsBefore = openDescriptors(daemon.pid());
  const long threadsBefore = statusField(daemon.pid(), "Threads");

  std::atomic<int> replies{0}, failures{0};
  auto wave = [&](int commands) {
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
      clients.emplace_back([&] {
        ProtocolClient client(daemon.port());
        if (client.greeting().final != "OK connected") {
          ++failures;
          return;
        }
        for (int i = 0; i < commands; ++i) {
          if (client.command("noop").final == "OK ")
            ++replies;
          else
            ++failures;
        }
        client.command("quit");
        client.closedByServer();
      });
    for (auto& t : clients) t.join();
  };
  auto begin = std::chrono::steady_clock::now();
  wave(kCommands);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  long peakKB = statusField(daemon.pid(), "VmHWM");
  printf("load: %d clients x %d noop in %.2f s (%.0f commands/s), daemon peak RSS %ld kB\n",
         kClients, kCommands, seconds, kClients * kCommands / seconds, peakKB);

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(replies.load(), kClients * kCommands);
  EXPECT_TRUE(settles([&] { return openDescriptors(daemon.pid()) == fdsBefore; }, 20))
      << openDescriptors(daemon.pid()) << " descriptors, " << fdsBefore << " before";
  // The threads of the first wave are parked, at most one per client.
  const long threadsKept = statusField(daemon.pid(), "Threads");
  EXPECT_GT(threadsKept, threadsBefore);
  EXPECT_LE(threadsKept, threadsBefore + kClients);

  wave(10);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(settles([&] { return openDescriptors(daemon.pid()) == fdsBefore; }, 20));
  // A thread that has just closed its connection may not have parked yet
  // when the next client arrives: a few new threads are allowed, not a wave.
  EXPECT_LE(statusField(daemon.pid(), "Threads"), threadsKept + 10)
      << threadsKept << " threads after the first wave";
}

// After a burst of connections the threads that served them end once they
// have been parked for the park time (shortened here from a minute), down
// to a few spare ones, and the descriptors are back where they were. The
// figures are printed for the record: RSS, threads and descriptors before,
// at the peak and after.
TEST(Load, IdleConnectionThreadsEndAfterTheParkTime) {
  constexpr int kClients = 120;
  DaemonHarness daemon;
  daemon.set("maxOpenConnections", "150");
  // All from 127.0.0.1: the per-address caps are lifted for this test.
  daemon.set("maxConnectionsPerAddress", "150");
  daemon.set("maxConnectionThreads", "200");
  daemon.set("maxConnectionThreadsPerAddress", "200");
  daemon.set("maxUndecidedPerAddress", "400");
  daemon.set("logLevel", "1");
  daemon.setEnv("REDodorudTimeouts", "parked=1500");
  daemon.start();
  {
    ProtocolClient first(daemon.port());
    ASSERT_EQ(first.greeting().final, "OK connected");
    first.command("quit");
    first.closedByServer();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the start-up probe has ended
  const pid_t pid = daemon.pid();
  const int fdsBefore = openDescriptors(pid);
  const long threadsBefore = statusField(pid, "Threads"), rssBefore = statusField(pid, "VmRSS");

  {
    std::vector<std::unique_ptr<ProtocolClient>> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.push_back(std::make_unique<ProtocolClient>(daemon.port()));
      ASSERT_EQ(clients.back()->greeting().final, "OK connected") << c;
    }
    // Every client holds a thread now.
    EXPECT_GE(statusField(pid, "Threads"), threadsBefore + kClients - 1);
    for (auto& client : clients) client->sendRaw("noop\n");
    for (auto& client : clients) EXPECT_EQ(client->readReply().final, "OK ");
    for (auto& client : clients) client->command("quit");
    for (auto& client : clients) client->closedByServer();
  }
  const long threadsPeak = statusField(pid, "Threads"), rssPeak = statusField(pid, "VmRSS");
  const int fdsPeak = openDescriptors(pid);
  EXPECT_GE(threadsPeak, threadsBefore + kClients / 2);  // parked, not ended yet

  // The parked ones end, down to the spare few (the one parked before is
  // among them).
  EXPECT_TRUE(settles([&] { return statusField(pid, "Threads") <= threadsBefore + 4; }, 60))
      << statusField(pid, "Threads") << " threads, " << threadsBefore << " before";
  EXPECT_TRUE(settles([&] { return openDescriptors(pid) == fdsBefore; }, 20));
  printf("idle threads: before %ld threads %ld kB %d fds; peak %ld threads %ld kB %d fds; after "
         "%ld threads %ld kB %d fds\n",
         threadsBefore, rssBefore, fdsBefore, threadsPeak, rssPeak, fdsPeak,
         statusField(pid, "Threads"), statusField(pid, "VmRSS"), openDescriptors(pid));
  // And the pool still serves.
  ProtocolClient after(daemon.port());
  EXPECT_EQ(after.greeting().final, "OK connected");
}

}  // namespace
