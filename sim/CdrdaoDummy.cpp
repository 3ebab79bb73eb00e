// cdrdao-dummy: the simulated cdrdao the server runs for CD copies while the
// configuration item `simulation` is on. It copies the first session of the
// disc in the simulated source drive onto the medium in the simulated
// writer, on the fly, and prints what Debian's cdrdao 1.2.4 prints for such
// a run (all of it on standard error, as the real tool does): the drive
// lines, the source's track table (verbose level 2, the default), the
// progress redrawn with carriage returns, and the "ERROR: " lines of a
// failed run with exit status 1.
//
// Faults: unreadable on the source drive fails the read half-way; on the
// writer medium-error fails the write half-way and die-mid-write kills the
// process (SIGKILL) half-way, leaving the copy damaged.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Exception.h"
#include "os/Io.h"
#include "sim/SetUserId.h"
#include "sim/SimDrive.h"
#include "sim/ToolMessages.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kBanner = "Cdrdao version 1.2.4 - (C) Andreas Mueller <andreas@daneb.de>";

const char* const kUsage =
    "Usage: cdrdao <command> [options] [toc-file]\n"
    "command:\n"
    "  show-toc   - prints out toc and exits\n"
    "  toc-info   - prints out short toc-file summary\n"
    "  toc-size   - prints total number of blocks for toc\n"
    "  read-toc   - create toc file from audio CD\n"
    "  read-cd    - create toc and rip audio data from CD\n"
    "  read-cddb  - contact CDDB server and add data as CD-TEXT to toc-file\n"
    "  show-data  - prints out audio data and exits\n"
    "  read-test  - reads all audio files and exits\n"
    "  disk-info  - shows information about inserted medium\n"
    "  discid     - prints out CDDB information\n"
    "  msinfo     - shows multi session info, output is suited for scripts\n"
    "  drive-info - shows drive information\n"
    "  unlock     - unlock drive after failed writing\n"
    "  blank      - blank a CD-RW\n"
    "  scanbus    - scan for devices\n"
    "  simulate   - shortcut for 'write --simulate'\n"
    "  write      - writes CD\n"
    "  copy       - copies CD\n"
    "\n"
    "\n"
    " Try 'cdrdao <command> -h' to get a list of available options\n";

const char* const kCopyUsage =
    "Usage: cdrdao copy [options]\n"
    "options:\n"
    "  --device [proto:]{<x,y,z>|device} - sets SCSI device of CD-writer\n"
    "  --source-device {<x,y,z>|device} - sets SCSI device of CD-ROM reader\n"
    "  --driver <id>           - force usage of specified driver\n"
    "  --source-driver <id>    - force usage of specified driver for source device\n"
    "  --simulate              - just perform a copy simulation\n"
    "  --speed <writing-speed> - selects writing speed\n"
    "  --rspeed <read-speed>   - selects reading speed\n"
    "  --multi                 - session will not be closed\n"
    "  --overburn              - allow one to overburn a medium\n"
    "  --eject                 - ejects cd after writing or simulation\n"
    "  --on-the-fly            - perform on-the-fly copy, no image file is created\n"
    "  --datafile <filename>   - name of temporary data file\n"
    "  --buffers #             - sets fifo buffer size (min. 10)\n"
    "  --session #             - select session\n"
    "  --fast-toc              - do not extract pre-gaps and index marks\n"
    "  --keepimage             - the image will not be deleted after copy\n"
    "  --paranoia-mode #       - DAE paranoia mode (0..3)\n"
    "  --reload                - reload the disk if necessary for writing\n"
    "  --force                 - force execution of operation\n"
    "  -v #                    - sets verbose level\n"
    "  -n                      - no pause before writing\n";

using sim::say;  // everything goes to standard error, like cdrdao's own messages

// The format attribute lets the compiler check the arguments against the text as it does for
// printf. GCC takes it on a declaration but not on a definition, hence the separate line.
void error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void error(const char* format, ...) {
  std::fputs("ERROR: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// What one copy run was asked for. The initial values hold for options left out; parseCopy
// overwrites them in word order, so the last of a repeated option wins.
struct CopyArgs {
  std::string device = "/dev/cdrecorder";
  std::string sourceDevice = "/dev/cdrom";
  std::string driver = "generic-mmc";
  std::string sourceDriver = "generic-mmc";
  bool simulate = false, multi = false, eject = false, pause = true, overburn = false;
  bool onTheFly = false;
  int speed = 0;  // 0: the drive's highest
  int verbose = 2;
  int session = 1;
};

// Parses the options of "copy"; false (after the real tool's message) when
// one is unknown or lacks its value.
bool parseCopy(const std::vector<std::string>& words, CopyArgs& a) {
  // Accepted without effect. The value is still consumed, so that it is not taken for an option of
  // its own, and then dropped.
  static const char* const kValued[] = {"--rspeed",
                                        "--buffers",
                                        "--datafile",
                                        "--paranoia-mode",
                                        "--tao-source-adjust",
                                        "--buffer-under-run-protection",
                                        "--write-speed-control",
                                        "--capacity",
                                        "--read-subchan",
                                        "--cddb-servers",
                                        "--cddb-timeout",
                                        "--cddb-directory"};
  // Accepted and ignored; the empty branch in the loop keeps them from being reported as illegal.
  static const char* const kFlags[] = {"--fast-toc",  "--keepimage", "--reload",     "--force",
                                       "--full-burn", "--swap",      "--tao-source", "--with-cddb"};
  // Word 0 is the command itself.
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Takes the word after the option and moves i onto it, so that the loop's own step then passes
    // both. When the option is the last word there is nothing to take, and the parse fails.
    auto value = [&](std::string& into) {
      if (i + 1 >= words.size()) {
        error("Missing argument after: %s", w.c_str());
        return false;
      }
      into = words[++i];
      return true;
    };
    std::string v;
    if (w == "--device") {
      if (!value(a.device)) return false;
    } else if (w == "--source-device") {
      if (!value(a.sourceDevice)) return false;
    } else if (w == "--driver") {
      if (!value(a.driver)) return false;
    } else if (w == "--source-driver") {
      if (!value(a.sourceDriver)) return false;
    } else if (w == "--speed" || w == "-v" || w == "--session") {
      if (!value(v)) return false;
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      // The number must fill the whole word and lie between 0 and 1000: "4x" leaves end on the x
      // and is refused, and so is "-1".
      if (*end != '\0' || n < 0 || n > 1000) {
        // Both texts share one argument list. The speed text has a single %s and uses only the
        // first argument, which must therefore be the value there and the option's name in the
        // other text.
        error(w == "--speed" ? "Illegal writing speed: %s" : "Invalid argument after %s: %s",
              w == "--speed" ? v.c_str() : w.c_str(), v.c_str());
        return false;
      }
      (w == "--speed" ? a.speed : w == "-v" ? a.verbose : a.session) = static_cast<int>(n);
    } else if (w == "--simulate") {
      a.simulate = true;
    } else if (w == "--multi") {
      a.multi = true;
    } else if (w == "--eject") {
      a.eject = true;
    } else if (w == "--overburn") {
      a.overburn = true;
    } else if (w == "--on-the-fly") {
      a.onTheFly = true;
    } else if (w == "-n") {
      a.pause = false;
    } else if (std::find_if(std::begin(kValued), std::end(kValued),
                            [&](const char* o) { return w == o; }) != std::end(kValued)) {
      if (!value(v)) return false;
    } else if (std::find_if(std::begin(kFlags), std::end(kFlags),
                            [&](const char* o) { return w == o; }) != std::end(kFlags)) {
    } else {
      error("Illegal option: %s", w.c_str());
      return false;
    }
  }
  return true;
}

// Minutes, seconds and frames at 75 blocks a second, or 4500 a minute: 302 blocks are 4 seconds
// and 2 frames, "00:04:02". No lead-in offset is added, so block 0 prints as 00:00:00.
std::string msf(long blocks) {
  char text[32];
  std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld", blocks / 4500, blocks / 75 % 60,
                blocks % 75);
  return text;
}

// An id other than generic-mmc-raw, even an unknown one, gets the plain driver's name; no id is
// refused.
const char* driverName(const std::string& id) {
  return id == "generic-mmc-raw" ? "Generic SCSI-3/MMC (raw writing) - Version 2.0"
                                 : "Generic SCSI-3/MMC - Version 2.0";
}

void deviceLines(const std::string& spec, const sim::SimDrive& drive, const std::string& driver) {
  say("%s: %s %s\tRev: %s\n", spec.c_str(), drive.vendor().c_str(), drive.model().c_str(),
      drive.revision().c_str());
  say("Using driver: %s (options 0x%04lx)\n\n", driverName(driver), 0L);
}

// Audio is decided first, so the mode number counts for data tracks only, and a number other than
// 2 reads as MODE1.
const char* modeName(const sim::SimTrack& t) {
  if (t.audio) return "AUDIO";
  return t.mode == 2 ? "MODE2_FORM1" : "MODE1";
}

// Fills the whole buffer or returns false with errno set by pread. Short reads continue where they
// stopped, and a read interrupted by a signal is repeated. The offset is passed explicitly, so the
// descriptor's own file position plays no part.
bool preadAll(int fd, char* p, size_t count, off_t offset) {
  while (count > 0) {
    ssize_t n = pread(fd, p, count, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {  // the image ends before the layout: a hole of zeros
      std::memset(p, 0, count);
      return true;
    }
    p += n;
    count -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// Owns one descriptor and closes it on every return of copy. A negative value means none, as for
// the writer's image in a simulation. Copying is deleted because two owners would close the same
// descriptor twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// The source drive "cannot be set up": no medium, an open tray.
bool sourceReady(sim::SimDrive& source, const CopyArgs& args) {
  // The state is saved before the answer is judged, so that a refused run stores it too.
  // BecomingReady gets one more warning line but is not waited for: the run fails as it does
  // without a medium.
  sim::Readiness ready = source.testUnitReady();
  source.save();
  if (ready == sim::Readiness::Ready) return true;
  if (ready == sim::Readiness::BecomingReady) say("WARNING: Unit not ready, still trying...\n");
  error("Unit not ready, giving up.");
  error("Cannot setup source device %s.", args.sourceDevice.c_str());
  return false;
}

// Runs the whole copy and returns the exit status. Drives are found and compared, then the
// source's tracks and the writer's medium are checked, and only then is an image opened. Tracks
// and disc state are recorded on the writer at the very end; a failure once the transfer has begun
// marks the disc damaged instead.
int copy(const CopyArgs& args) {
  std::string dir = sim::SimDrive::directoryFromEnvironment();
  if (dir.empty()) {
    error("Unable to open SCSI device %s: No such file or directory.", args.device.c_str());
    return 1;
  }
  // Which drives, compared before either is locked (one process must not
  // lock the same drive twice).
  int sourceNumber = -1;
  // Only the number outlives this statement; the found drive object is destroyed at its end,
  // before the writer is looked up.
  if (auto found = sim::SimDrive::find(dir, args.sourceDevice)) sourceNumber = found->number();
  std::unique_ptr<sim::SimDrive> target = sim::SimDrive::find(dir, args.device);
  say("%s\n", kBanner);
  if (!target) {
    error("Unable to open SCSI device %s: No such file or directory.", args.device.c_str());
    error("Cannot setup device %s.", args.device.c_str());
    return 1;
  }
  if (sourceNumber < 0) {
    error("Unable to open SCSI device %s: No such file or directory.", args.sourceDevice.c_str());
    error("Cannot setup source device %s.", args.sourceDevice.c_str());
    return 1;
  }
  // Numbers are compared, not the option texts, because one drive has several spellings: "0,0,0"
  // and "/dev/sr0" can name the same one.
  if (sourceNumber == target->number()) {
    error("Two different device are required for on-the-fly copying.");
    error("Please use option '--source-device x,y,z'.");
    return 1;
  }
  std::unique_ptr<sim::SimDrive> source = sim::SimDrive::open(dir, sourceNumber);
  deviceLines(args.sourceDevice, *source, args.sourceDriver);
  deviceLines(args.device, *target, args.driver);

  if (!sourceReady(*source, args)) return 1;
  std::vector<sim::SimTrack> tracks;
  for (const sim::SimTrack& t : source->tracks())
    if (t.session == args.session) tracks.push_back(t);
  // This test must precede front() and back() below, which are undefined on an empty vector. It
  // also catches a disc that has tracks but none in the chosen session.
  if (tracks.empty() || source->discState() == sim::DiscState::Blank) {
    error("Medium in source device is empty.");
    return 1;
  }
  // Addresses are shown and copied relative to the session's first track, so a session that starts
  // late on the source still begins at 0 in the table.
  const long first = tracks.front().start;
  const sim::SimTrack& last = tracks.back();
  // Measured from the first start to the last end, so gaps between tracks count. It can exceed the
  // sum of the track lengths.
  const long length = last.start + last.blocks - first;
  if (args.verbose >= 2) {
    say("Track   Mode    Flags  Start                Length\n");
    say("------------------------------------------------------------\n");
    for (size_t i = 0; i < tracks.size(); ++i) {
      const sim::SimTrack& t = tracks[i];
      say("%2d      %s   %x      %s(%6ld) ", static_cast<int>(i + 1), t.audio ? "AUDIO" : "DATA ",
          t.audio ? 0 : 4, msf(t.start - first).c_str(), t.start - first);
      say("%s(%6ld)\n", msf(t.blocks).c_str(), t.blocks);
    }
    say("Leadout %s   %x      %s(%6ld)\n\n", last.audio ? "AUDIO" : "DATA ", last.audio ? 0 : 4,
        msf(length).c_str(), length);
  }

  // The writer is tested after the table is printed, so a run refused for its writer still shows
  // the source's tracks.
  sim::Readiness ready = target->testUnitReady();
  target->save();
  if (ready != sim::Readiness::Ready) {
    error("Unit not ready, giving up.");
    return 1;
  }
  // Of the disc states, Closed and Damaged are turned away here, so a blank or appendable disc can
  // go on to the size checks.
  if (!target->isCD() || !target->isRecordable() || !target->canWrite(target->medium()) ||
      target->discState() == sim::DiscState::Closed ||
      target->discState() == sim::DiscState::Damaged) {
    error("Medium in recorder device is not empty and not appendable.");
    return 1;
  }
  const int secsize = source->sectorBytes();
  // Image offsets are block address times sector size, so mixing sizes would put new blocks on top
  // of old ones. A disc without tracks takes either size.
  if (!target->tracks().empty() && target->sectorBytes() != secsize) {
    error("Simulated drives store one sector size per disc; cannot add %s to this disc.",
          tracks.front().audio ? "audio" : "data");
    return 1;
  }
  const long free = target->freeBlocks();
  // An exact fit is allowed, and --overburn skips the check altogether.
  if (length > free && !args.overburn) {
    error("Length of toc (%s, %ld blocks) exceeds capacity of CD-R (%s, %ld blocks).",
          msf(length).c_str(), length, msf(free).c_str(), free);
    return 1;
  }

  // A requested speed can only lower the drive's highest: with a maximum of 12, a request for 4
  // gives 4, while 0 or 40 gives 12.
  int speed = target->maxSpeed(target->medium());
  if (args.speed > 0 && args.speed < speed) speed = args.speed;
  say("Starting on-the-fly CD copy %sat speed %d...\n", args.simulate ? "simulation " : "", speed);
  if (args.pause) {
    say("Pausing 10 seconds - hit CTRL-C to abort.\n");
    // Ten steps of the drive's configured length, so the wait matches the announced 10 seconds
    // only when a step is 1000 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * target->graceStepMs()));
  }
  say("Process can be aborted with QUIT signal (usually CTRL-\\).\n");
  say("Turning BURN-Proof on\n");

  // No O_TRUNC on the writer's image: an appendable disc keeps its earlier sessions there. A
  // simulation does not open it at all, so it cannot create or change the file.
  Fd in(::open(source->imagePath().c_str(), O_RDONLY | O_CLOEXEC));
  Fd out(args.simulate ? -1
                       : ::open(target->imagePath().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (in.fd < 0 || (!args.simulate && out.fd < 0)) {
    error("Cannot open %s.", (in.fd < 0 ? source->imagePath() : target->imagePath()).c_str());
    return 1;
  }
  // Taken and saved before the transfer although it strikes half-way, so the use is stored
  // whichever way the run ends.
  const bool unreadable = source->takeFault("unreadable");
  if (unreadable) source->save();

  // Both values are read before a track is added, since adding tracks would move them; all copied
  // tracks share this one session number and base address.
  const int session = target->sessionCount() + 1;
  const long base = target->nextWritableAddress();
  long long totalBytes = 0;
  // Counts dataBlocks, the blocks actually transferred, whereas the table and the capacity check
  // use the layout's blocks.
  for (const sim::SimTrack& t : tracks)
    totalBytes += static_cast<long long>(t.dataBlocks) * secsize;
  const long long halfway = std::max<long long>(totalBytes / 2, 1);
  const long totalMB = static_cast<long>(totalBytes >> 20);
  const long rate = target->throughputKBps();
  const int fifo = target->fifo();
  // Taken after the pause, so that the pacing below covers the transfer alone.
  auto start = Clock::now();
  long long done = 0;
  bool faultChecked = false;
  std::vector<char> buffer(64 * 1024);
  std::vector<sim::SimTrack> written;
  // Marks the writer's disc unusable and stores that at once. A simulation has written nothing, so
  // it leaves the disc as it was; callers that also took a fault must save by themselves.
  auto damage = [&] {
    if (args.simulate) return;
    target->setDiscState(sim::DiscState::Damaged);
    target->save();
  };
  for (size_t i = 0; i < tracks.size(); ++i) {
    const sim::SimTrack& t = tracks[i];
    say("Writing track %02d (mode %s/%s %s)...\n", static_cast<int>(i + 1), modeName(t),
        modeName(t), "");
    long long bytes = static_cast<long long>(t.dataBlocks) * secsize;
    long long trackDone = 0;
    long lastMB = -1;
    while (trackDone < bytes) {
      size_t want = static_cast<size_t>(std::min<long long>(buffer.size(), bytes - trackDone));
      off_t from = static_cast<off_t>(t.start) * secsize + trackDone;
      // Moves the track to the writer's free area with its distance from the session start kept:
      // with first 1000, start 1302 and base 5000 it lands at block 5302.
      off_t to = static_cast<off_t>(base + (t.start - first)) * secsize + trackDone;
      // Runs once per copy, before the chunk that reaches the middle is transferred. For 614,400
      // bytes the middle is 307,200: four chunks of 65,536 are done, and the fifth would reach
      // 327,680, so the fault strikes after 262,144 bytes.
      if (!faultChecked && done + static_cast<long long>(want) >= halfway) {
        faultChecked = true;
        // The source's fault comes first; the writer's faults are then not taken and stay set for
        // a later run.
        if (unreadable) {
          say("\n");
          error("Read error while copying data from track.");
          error("Writing failed.");
          error("On-the-fly CD copying failed.");
          damage();
          return 1;
        }
        if (target->takeFault("medium-error")) {
          // Needed besides damage(), which saves nothing in a simulation: the used fault must be
          // stored there as well.
          target->save();
          say("\n");
          error("Write data failed.");
          error("Writing failed.");
          error("On-the-fly CD copying failed.");
          damage();
          return 1;
        }
        if (target->takeFault("die-mid-write")) {
          // The state must be stored before the signal: SIGKILL cannot be caught, so neither later
          // statements nor destructors run. The extra save covers a simulation, where damage()
          // does nothing.
          damage();
          target->save();
          raise(SIGKILL);
        }
      }
      if (!preadAll(in.fd, buffer.data(), want, from)) {
        say("\n");
        error("Read error while copying data from track.");
        error("On-the-fly CD copying failed.");
        damage();
        return 1;
      }
      // A simulation skips only this write; it still reads the source and keeps the pace, so read
      // errors show up in it too.
      if (!args.simulate && !os::writeAllAt(out.fd, buffer.data(), want, to)) {
        say("\n");
        error("Writing of data failed: %s", std::strerror(errno));
        error("On-the-fly CD copying failed.");
        damage();
        return 1;
      }
      trackDone += static_cast<long long>(want);
      done += static_cast<long long>(want);
      // Each deadline is counted from the start of the transfer, so time lost in slow reads is
      // caught up instead of added. At 600 KB/s, 614,400 bytes are due after exactly one second. A
      // rate of 0 turns the pacing off.
      if (rate > 0)
        std::this_thread::sleep_until(start +
                                      std::chrono::microseconds(done * 1000000 / (rate * 1024LL)));
      // Redraws only when the whole megabyte count changes. Because lastMB starts at -1 for each
      // track, the first chunk prints a line even when the count is still 0.
      if ((done >> 20) != lastMB) {
        lastMB = static_cast<long>(done >> 20);
        say("Wrote %ld of %ld MB (Buffer %3d%%).\r", lastMB, totalMB, fifo);
      }
    }
    // The new track keeps the source's mode and lengths and changes only its session and address.
    // It waits in written, so a copy that fails in a later track adds none of them.
    sim::SimTrack copy = t;
    copy.session = session;
    copy.start = base + (t.start - first);
    written.push_back(copy);
  }
  say("Wrote %ld blocks. Buffer fill min %d%%/max %d%%.\n", length, std::max(0, fifo - 1), 100);
  if (!args.simulate) {
    for (const sim::SimTrack& t : written) target->addTrack(t);
    // Without --multi the disc is closed, and a later copy onto it is refused.
    target->setDiscState(args.multi ? sim::DiscState::Appendable : sim::DiscState::Closed);
  }
  // Applies to a simulation too. The save after it stores tracks, disc state and tray together.
  if (args.eject) target->setTrayOpen(true);
  target->save();
  say("%s\n",
      args.simulate ? "Simulation finished successfully." : "Writing finished successfully.");
  say("On-the-fly CD copying finished successfully.\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  sim::dropSetUserId();
  std::vector<std::string> words(argv + 1, argv + argc);
  // No command prints the usage without an error line, but the exit status is still 1.
  if (words.empty()) {
    say("%s\n\n%s", kBanner, kUsage);
    return 1;
  }
  if (words[0] != "copy") {
    error("Illegal command: %s", words[0].c_str());
    say("%s\n\n%s", kBanner, kUsage);
    return 1;
  }
  // Help is recognized only as the single word after "copy"; next to other options, -h reaches
  // parseCopy and is an illegal option.
  if (words.size() == 2 && (words[1] == "-h" || words[1] == "--help")) {
    say("%s\n\n%s\n", kBanner, kCopyUsage);
    return 1;
  }
  CopyArgs args;
  if (!parseCopy(words, args)) {
    say("%s\n\n%s\n", kBanner, kCopyUsage);
    return 1;
  }
  try {
    return copy(args);
  } catch (Exception* e) {
    // Exceptions are thrown as pointers here, so the handler owns the object and must delete it;
    // the unique_ptr does so after the message is printed.
    std::unique_ptr<Exception> owned(e);
    error("%s", owned->what());
    return 1;
  }
}
