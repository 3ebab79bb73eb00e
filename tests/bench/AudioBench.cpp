// MP3 conversion during the upload against the decoder alone: an MP3 of six
// minutes sent with putTrack in 1 MiB pieces (as lumbrin sends it) and closed
// (by the next track),
// against mpg123 decoding the same file to /dev/null with the same options,
// in alternating rounds; best of each, the ratio and the spread.
//
//   audio_bench [rounds]    (default 3; needs lame and mpg123, a built daemon)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/DaemonHarness.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// mpg123 alone, writing to `out` (/dev/null, or a file: what storing costs).
double mpg123Alone(const std::string& file, const std::string& out = "/dev/null") {
  auto start = Clock::now();
  std::string line = "mpg123 -q -r 44100 -s --stereo - < '" + file + "' > '" + out + "'";
  if (std::system(line.c_str()) != 0) std::fprintf(stderr, "mpg123 failed\n");
  double seconds = since(start);
  if (out != "/dev/null") std::remove(out.c_str());
  return seconds;
}

// CPU seconds the daemon has used so far (user + system).
double daemonCpu(const DaemonHarness& daemon) {
  std::string stat = DaemonHarness::readFile("/proc/" + std::to_string(daemon.pid()) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double uploadAndConvert(DaemonHarness& daemon, const std::string& bytes) {
  double cpuBefore = daemonCpu(daemon);
  ProtocolClient client(daemon.port());
  client.greeting();
  client.command("newSession");
  static const size_t kPiece = getenv("PIECE") ? std::atol(getenv("PIECE")) : 1 << 20;
  auto start = Clock::now();
  for (size_t at = 0; at < bytes.size(); at += kPiece) {
    size_t n = std::min(kPiece, bytes.size() - at);
    client.sendRaw("putTrack " + std::string(at == 0 ? "mp3" : "continue") + " " +
                   std::to_string(n) + "\n" + bytes.substr(at, n));
    Reply r = client.readReply(120000);
    if (!r.ok()) std::fprintf(stderr, "putTrack: %s\n", r.final.c_str());
  }
  double uploaded = since(start);
  // A new (empty) track closes the audio track: the rest of the decoding and
  // the header, without the session's removal in the time.
  client.sendRaw("putTrack raw 0\n");
  Reply closed = client.readReply(120000);  // closes the track: the rest of the decoding
  double seconds = since(start);
  if (!closed.ok()) std::fprintf(stderr, "closing the track: %s\n", closed.final.c_str());
  if (getenv("PIECE")) std::fprintf(stderr, "  pieces done after %.3f s\n", uploaded);
  std::printf("  daemon CPU for this track: %.3f s\n", daemonCpu(daemon) - cpuBefore);
  client.command("quit");
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  DaemonHarness daemon;
  daemon.set("logLevel", "1");
  daemon.set("reservedMBytes", "0");
  daemon.start();
  std::string wav = daemon.path("bench.wav"), mp3 = daemon.path("bench.mp3");
  // Six minutes of a tone over noise: a realistic load for the decoder.
  std::system(("sox -n -r 44100 -c 2 -b 16 '" + wav +
               "' synth 360 pinknoise synth 360 sine mix 440 vol 0.4 >/dev/null 2>&1")
                  .c_str());
  std::system(("lame --quiet -b 192 '" + wav + "' '" + mp3 + "'").c_str());
  std::string bytes = DaemonHarness::readFile(mp3);
  if (bytes.empty()) {
    std::fprintf(stderr, "no MP3 made (sox, lame)\n");
    return 1;
  }
  std::vector<double> alone, ours, toFile;
  const std::string rawFile = daemon.path("spool/bench.raw");
  mpg123Alone(mp3);  // warm the page cache and the decoder's pages once
  for (int i = 0; i < rounds; ++i) {
    // Alternate which goes first.
    if (i % 2 == 0) {
      alone.push_back(mpg123Alone(mp3));
      ours.push_back(uploadAndConvert(daemon, bytes));
    } else {
      ours.push_back(uploadAndConvert(daemon, bytes));
      alone.push_back(mpg123Alone(mp3));
    }
    toFile.push_back(mpg123Alone(mp3, rawFile));
    std::printf(
        "round %d: mpg123 alone %.3f s, upload+conversion %.3f s, mpg123 into a file %.3f s\n",
        i + 1, alone.back(), ours.back(), toFile.back());
  }
  auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  auto worst = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  double mib = static_cast<double>(bytes.size()) / (1 << 20);
  std::printf(
      "MP3 %.1f MiB, 360 s: mpg123 alone best %.3f s (%.1f MiB/s, spread %.0f%%), "
      "upload+conversion best %.3f s (%.1f MiB/s, spread %.0f%%)\n",
      mib, best(alone), mib / best(alone), 100 * (worst(alone) / best(alone) - 1), best(ours),
      mib / best(ours), 100 * (worst(ours) / best(ours) - 1));
  std::printf("ratio of rates (ours / mpg123 alone): %.3f\n", best(alone) / best(ours));
  std::printf(
      "for scale, mpg123 writing its output into a file in the spool: %.3f of its "
      "/dev/null rate\n",
      best(alone) / best(toFile));
  return 0;
}
