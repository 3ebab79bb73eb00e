// growisofs-dummy: the simulated growisofs (dvd+rw-tools 7.1). It writes
// DVD sessions into the simulated drives under $REDodorudSimulation and
// prints what the real tool prints, on standard error as the real one does:
// the "Executing '...'" line of its image tool, the progress lines
// "%11lld/%lld (%4.1f%%) @%.1fx, remaining %d:%02d RBU %5.1f%% UBU %5.1f%%",
// the ":-(" and ":-[" error lines and the closing lines.
//
// A directory session runs the real image tool (genisoimage, or $MKISOFS)
// with the caller's options and stores its output in disc.img; "-M" adds
// "-C first,next" and "-M /dev/fd/N" on the disc, so the new file system
// also lists the earlier sessions' files. "-Z dev=image" copies an image,
// "-Z dev=/dev/zero" overwrites the whole disc (it reads as blank after).
// Rewritable DVDs (DVD+RW, DVD-RW) are grown as growisofs grows them: the
// new session follows the old one and its volume descriptors are copied to
// block 16, so a reader sees one file system; DVD+R and DVD-R get a real
// further session at the next 32 KB boundary.
//
// BD media: a BD-R is written like a DVD+R (sessions), a BD-RE like a
// DVD+RW (grown in place) once formatted. A blank BD-R, and a BD-RE never
// formatted, are pre-formatted first, with spare areas unless
// "-use-the-force-luke=spare:none" says otherwise; with spare areas (defect
// management) the drive writes at half speed. 1x is 4496 KB/s on BD.
//
// Blocks of zeros are not written but left as holes (punched where the
// disc held data), so disc.img stays as sparse as what was written: a
// sparse file of gigabytes costs no disk space on the simulated disc.
//
// Faults (simdrive fault N NAME): medium-error fails a WRITE half-way with
// sense data; die-mid-write kills the process half-way; may-not-fit makes
// the disc too full for the session.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Exception.h"
#include "os/Io.h"
#include "sim/GrowisofsArgs.h"
#include "sim/SetUserId.h"
#include "sim/SimDrive.h"
#include "sim/ToolMessages.h"
#include "sim/WriteHold.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr long long kBlock = 2048;
constexpr long kDvd1xKBps = 1385;  // 1x of a DVD
constexpr long kBd1xKBps = 4496;   // 1x of a BD

// growisofs's exit codes for failures before writing starts.
int fatalStart(int errnum) { return 0x80 | errnum; }

using sim::say;

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// The image tool's child: killed and reaped if it still runs when the write
// ends early.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  int wait() {
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

const char* kUsage =
    "- usage: growisofs [-dvd-compat] [-overburn] [-speed=1] \\\n"
    "         -[ZM] /dev/dvd <genisoimage options>\n"
    "  for <genisoimage options> see 'genisoimage -help'\n";

std::string imageTool() {
  const char* tool = std::getenv("MKISOFS");
  return tool && *tool ? tool : "genisoimage";
}

bool overwritable(const std::string& medium) {
  return medium == "DVD+RW" || medium == "DVD-RW" || medium == "BD-RE";
}

bool allZero(const char* data, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (data[i] != 0) return false;
  return true;
}

long long roundUp16(long long blocks) { return (blocks + 15) / 16 * 16; }

// The volume space size of the ISO 9660 file system whose primary volume
// descriptor is at `block` + 16; -1 when there is none.
long long isoVolumeBlocks(int fd, long long block) {
  char pvd[kBlock];
  if (!os::readAllAt(fd, pvd, sizeof pvd, static_cast<off_t>((block + 16) * kBlock))) return -1;
  if (pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0) return -1;
  const unsigned char* size = reinterpret_cast<const unsigned char*>(pvd + 80);
  return size[0] | (size[1] << 8) | (size[2] << 16) | (static_cast<long long>(size[3]) << 24);
}

// Where the session goes and what the image tool is told of the disc.
struct Placement {
  long long start = 0;  // first block of the new session
  long long first = 0;  // "-C first,next": where the previous file system starts
  bool append = false;
};

class Writer {
 public:
  Writer(sim::SimDrive& drive, const sim::GrowisofsArgs& args) : drive_(drive), args_(args) {}

  int run() {
    const std::string& dev = args_.device;
    if (drive_.trayOpen() || !drive_.hasMedium() || drive_.takeFault("no-medium") ||
        drive_.takeFault("open-tray")) {
      drive_.save();
      say(":-( unable to open64(\"%s\",O_RDWR): %s\n", dev.c_str(), std::strerror(ENOMEDIUM));
      return fatalStart(ENOMEDIUM);
    }
    if (drive_.takeFault("becoming-ready")) {
      drive_.save();
      say(":-( unable to open64(\"%s\",O_RDWR): %s\n", dev.c_str(), std::strerror(EBUSY));
      return fatalStart(EBUSY);
    }
    const std::string medium = drive_.medium();
    if (drive_.isCD() || !drive_.isRecordable() || !drive_.canWrite(medium)) {
      say(":-( %s: media is not recognized as recordable DVD: %X\n", dev.c_str(),
          drive_.isCD() ? 0x9 : 0x10);
      return fatalStart(EMEDIUMTYPE);
    }
    Placement place;
    if (int failed = placeSession(place)) return failed;

    if (args_.hasSource && args_.source == "/dev/zero") return zeroDisc();
    if (!args_.dryRun) preformat(place);
    if (args_.speed > 0 || drive_.spareAreas())
      say("%s: \"Current Write Speed\" is %.1fx%ldKBps.\n", dev.c_str(), speedFactor(),
          static_cast<long>(speedFactor() * oneX()));

    // A dry run only says what it would do: it leaves a blank disc blank.
    Fd disc(args_.dryRun ? open(drive_.imagePath().c_str(), O_RDONLY)
                         : open(drive_.imagePath().c_str(), O_RDWR | O_CREAT, 0644));
    if (disc.fd < 0 && !args_.dryRun) {
      say(":-( unable to open64(\"%s\",O_RDWR): %s\n", dev.c_str(), std::strerror(errno));
      return fatalStart(errno);
    }
    Fd source;
    Child tool;
    long long estimate = 0;
    if (!args_.dryRun) sim::holdBeforeWriting();
    if (args_.hasSource) {
      source.fd = open(args_.source.c_str(), O_RDONLY | O_CLOEXEC);
      if (source.fd < 0) {
        say(":-( unable to open64(\"%s\",O_RDONLY): %s\n", args_.source.c_str(),
            std::strerror(errno));
        return fatalStart(errno);
      }
      struct stat st;
      if (fstat(source.fd, &st) == 0) estimate = (st.st_size + kBlock - 1) / kBlock;
      say("Executing 'builtin_dd if=%s of=%s obs=32k seek=%lld'\n", args_.source.c_str(),
          dev.c_str(), place.start / 16);
      if (args_.dryRun) return 0;
    } else {
      std::vector<std::string> argv{imageTool()};
      if (place.append) {
        argv.push_back("-C");
        argv.push_back(std::to_string(place.first) + "," + std::to_string(place.start));
        argv.push_back("-M");
        argv.push_back("/dev/fd/" + std::to_string(disc.fd));
      }
      argv.insert(argv.end(), args_.imageArgs.begin(), args_.imageArgs.end());
      std::string line = "Executing '";
      for (const std::string& a : argv) line += a + " ";
      say("%s| builtin_dd of=%s obs=32k seek=%lld'\n", line.c_str(), dev.c_str(), place.start / 16);
      if (args_.dryRun) return 0;
      estimate = measure(argv);
      if (int failed = startImageTool(argv, disc.fd, tool, source)) return failed;
    }
    if (estimate > 0 &&
        (place.start + estimate > drive_.totalBlocks() || drive_.takeFault("may-not-fit"))) {
      drive_.save();
      say(":-( %s: %lld blocks are free, %lld to be written!\n", dev.c_str(),
          std::max(0LL, drive_.totalBlocks() - place.start), estimate);
      return fatalStart(ENOSPC);
    }
    if (!place.append) {
      // A new disc: nothing of an earlier file system stays readable.
      if (ftruncate(disc.fd, 0) != 0) {
        say(":-( unable to ftruncate: %s\n", std::strerror(errno));
        return fatalStart(errno);
      }
      drive_.clearTracks();
      drive_.setDiscState(sim::DiscState::Blank);
    }
    long long written = 0;
    if (int failed = copy(source.fd, disc.fd, place.start, estimate, written)) return failed;
    if (!args_.hasSource) {
      int status = tool.wait();
      if (status != 0) {
        say(":-( %s has failed: %d\n", imageTool().c_str(), status);
        return 1;
      }
    }
    return finish(disc.fd, place, written);
  }

 private:
  // The speed the drive writes at: the one asked for (at most the drive's
  // own), halved while defect management checks every block.
  double speedFactor() const {
    double top = drive_.maxSpeed(drive_.medium());
    double speed = args_.speed > 0 ? std::min(args_.speed, top) : top;
    return drive_.spareAreas() ? speed / 2 : speed;
  }

  long oneX() const { return drive_.isBD() ? kBd1xKBps : kDvd1xKBps; }

  // A blank BD-R, or a BD-RE never formatted, is formatted before its first
  // session, as growisofs does it: with spare areas unless told otherwise
  // (a BD-R is then written unformatted, a BD-RE formatted without them).
  void preformat(const Placement& place) {
    const std::string medium = drive_.medium();
    bool blankBDR = medium == "BD-R" && !place.append && drive_.tracks().empty();
    bool newBDRE = medium == "BD-RE" && !drive_.formatted();
    if (!blankBDR && !newBDRE) return;
    if (blankBDR && args_.spareNone) {
      // Written sequentially as it is, without spare areas.
      drive_.setFormatted(false);
      drive_.save();
      return;
    }
    say("%s: pre-formatting blank %s for %.1fGB...\n", args_.device.c_str(), medium.c_str(),
        static_cast<double>(drive_.totalBlocks()) * kBlock / 1e9);
    drive_.setFormatted(!args_.spareNone);
    drive_.save();
  }

  // Decides where the session starts; prints the tool's complaint and
  // returns its exit code when "-Z" or "-M" cannot be done on this disc.
  int placeSession(Placement& place) {
    const std::string& dev = args_.device;
    const std::string medium = drive_.medium();
    sim::DiscState state = drive_.discState();
    bool blank = state == sim::DiscState::Blank || drive_.tracks().empty();
    if (args_.mode == 'Z') {
      if (!blank && !overwritable(medium) && !args_.force) {
        say("FATAL: %s already carries isofs!\n", dev.c_str());
        return fatalStart(EMEDIUMTYPE);
      }
      if (!blank && !overwritable(medium)) {
        // A write-once disc cannot start again.
        say(":-( %s: media is not appendable\n", dev.c_str());
        return fatalStart(EMEDIUMTYPE);
      }
      return 0;
    }
    if (state == sim::DiscState::Closed) {
      say(":-( media is not appendable\n");
      return fatalStart(EMEDIUMTYPE);
    }
    Fd disc(open(drive_.imagePath().c_str(), O_RDONLY | O_CLOEXEC));
    long long first = overwritable(medium) ? 0 : drive_.lastSessionStart();
    long long size = blank || disc.fd < 0 ? -1 : isoVolumeBlocks(disc.fd, first);
    if (blank || state == sim::DiscState::Damaged || disc.fd < 0) {
      say(":-( unable to pread64(2) primary volume descriptor: %s\n", std::strerror(EIO));
      say("    you most likely want to use -Z option.\n");
      return fatalStart(EIO);
    }
    if (size < 0) {
      say(":-( %s doesn't look like isofs...\n", dev.c_str());
      say("    you most likely want to use -Z option.\n");
      return fatalStart(EMEDIUMTYPE);
    }
    place.append = true;
    if (overwritable(medium)) {
      // growisofs names the file system at block 16 and grows it in place.
      place.first = 16;
      place.start = roundUp16(size);
    } else {
      const sim::SimTrack& last = drive_.tracks().back();
      place.first = first;
      place.start = roundUp16(last.start + last.blocks);
    }
    return 0;
  }

  // The blocks the image tool will write ("-print-size"), 0 when unknown.
  long long measure(const std::vector<std::string>& argv) {
    std::vector<std::string> args = argv;
    args.insert(args.begin() + 1, {"-print-size", "-quiet"});
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return 0;
    Child child;
    child.pid = fork();
    if (child.pid == 0) {
      dup2(out[1], 1);
      int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, 2);
      std::vector<char*> cargs;
      for (std::string& a : args) cargs.push_back(a.data());
      cargs.push_back(nullptr);
      execvp(cargs[0], cargs.data());
      _exit(127);
    }
    close(out[1]);
    Fd reader(out[0]);
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = os::readSome(reader.fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
    child.wait();
    return std::atoll(text.c_str());
  }

  int startImageTool(std::vector<std::string> argv, int discFd, Child& tool, Fd& output) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      say(":-( unable to create pipe: %s\n", std::strerror(errno));
      return fatalStart(errno);
    }
    tool.pid = fork();
    if (tool.pid < 0) {
      say(":-( unable to fork %s\n", argv[0].c_str());
      return fatalStart(errno);
    }
    if (tool.pid == 0) {
      dup2(out[1], 1);
      // The disc is the image tool's previous session ("-M /dev/fd/N").
      int flags = fcntl(discFd, F_GETFD);
      if (flags >= 0) fcntl(discFd, F_SETFD, flags & ~FD_CLOEXEC);
      std::vector<char*> cargs;
      for (std::string& a : argv) cargs.push_back(a.data());
      cargs.push_back(nullptr);
      execvp(cargs[0], cargs.data());
      std::fprintf(stderr, ":-( unable to execute %s: %s\n", cargs[0], std::strerror(errno));
      _exit(127);
    }
    close(out[1]);
    output.fd = out[0];
    return 0;
  }

  void progress(long long start, long long done, long long totalBytes, Clock::time_point began) {
    long long at = start * kBlock + done;
    long long end = std::max(start * kBlock + totalBytes, at);
    double percent = end > 0 ? 100.0 * static_cast<double>(at) / static_cast<double>(end) : 100;
    double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    double rate = seconds > 0 ? static_cast<double>(done) / 1024 / seconds : 0;
    double x = rate / oneX();
    long rest = rate > 0 ? static_cast<long>(static_cast<double>(end - at) / 1024 / rate) : 0;
    say("%11lld/%lld (%4.1f%%) @%.1fx, remaining %ld:%02ld RBU %5.1f%% UBU %5.1f%%\n", at, end,
        percent, x, rest / 60, rest % 60, static_cast<double>(drive_.fifo()),
        static_cast<double>(drive_.fifo()));
  }

  void throttle(Clock::time_point began, long long bytes) {
    long rate = drive_.throughputKBps();
    if (rate <= 0) return;
    if (drive_.spareAreas()) rate = std::max(1L, rate / 2);
    std::this_thread::sleep_until(began +
                                  std::chrono::microseconds(bytes * 1000000 / (rate * 1024LL)));
  }

  // Copies the session into disc.img at block `start`; faults strike
  // half-way through.
  int copy(int from, int disc, long long start, long long estimateBlocks, long long& done) {
    const long long expected = estimateBlocks * kBlock;
    const long long halfway = std::max(expected / 2, kBlock);
    const long long step = std::max(expected / 20, 32 * 1024LL);
    long long nextReport = 0;
    bool faultChecked = false;
    std::vector<char> buffer(64 * 1024);
    const auto began = Clock::now();
    struct stat st;
    const long long discEnd = fstat(disc, &st) == 0 ? st.st_size : 0;
    for (;;) {
      ssize_t n = os::readSome(from, buffer.data(), buffer.size());
      if (n < 0) {
        say(":-( read failed: %s\n", std::strerror(errno));
        return 1;
      }
      if (n == 0) break;
      if (start + (done + n + kBlock - 1) / kBlock > drive_.totalBlocks()) {
        markDamaged(start, done);
        say(":-[ WRITE@LBA=%llxh failed with SK=5h/INVALID ADDRESS FOR WRITE]: %s\n",
            static_cast<unsigned long long>(start + done / kBlock), std::strerror(ENOSPC));
        return ENOSPC;
      }
      const long long at = start * kBlock + done;
      if (!writeOrHole(disc, buffer.data(), static_cast<size_t>(n), at, discEnd)) {
        say(":-( write failed: %s\n", std::strerror(errno));
        return errno;
      }
      done += n;
      if (!faultChecked && done >= halfway) {
        faultChecked = true;
        if (drive_.takeFault("medium-error")) {
          // Saved first: the caller may kill this process at the error line.
          markDamaged(start, done);
          say(":-[ WRITE@LBA=%llxh failed with SK=3h/WRITE ERROR]: %s\n",
              static_cast<unsigned long long>(start + done / kBlock), std::strerror(EIO));
          say("builtin_dd: %lld*2KB out @ average %.1fx%ldKBps\n", done / kBlock, speedFactor(),
              static_cast<long>(speedFactor() * oneX()));
          say(":-( write failed: %s\n", std::strerror(EIO));
          return EIO;
        }
        if (drive_.takeFault("die-mid-write")) {
          markDamaged(start, done);
          raise(SIGKILL);
        }
      }
      throttle(began, done);
      if (done >= nextReport) {
        progress(start, done, std::max(expected, done), began);
        nextReport = done + step;
      }
    }
    // Holes at the end of the session still count: the disc is that long.
    const long long end = start * kBlock + done;
    if (fstat(disc, &st) == 0 && st.st_size < end && ftruncate(disc, end) != 0) {
      say(":-( write failed: %s\n", std::strerror(errno));
      return errno;
    }
    progress(start, done, done, began);
    return 0;
  }

  // Writes `n` bytes at `at`; zeros become a hole instead: past the old end
  // of the disc nothing needs doing, before it the range is punched out.
  static bool writeOrHole(int disc, const char* data, size_t n, long long at, long long discEnd) {
    if (allZero(data, n)) {
      if (at >= discEnd) return true;
      if (fallocate(disc, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at),
                    static_cast<off_t>(n)) == 0)
        return true;
    }
    return os::writeAllAt(disc, data, n, static_cast<off_t>(at));
  }

  // A failed or interrupted write. On a write-once disc the part written
  // stays, as on real media: it is kept as an (unusable) track, so the disc
  // never reads as blank again and can be neither started afresh nor
  // appended to. A rewritable disc can simply be written over.
  void markDamaged(long long start = 0, long long bytesWritten = 0) {
    if (!overwritable(drive_.medium()) && bytesWritten > 0) {
      sim::SimTrack track;
      track.session = drive_.sessionCount() + 1;
      track.start = static_cast<long>(start);
      track.dataBlocks = static_cast<long>((bytesWritten + kBlock - 1) / kBlock);
      track.blocks = static_cast<long>(roundUp16(track.dataBlocks));
      drive_.addTrack(track);
    }
    drive_.setDiscState(sim::DiscState::Damaged);
    drive_.save();
  }

  int finish(int disc, const Placement& place, long long bytes) {
    const std::string& dev = args_.device;
    const std::string medium = drive_.medium();
    long long blocks = (bytes + kBlock - 1) / kBlock;
    say("builtin_dd: %lld*2KB out @ average %.1fx%ldKBps\n", blocks, speedFactor(),
        static_cast<long>(speedFactor() * oneX()));
    if (overwritable(medium) && place.append) {
      // The new volume descriptors go to block 16: readers see the grown
      // file system, which lists the earlier sessions' files too.
      say("%s: copying volume descriptor(s)\n", dev.c_str());
      char vd[kBlock];
      for (long long b = 16; b < blocks; ++b) {
        if (!os::readAllAt(disc, vd, sizeof vd, static_cast<off_t>((place.start + b) * kBlock)) ||
            !os::writeAllAt(disc, vd, sizeof vd, static_cast<off_t>(b * kBlock)))
          break;
        if (static_cast<unsigned char>(vd[0]) == 255) break;  // set terminator
      }
    }
    drive_.corruptAfterWrite(place.start, static_cast<long>(blocks));
    say("%s: flushing cache\n", dev.c_str());
    if (overwritable(medium)) {
      say("%s: stopping de-icing\n", dev.c_str());
      // One growing file system from block 0.
      drive_.clearTracks();
      sim::SimTrack track;
      track.start = 0;
      track.dataBlocks = place.start + blocks;
      track.blocks = roundUp16(track.dataBlocks);
      drive_.addTrack(track);
      drive_.setDiscState(sim::DiscState::Appendable);
    } else {
      say("%s: %s\n", dev.c_str(), args_.dvdCompat ? "closing disc" : "closing session");
      sim::SimTrack track;
      track.session = drive_.sessionCount() + 1;
      track.start = place.start;
      track.dataBlocks = blocks;
      track.blocks = roundUp16(blocks);
      drive_.addTrack(track);
      drive_.setDiscState(args_.dvdCompat ? sim::DiscState::Closed : sim::DiscState::Appendable);
    }
    drive_.save();
    say("%s: reloading tray\n", dev.c_str());
    return 0;
  }

  // "-Z dev=/dev/zero": the whole disc overwritten; it reads as blank after.
  int zeroDisc() {
    const std::string& dev = args_.device;
    say("Executing 'builtin_dd if=/dev/zero of=%s obs=32k seek=0'\n", dev.c_str());
    if (args_.dryRun) return 0;
    long long total = drive_.totalBlocks() * kBlock;
    int milliseconds = drive_.blankSeconds() * 1000;
    const auto began = Clock::now();
    for (int step = 1; step <= 10; ++step) {
      std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds / 10));
      if (step == 5) {
        if (drive_.takeFault("medium-error")) {
          markDamaged();
          say(":-[ WRITE@LBA=%llxh failed with SK=3h/WRITE ERROR]: %s\n",
              static_cast<unsigned long long>(total / 2 / kBlock), std::strerror(EIO));
          return EIO;
        }
        if (drive_.takeFault("die-mid-write")) {
          markDamaged();
          raise(SIGKILL);
        }
      }
      progress(0, total * step / 10, total, began);
    }
    drive_.eraseAll();
    say("builtin_dd: %lld*2KB out @ average %.1fx%ldKBps\n", total / kBlock, speedFactor(),
        static_cast<long>(speedFactor() * oneX()));
    say("%s: flushing cache\n", dev.c_str());
    if (overwritable(drive_.medium())) say("%s: stopping de-icing\n", dev.c_str());
    drive_.save();
    say("%s: reloading tray\n", dev.c_str());
    return 0;
  }

  sim::SimDrive& drive_;
  const sim::GrowisofsArgs& args_;
};

int run(int argc, char** argv) {
  std::vector<std::string> words(argv, argv + argc);
  sim::GrowisofsArgs args = sim::GrowisofsArgs::parse(words);
  if (args.version) {
    say("* growisofs by <appro@fy.chalmers.se>, version 7.1,\n");
    say("  front-ending to %s: genisoimage 1.1.11 (Linux)\n", imageTool().c_str());
    return 0;
  }
  if (args.help || argc < 2) {
    say("* growisofs by <appro@fy.chalmers.se>, version 7.1,\n%s", kUsage);
    return args.help ? 0 : 1;
  }
  if (!args.error.empty()) {
    say("%s\n", args.error.c_str());
    return 1;
  }
  std::string dir = sim::SimDrive::directoryFromEnvironment();
  std::unique_ptr<sim::SimDrive> drive =
      dir.empty() ? nullptr : sim::SimDrive::find(dir, args.device);
  if (!drive) {
    say(":-( unable to open64(\"%s\",O_RDWR): %s\n", args.device.c_str(), std::strerror(ENOENT));
    return fatalStart(ENOENT);
  }
  return Writer(*drive, args).run();
}

}  // namespace

int main(int argc, char** argv) {
  sim::dropSetUserId();
  signal(SIGPIPE, SIG_IGN);
  try {
    return run(argc, argv);
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    say(":-( %s\n", owned->what());
    return 1;
  }
}
