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
#include <thread>
#include <vector>

#include "tests/DaemonHarness.h"

namespace {

namespace fs = std::filesystem;

int openDescriptors(pid_t pid) {
  int count = 0;
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++count;
  return count;
}

long statusField(pid_t pid, const std::string& field) {
  std::string status = DaemonHarness::readFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find(field + ":");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + field.size() + 1));
}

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
  // All 200 clients come from 127.0.0.1, which the cap per address counts
  // like any other host: it is lifted to the total.
  daemon.set("maxConnectionsPerAddress", "250");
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

}  // namespace
