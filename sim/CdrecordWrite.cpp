// The runs of the simulated cdrecord that change a disc: writing a session
// (data or audio tracks, from files or standard input) and blanking.
//
// A write really consumes its input and stores it in disc.img at the
// session's address; -dummy reads the input the same way and stores nothing.
// Faults: medium-error fails the WRITE command half-way with sense data;
// die-mid-write records the half-written disc and kills the process with
// SIGKILL, as a crash of the real tool would leave it; may-not-fit forces
// the capacity warning.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/Util.h"
#include "os/Io.h"
#include "sim/CdrecordCommands.h"
#include "sim/CdrecordOutput.h"
#include "sim/WriteBuffer.h"
#include "sim/WriteHold.h"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

// A descriptor, closed when owned (standard input is not).
struct Fd {
  int fd = -1;
  bool owned = false;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd(other.fd), owned(other.owned) { other.owned = false; }
  ~Fd() {
    if (owned && fd >= 0) close(fd);
  }
};

// One track of the run with its resolved source.
struct Plan {
  const CdrecordTrack* arg = nullptr;
  Fd source;
  long long bytes = -1;  // data bytes to read, -1: until the end of input
  int secsize = 2048;
  long long padBlocks = 0;  // zero blocks after the data
  bool audio = false;
  bool failHalfway = false;  // the source's reads fail from half-way on
};

unsigned le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (unsigned(p[3]) << 24);
}

// Positions a WAV file at its sample data and gives the data size; false
// when the file is no RIFF/WAVE file.
bool openWav(int fd, long long fileSize, long long& dataBytes) {
  unsigned char head[12];
  if (!os::readAllAt(fd, head, 12, 0) || std::memcmp(head, "RIFF", 4) != 0 ||
      std::memcmp(head + 8, "WAVE", 4) != 0)
    return false;
  off_t pos = 12;
  unsigned char chunk[8];
  while (pos + 8 <= fileSize && os::readAllAt(fd, chunk, 8, pos)) {
    long long size = le32(chunk + 4);
    if (std::memcmp(chunk, "data", 4) == 0) {
      dataBytes = std::min(size, fileSize - pos - 8);
      return lseek(fd, pos + 8, SEEK_SET) >= 0;
    }
    pos += 8 + size + (size & 1);
  }
  return false;
}

// The size of the ISO 9660 file system at the start of `fd` (its volume
// space size), or -1.
long long isoSize(int fd) {
  unsigned char pvd[2048];
  if (!os::readAllAt(fd, pvd, sizeof pvd, 16 * 2048) || pvd[0] != 1 ||
      std::memcmp(pvd + 1, "CD001", 5) != 0)
    return -1;
  return static_cast<long long>(le32(pvd + 80)) * 2048;
}

// Opens each track's source; prints the real tool's message and returns
// false when one cannot be used.
bool openSources(const CdrecordArgs& args, std::vector<Plan>& plans) {
  std::string dir = SimDrive::directoryFromEnvironment();
  for (const CdrecordTrack& track : args.tracks) {
    Plan plan;
    plan.arg = &track;
    plan.audio = track.audio;
    plan.secsize = track.audio ? 2352 : 2048;
    long long fileSize = -1;
    if (track.path == "-") {
      plan.source.fd = 0;
    } else {
      std::string path = track.path;
      // A device file of a simulated drive reads that drive's disc (copying):
      // "/dev/srN" or the drive's own file under the simulation directory.
      if (!dir.empty() && (path.rfind("/dev/", 0) == 0 || path.rfind(dir + "/dev/", 0) == 0)) {
        if (auto source = SimDrive::find(dir, path)) {
          if (!source->hasMedium() || source->trayOpen()) {
            complain("No medium found. Cannot open '%s'.", track.path.c_str());
            return false;
          }
          // An unreadable master fails half-way through the copy.
          if (source->takeFault("unreadable")) {
            source->save();
            plan.failHalfway = true;
          }
          path = source->imagePath();
        }
      }
      plan.source.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      plan.source.owned = true;
      if (plan.source.fd < 0) {
        complain("No such file or directory. Cannot open '%s'.", track.path.c_str());
        return false;
      }
      struct stat st;
      if (fstat(plan.source.fd, &st) == 0 && S_ISREG(st.st_mode)) fileSize = st.st_size;
    }
    if (track.tsize >= 0) {
      plan.bytes = track.tsize;
    } else if (track.isoSize) {
      plan.bytes = isoSize(plan.source.fd);
      if (plan.bytes < 0) {
        complain("Cannot read '%s'.", track.path.c_str());
        return false;
      }
    } else {
      plan.bytes = fileSize;
    }
    if (track.audio && fileSize >= 0) {
      long long dataBytes = 0;
      if (openWav(plan.source.fd, fileSize, dataBytes)) {
        if (track.tsize < 0) plan.bytes = dataBytes;
      } else if (track.path.size() > 4 &&
                 track.path.compare(track.path.size() - 4, 4, ".wav") == 0) {
        complain("Inappropriate audio coding in '%s'.", track.path.c_str());
        return false;
      }
    }
    if (plan.bytes < 0 && args.dao) {
      complain("Use tsize= option in SAO mode to specify track size.");
      return false;
    }
    if (track.pad && !track.audio) plan.padBlocks = 15;
    plan.padBlocks += (track.padBytes + plan.secsize - 1) / plan.secsize;
    plans.push_back(std::move(plan));
  }
  return true;
}

long long dataBlocks(const Plan& plan) {
  return plan.bytes < 0 ? 0 : (plan.bytes + plan.secsize - 1) / plan.secsize;
}

const char* writeModeName(const CdrecordArgs& args) {
  if (args.raw) return "RAW/RAW96R";
  return args.dao ? "SAO" : "TAO";
}

// "Last chance to quit" and the count-down, redrawn with backspaces.
void graceCountdown(const SimDrive& drive, const CdrecordArgs& args) {
  int grace = args.gracetime >= 0 ? args.gracetime : 9;
  out("Last chance to quit, starting %s write in %4d seconds.", args.dummy ? "dummy" : "real",
      grace);
  for (int left = grace - 1; left >= 0; --left) {
    std::this_thread::sleep_for(std::chrono::milliseconds(drive.graceStepMs()));
    out("\b\b\b\b\b\b\b\b\b\b\b\b\b%4d seconds.", left);
  }
  out(" Operation starts.\n");
}

void progress(int number, long long writtenBytes, const Plan& plan, int fifo, int buf, int speed) {
  long long mb = writtenBytes >> 20;
  if (plan.bytes >= 0)
    out("\rTrack %02d: %4lld of %4lld MB written (fifo %3d%%) [buf %3d%%] %5.1fx.", number, mb,
        plan.bytes >> 20, fifo, buf, static_cast<double>(speed));
  else
    out("\rTrack %02d: %4lld MB written (fifo %3d%%) [buf %3d%%] %5.1fx.", number, mb, fifo, buf,
        static_cast<double>(speed));
}

// Buffer figures of the whole write, as cdrecord reports them at the end.
struct BufferFigures {
  int minFifo = 100, minDrive = 100, empty = 0, full = 0, burnFree = 0;
  void add(const WriteBuffer& b) {
    minFifo = std::min(minFifo, b.minFifoPercent());
    minDrive = std::min(minDrive, b.minDrivePercent());
    empty += b.timesFifoEmpty();
    full += b.timesFifoFull();
    burnFree += b.burnFreeUsed();
  }
};

// Marks the disc as left half-written by a failed or interrupted write.
void markDamaged(SimDrive& drive, const CdrecordArgs& args) {
  if (args.dummy) return;
  drive.setDiscState(DiscState::Damaged);
  drive.save();
}

// Waits for the first bytes on standard input before the drive is opened
// (-waiti).
void waitForFirstData(const std::vector<Plan>& plans) {
  for (const Plan& plan : plans) {
    if (plan.source.fd != 0) continue;
    while (os::waitReadable(0, std::chrono::hours(1)) == 0) {
    }
  }
}

// The medium must be one this drive writes and still take a session.
bool checkWritable(const SimDrive& drive) {
  if (!drive.isRecordable() || !drive.canWrite(drive.medium())) {
    complain("No disk / Wrong disk!");
    return false;
  }
  if (drive.discState() == DiscState::Closed || drive.discState() == DiscState::Damaged) {
    complain("Cannot read first writable address");
    return false;
  }
  return true;
}

// The track list, the capacity lines and the fit warning; then the start
// line, the grace count-down and the steps before the first block.
void announceWrite(SimDrive& drive, const CdrecordArgs& args, const std::vector<Plan>& plans,
                   int speed) {
  long long needed = 0;
  for (size_t i = 0; i < plans.size(); ++i) {
    const Plan& plan = plans[i];
    int number = static_cast<int>(i + 1);
    needed += dataBlocks(plan) + plan.padBlocks + (args.dao ? 0 : 2);
    if (plan.bytes < 0) {
      out("Track %02d: %s unknown length\n", number, plan.audio ? "audio" : "data ");
    } else if (plan.audio) {
      long long hundredths = plan.bytes * 100 / 176400;
      out("Track %02d: audio %4lld MB (%02d:%02d.%02d) %spreemp%s\n", number, plan.bytes >> 20,
          static_cast<int>(hundredths / 6000), static_cast<int>(hundredths / 100 % 60),
          static_cast<int>(hundredths % 100), "no ", plan.arg->pad ? " pad" : "");
    } else {
      out("Track %02d: data  %4lld MB        \n", number, plan.bytes >> 20);
    }
  }
  if (args.verbose > 0) printAtip(drive);
  long current = drive.freeBlocks();
  if (args.verbose > 0)
    out("Blocks total: %ld Blocks current: %ld Blocks remaining: %ld\n", drive.totalBlocks(),
        current, static_cast<long>(current - needed));
  bool mayNotFit = needed > current || drive.faultActive("may-not-fit");
  if (mayNotFit) {
    complain("WARNING: Data may not fit on current disk.");
    if (args.overburn)
      complain("Notice: Overburning active. Trying to write more than the official disk capacity.");
    else
      complain("Notice: Use -overburn option to write more than the official disk capacity.");
  }
  if (!args.driveropts.empty() && args.verbose > 0)
    out("Driveropts: '%s'\n", args.driveropts.c_str());
  out("Starting to write CD/DVD at speed %5.1f in %s%s %s mode for %s session.\n",
      static_cast<double>(speed), args.dummy ? "dummy" : "real", "", writeModeName(args),
      args.multi ? "multi" : "single");
  graceCountdown(drive, args);
  if (args.dao) out("Sending CUE sheet...\n");
  out("Performing OPC...\n");
}

// One session being written: where the tracks go in disc.img and how far the
// run has got. A failing step has said why (and marked the disc) when it
// returns false.
class SessionWriter {
 public:
  SessionWriter(SimDrive& drive, const CdrecordArgs& args, const std::vector<Plan>& plans,
                int speed)
      : drive_(drive),
        args_(args),
        speed_(speed),
        session_(drive.sessionCount() + 1),
        lba_(drive.nextWritableAddress()),
        discSector_(drive.tracks().empty() ? plans.front().secsize : drive.sectorBytes()),
        limit_(drive.totalBlocks() + (args.overburn ? drive.overburnBlocks() : 0)),
        start_(Clock::now()),
        // A drive with a speed is fed through cdrecord's FIFO and its own
        // buffer (WriteBuffer); without one (the tests' default) the data is
        // burnt as it comes and the figures shown are the drive's configured
        // ones.
        rate_(drive.throughputKBps() * 1024),
        fifoBytes_(args.fifoBytes > 0 ? static_cast<size_t>(args.fifoBytes)
                                      : WriteBuffer::kDefaultFifoBytes),
        buffer_(64 * 1024) {}

  bool openImage() {
    if (args_.dummy) return true;
    image_.fd = open(drive_.imagePath().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    image_.owned = true;
    if (image_.fd >= 0) return true;
    complain("Cannot open %s.", drive_.imagePath().c_str());
    return false;
  }

  bool writeTrack(Plan& plan, int number) {
    if (plan.secsize != discSector_) {
      complain("Simulated drives store one sector size per disc; cannot mix audio and data.");
      markDamaged(drive_, args_);
      return false;
    }
    if (!args_.dao && args_.verbose > 0) out("Starting new track at sector: %ld\n", lba_);
    if (plan.bytes >= 0)
      out("Track %02d:    0 of %4lld MB written.", number, plan.bytes >> 20);
    else
      out("Track %02d:    0 MB written.", number);
    long long done = 0;
    WriteBuffer stream(plan.source.fd, plan.bytes, fifoBytes_, WriteBuffer::kDriveBufferBytes,
                       rate_, args_.burnFree());
    bool copied = copyData(plan, number, stream, done);
    figures_.add(stream);
    if (!copied) return false;
    // Audio is padded to whole sectors; data gets its pad blocks of zeros.
    long long blocks = (done + plan.secsize - 1) / plan.secsize;
    long long stored = blocks + plan.padBlocks;
    if (!args_.dummy && stored * plan.secsize > done) {
      std::vector<char> zeros(static_cast<size_t>(stored * plan.secsize - done), 0);
      if (!store(zeros.data(), zeros.size(), done)) return false;
    }
    progress(number, done, plan, fifoShown(stream), bufShown(stream), speed_);
    out("\n");
    if (plan.padBlocks > 0 && !plan.audio)
      out("Track %02d: writing %3lld KB of pad data.\n", number,
          plan.padBlocks * plan.secsize / 1024);
    out("Track %02d: Total bytes read/written: %lld/%lld (%lld sectors).\n", number, done,
        stored * plan.secsize, stored);
    SimTrack track;
    track.session = session_;
    track.start = lba_;
    track.dataBlocks = static_cast<long>(stored);
    track.blocks = static_cast<long>(stored) + (args_.dao ? 0 : 2);
    track.audio = plan.audio;
    track.mode = plan.audio ? 0 : plan.arg->mode;
    written_.push_back(track);
    lba_ += track.blocks;
    totalBytes_ += done;
    return true;
  }

  // The closing lines; the tracks join the disc unless this was a dummy run.
  void finish() {
    double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    out("Writing  time: %8.3fs\n", seconds);
    out("Average write speed %5.1fx.\n", static_cast<double>(speed_));
    out("Min drive buffer fill was %d%%\n",
        rate_ > 0 ? figures_.minDrive : std::max(0, drive_.fifo() - 1));
    out("Fixating...\n");
    out("Fixating time: %8.3fs\n", 0.001);
    complain("fifo had %lld puts and %lld gets.", totalBytes_ / 65536 + 1, totalBytes_ / 65536 + 1);
    if (rate_ > 0)
      complain("fifo was %d times empty and %d times full, min fill was %d%%.", figures_.empty,
               figures_.full, figures_.minFifo);
    else
      complain("fifo was 0 times empty and %lld times full, min fill was %d%%.",
               totalBytes_ / 65536, drive_.fifo());
    if (args_.burnFree()) out("BURN-Free was %d times used.\n", figures_.burnFree);
    if (!args_.dummy) {
      for (const SimTrack& track : written_) drive_.addTrack(track);
      if (!written_.empty())
        drive_.corruptAfterWrite(
            written_.front().start,
            written_.back().start + written_.back().dataBlocks - written_.front().start);
      drive_.setDiscState(args_.multi ? DiscState::Appendable : DiscState::Closed);
    }
    if (args_.eject) drive_.setTrayOpen(true);
    drive_.save();
  }

 private:
  int fifoShown(const WriteBuffer& stream) const {
    return rate_ > 0 ? stream.fifoPercent() : drive_.fifo();
  }
  int bufShown(const WriteBuffer& stream) const {
    return rate_ > 0 ? stream.drivePercent() : std::max(0, drive_.fifo() - 1);
  }

  // Burns the track's input, as the drive takes it from the buffers, into
  // disc.img, with the faults that strike half-way and the progress lines.
  bool copyData(const Plan& plan, int number, WriteBuffer& stream, long long& done) {
    long long lastMb = -1;
    long long halfway = plan.bytes > 0 ? std::max<long long>(plan.bytes / 2, 1) : 1;
    bool faultChecked = false;
    for (;;) {
      if (plan.failHalfway && done >= halfway)
        return fail("Input/output error. read error on input file");
      size_t got = 0;
      switch (stream.next(buffer_.data(), buffer_.size(), got)) {
        case WriteBuffer::Step::kData:
          break;
        case WriteBuffer::Step::kEnd:
          return true;
        case WriteBuffer::Step::kReadError:
          return fail("Input/output error. read error on input file");
        case WriteBuffer::Step::kShortInput:
          return fail("Input buffer error, aborting.");
        case WriteBuffer::Step::kUnderrun:
          return underrun(stream, done);
      }
      ssize_t n = static_cast<ssize_t>(got);
      long long blockAfter = lba_ + (done + n + plan.secsize - 1) / plan.secsize;
      if (blockAfter > limit_) return writeError(senseLbaOutOfRange(), done, false);
      if (!store(buffer_.data(), static_cast<size_t>(n), done)) return false;
      done += n;
      if (!faultChecked && done >= halfway) {
        faultChecked = true;
        if (drive_.takeFault("medium-error")) {
          drive_.save();
          return writeError(senseWriteError(), done, true);
        }
        if (drive_.takeFault("die-mid-write")) {
          if (!args_.dummy) drive_.setDiscState(DiscState::Damaged);
          drive_.save();
          std::fflush(stdout);
          raise(SIGKILL);
        }
      }
      if ((done >> 20) != lastMb) {
        lastMb = done >> 20;
        progress(number, done, plan, fifoShown(stream), bufShown(stream), speed_);
      }
    }
  }

  // The drive's buffer ran dry with the laser on: the disc is spoilt.
  bool underrun(const WriteBuffer& stream, long long done) {
    out("\n");
    Sense sense = senseLossOfStreaming();
    traceCommand(0, "write_g1", {0x2A, 0, 0, 0, 0, 0, 0, 0, 0x1F, 0}, drive_.address(), &sense);
    complain("write track data: error after %lld bytes", totalBytes_ + done);
    complain("Buffer underrun: the input did not keep up with the drive.");
    complain("fifo was %d times empty and %d times full, min fill was %d%%.",
             figures_.empty + stream.timesFifoEmpty(), figures_.full + stream.timesFifoFull(), 0);
    markDamaged(drive_, args_);
    return false;
  }

  // Bytes of the current track at `offset` into it; nothing in a dummy run.
  bool store(const char* bytes, size_t count, long long offset) {
    if (args_.dummy) return true;
    if (os::writeAllAt(image_.fd, bytes, count, static_cast<off_t>(lba_) * discSector_ + offset))
      return true;
    complain("Cannot write %s: %s", drive_.imagePath().c_str(), std::strerror(errno));
    return false;
  }

  bool fail(const char* message) {
    out("\n");
    complain("%s", message);
    markDamaged(drive_, args_);
    return false;
  }

  // The failed WRITE command with its sense data, as cdrecord reports it.
  bool writeError(const Sense& sense, long long done, bool askForReport) {
    out("\n");
    traceCommand(0, "write_g1", {0x2A, 0, 0, 0, 0, 0, 0, 0, 0x1F, 0}, drive_.address(), &sense);
    complain("write track data: error after %lld bytes", totalBytes_ + done);
    complain("A write error occured.");
    if (askForReport) complain("Please report.");
    markDamaged(drive_, args_);
    return false;
  }

  SimDrive& drive_;
  const CdrecordArgs& args_;
  const int speed_;
  const int session_;
  long lba_;
  const int discSector_;
  const long limit_;
  const Clock::time_point start_;
  const long rate_;  // the drive's speed in bytes per second, 0: as fast as the input comes
  const size_t fifoBytes_;
  BufferFigures figures_;
  Fd image_;
  long long totalBytes_ = 0;
  std::vector<char> buffer_;
  std::vector<SimTrack> written_;
};

}  // namespace

int runWrite(SimDrive& drive, const CdrecordArgs& args) {
  std::vector<Plan> plans;
  holdBeforeWriting();
  if (!openSources(args, plans)) return 255;
  if (args.waiti) waitForFirstData(plans);
  printHeader(drive, args);
  if (!waitReady(drive)) return 255;
  printDriverChoice(drive);
  if (!checkWritable(drive)) return 255;
  int speed = chooseSpeed(drive, args.speed);
  announceWrite(drive, args, plans, speed);

  SessionWriter writer(drive, args, plans, speed);
  if (!writer.openImage()) return 255;
  for (size_t i = 0; i < plans.size(); ++i)
    if (!writer.writeTrack(plans[i], static_cast<int>(i + 1))) return 255;
  writer.finish();
  return 0;
}

int runBlank(SimDrive& drive, const CdrecordArgs& args) {
  static const std::vector<std::pair<std::string, std::string>> modes = {
      {"all", "entire disk"},
      {"disc", "entire disk"},
      {"disk", "entire disk"},
      {"fast", "PMA, TOC, pregap"},
      {"minimal", "PMA, TOC, pregap"},
      {"track", "a track"},
      {"unreserve", "unreserve a track"},
      {"trtail", "a track tail"},
      {"unclose", "unclose last session"},
      {"session", "last session"}};
  auto mode = std::find_if(modes.begin(), modes.end(),
                           [&](const auto& m) { return m.first == args.blank; });
  if (mode == modes.end()) {
    complain("Illegal blanking type '%s'.", args.blank.c_str());
    std::fputs("Use\tcdrecord blank=help\nto get a list of valid blanking options.\n", stderr);
    return 255;
  }
  printHeader(drive, args);
  if (!waitReady(drive)) return 255;
  printDriverChoice(drive);
  std::string type = drive.medium();
  if (type == "DVD+RW" || type == "DVD+R") {
    complain("Error: this media does not support blanking, ignoring.");
    complain("Cannot blank disk, aborting.");
    return 255;
  }
  if (args.verbose > 0) printAtip(drive);
  int speed = chooseSpeed(drive, args.speed);
  out("Starting to write CD/DVD at speed %5.1f in %s%s %s mode for %s session.\n",
      static_cast<double>(speed), args.dummy ? "dummy" : "real", "", "BLANK", "single");
  graceCountdown(drive, args);
  out("Performing OPC...\n");
  if (!drive.isErasable()) {
    Sense sense = senseIncompatibleFormat();
    traceCommand(0, "blank unit", {0xA1, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, drive.address(),
                 &sense);
    complain("Cannot blank disk, aborting.");
    return 255;
  }
  out("Blanking %s\n", mode->second.c_str());
  auto start = Clock::now();
  // A process that dies mid-blank does so half-way through.
  int milliseconds = drive.blankSeconds() * 1000;
  if (drive.faultActive("die-mid-write")) milliseconds /= 2;
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  if (drive.takeFault("medium-error")) {
    drive.save();
    Sense sense = senseWriteError();
    traceCommand(0, "blank unit", {0xA1, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, drive.address(),
                 &sense);
    complain("Cannot blank disk, aborting.");
    markDamaged(drive, args);
    return 255;
  }
  if (drive.takeFault("die-mid-write")) {
    if (!args.dummy) drive.setDiscState(DiscState::Damaged);
    drive.save();
    std::fflush(stdout);
    raise(SIGKILL);
  }
  if (!args.dummy) {
    const std::string& name = mode->first;
    if (name == "session" || name == "track") {
      drive.eraseLastSession();
    } else if (name == "unclose") {
      if (drive.discState() == DiscState::Closed) drive.setDiscState(DiscState::Appendable);
    } else if (name != "unreserve" && name != "trtail") {
      drive.eraseAll();
    }
  }
  out("Blanking time: %8.3fs\n", std::chrono::duration<double>(Clock::now() - start).count());
  if (args.eject) drive.setTrayOpen(true);
  drive.save();
  return 0;
}

}  // namespace sim
