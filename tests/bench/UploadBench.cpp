// Upload throughput over loopback into the spool, against the limit of the
// machine: the same bytes sent over a loopback TCP connection to a minimal
// receiver (socat) that writes them into a file on the same file system.
//
//   upload_bench [MiB]    (default 1024; needs socat and a built daemon)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "os/TestLoopback.h"
#include "tests/DaemonHarness.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

void sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// The machine's limit: socat receives on loopback and writes a file.
double socatRate(const std::string& file, long long bytes, const std::string& block) {
  sync();
  int port = 20000 + getpid() % 20000;
  pid_t receiver = fork();
  if (receiver == 0) {
    std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr";
    std::string out = "CREATE:" + file;
    execlp("socat", "socat", "-u", "-b", "1048576", listen.c_str(), out.c_str(), nullptr);
    _exit(127);
  }
  int fd = -1;
  for (int i = 0; i < 200 && fd < 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fd = loopback::connect(port);
  }
  auto begin = Clock::now();
  for (long long sent = 0; sent < bytes; sent += block.size())
    sendAll(fd, block.data(), block.size());
  shutdown(fd, SHUT_WR);
  int status;
  waitpid(receiver, &status, 0);
  double rate = bytes / seconds(begin) / (1 << 20);
  close(fd);
  std::filesystem::remove(file);
  return rate;
}

// Each phase starts from the same state: the previous phase's file gone and
// every dirty page written, so no phase pays for another's writeback.
void settle(const std::string& spool) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(spool))
    if (entry.is_regular_file() && entry.path().filename() != "REDodorud.info")
      std::filesystem::remove(entry.path());
  sync();
}

}  // namespace

int main(int argc, char** argv) {
  long long mib = argc > 1 ? atoll(argv[1]) : 1024;
  long long bytes = mib << 20;
  std::string block(1 << 20, 'x');

  DaemonHarness daemon;
  daemon.set("logLevel", "1");
  daemon.set("maxMBytesPerSession", std::to_string(mib * 4 + 100));
  daemon.set("maxMBytesInSpoolDir", std::to_string(mib * 8 + 100));
  daemon.set("reservedMBytes", "0");
  daemon.start();

  // "upload_bench N pieces": only the pieces phase (for profiling).
  const bool piecesOnly = argc > 2 && std::string(argv[2]) == "pieces";
  double limit = piecesOnly ? 1 : socatRate(daemon.path("spool/socat.bin"), bytes, block);

  settle(daemon.path("spool"));
  ProtocolClient client(daemon.port());
  client.greeting();
  client.command("newSession");
  if (piecesOnly) {
    auto start = Clock::now();
    client.command("putFileStart pieces.bin");
    for (long long sent = 0; sent < bytes; sent += block.size()) {
      client.sendRaw("putFileContinue " + std::to_string(block.size()) + "\n");
      sendAll(client.fd(), block.data(), block.size());
      client.readReply();
    }
    client.command("putFileEnd 644 0");
    printf("pieces only: %.0f MiB/s\n", bytes / seconds(start) / (1 << 20));
    return 0;
  }
  auto begin = Clock::now();
  std::string line = "putFile whole.bin " + std::to_string(bytes) + " 644 0\n";
  client.sendRaw(line);
  for (long long sent = 0; sent < bytes; sent += block.size())
    sendAll(client.fd(), block.data(), block.size());
  std::string reply = client.readReply(600000).final;
  double putFileRate = bytes / seconds(begin) / (1 << 20);
  settle(daemon.path("spool"));

  begin = Clock::now();
  client.command("putFileStart pieces.bin");
  for (long long sent = 0; sent < bytes; sent += block.size()) {
    client.sendRaw("putFileContinue " + std::to_string(block.size()) + "\n");
    sendAll(client.fd(), block.data(), block.size());
    client.readReply();
  }
  client.command("putFileEnd 644 0");
  double piecesRate = bytes / seconds(begin) / (1 << 20);
  settle(daemon.path("spool"));

  // The same pieces, pipelined: replies come in order, so a client may keep
  // a few blocks in flight instead of waiting for each reply.
  constexpr int kWindow = 8;
  begin = Clock::now();
  client.command("putFileStart pipelined.bin");
  long long blocks = bytes / static_cast<long long>(block.size()), answered = 0;
  for (long long sent = 0; sent < blocks; ++sent) {
    client.sendRaw("putFileContinue " + std::to_string(block.size()) + "\n");
    sendAll(client.fd(), block.data(), block.size());
    if (sent - answered >= kWindow) {
      client.readReply();
      ++answered;
    }
  }
  while (answered < blocks) {
    client.readReply();
    ++answered;
  }
  client.command("putFileEnd 644 0");
  double pipelinedRate = bytes / seconds(begin) / (1 << 20);
  settle(daemon.path("spool"));

  const int kSmall = 10000;
  std::string small(1024, 's');
  begin = Clock::now();
  for (int i = 0; i < kSmall; ++i) {
    client.sendRaw("putFile small" + std::to_string(i) + " 1024 644 0\n" + small);
    client.readReply();
  }
  double filesPerSecond = kSmall / seconds(begin);

  printf(
      "upload of %lld MiB: putFile %.0f MiB/s (%s), pieces %.0f MiB/s, pipelined pieces %.0f "
      "MiB/s, socat limit %.0f MiB/s\n",
      mib, putFileRate, reply.c_str(), piecesRate, pipelinedRate, limit);
  printf("ratios: putFile %.2f, pieces %.2f, pipelined pieces %.2f of the limit\n",
         putFileRate / limit, piecesRate / limit, pipelinedRate / limit);
  printf("10000 uploads of 1 KiB: %.0f files/s\n", filesPerSecond);
  return 0;
}
