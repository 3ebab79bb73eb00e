// The inspecting runs of the simulated cdrecord: bus scan, inquiry, table of
// contents, ATIP, multi-session information, tray.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "sim/CdrecordCommands.h"
#include "sim/CdrecordOutput.h"

namespace sim {

namespace {

// Minutes, seconds and frames of a block address as the TOC prints them
// (two seconds of pre-gap, 75 frames a second).
void msf(long lba, int& m, int& s, int& f) {
  // The shift puts block 0 at 150 frames, which splits into 00:02/00.
  long frames = lba + 150;
  // For block -11634 the count is -11484 and wraps to 438516, which gives 97:26/66. Without the
  // wrap, division and remainder would give negative parts.
  if (frames < 0) frames += 450000;  // lead-in addresses count back from 100 minutes
  m = static_cast<int>(frames / 4500);
  s = static_cast<int>((frames / 75) % 60);
  f = static_cast<int>(frames % 75);
}

// Gives exactly `width` characters, cutting longer text and filling shorter text with spaces, so
// "ABC" at width 4 becomes "ABC ". Empty text becomes all spaces.
std::string padded(const std::string& text, size_t width) {
  std::string result = text.substr(0, width);
  result.resize(width, ' ');
  return result;
}

}  // namespace

// Zero or a negative request means no speed was chosen and yields the maximum. A larger request is
// capped, so 52 on a medium limited to 16 gives 16. An empty drive is rated as if it held a CD-R.
int chooseSpeed(const SimDrive& drive, int requested) {
  int max = drive.maxSpeed(drive.hasMedium() ? drive.medium() : "CD-R");
  if (requested <= 0) return max;
  return std::min(requested, max);
}

// Opens the drives, groups them by bus and target, and prints a line per target. `drives` owns the
// objects while `buses` holds plain pointers into it, so the vector must outlive the map.
int runScanbus(const std::string& dir, bool atapi) {
  std::vector<std::unique_ptr<SimDrive>> drives;
  // An empty directory name leaves the list empty and so ends in the "Cannot open SCSI driver!"
  // failure below.
  if (!dir.empty())
    for (int n : SimDrive::numbers(dir)) drives.push_back(SimDrive::open(dir, n));
  if (atapi) {
    complain("WARNING: the ATAPI: method is considered deprecated on modern kernels!");
    std::fputs(
        "Using the ATA: method for this device now.\n"
        "To force the old ATAPI: method, replace ATAPI: with OLDATAPI:\n",
        stderr);
  }
  if (drives.empty()) {
    complain("No such file or directory. Cannot open SCSI driver!");
    std::fputs(
        "For possible targets try 'wodim --devices' or 'wodim -scanbus'.\n"
        "For possible transport specifiers try 'wodim dev=help'.\n",
        stderr);
    return 255;
  }
  std::fprintf(stderr, "scsidev: '%s'\n", atapi ? "ATA:" : "");
  std::fputs("Linux sg driver version: 3.5.36\nWodim version: 1.1.11\nSCSI buffer size: 64512\n",
             stderr);
  std::fflush(stderr);
  // bus -> target -> drives at that target (one line per lun)
  std::map<int, std::map<int, std::vector<SimDrive*>>> buses;
  for (auto& drive : drives) {
    // This filter runs after the test for no drives, so when it rejects them all the scan still
    // returns 0, with no bus lines.
    if (atapi ? !drive->onAtapiScan() : !drive->onScsiScan()) continue;
    // The maps keep buses and targets in ascending order, whatever order the drives were opened
    // in.
    buses[drive->bus()][drive->target()].push_back(drive.get());
  }
  for (auto& [bus, targets] : buses) {
    out("scsibus%d:\n", bus);
    // A bus gets its entry only together with a first drive, so rbegin() is valid here. Targets 0
    // to 7 are listed at least; a drive at target 9 extends the list to 9.
    int lastTarget = std::max(7, targets.rbegin()->first);
    for (int target = 0; target <= lastTarget; ++target) {
      auto it = targets.find(target);
      if (it == targets.end()) {
        // The second column is bus * 100 + target, so target 3 on bus 1 shows 103. An unoccupied
        // target is shown with lun 0 and a star.
        out("\t%d,%d,%d\t%3d) *\n", bus, target, 0, bus * 100 + target);
        continue;
      }
      std::vector<SimDrive*> luns = it->second;
      std::sort(luns.begin(), luns.end(),
                [](SimDrive* a, SimDrive* b) { return a->lun() < b->lun(); });
      // Drives sharing a target differ in the lun of the first column but show the same number in
      // the second, which leaves the lun out.
      for (SimDrive* drive : luns)
        out("\t%d,%d,%d\t%3d) '%s' '%s' '%s' Removable CD-ROM\n", bus, target, drive->lun(),
            bus * 100 + target, padded(drive->vendor(), 8).c_str(),
            padded(drive->model(), 16).c_str(), padded(drive->revision(), 4).c_str());
    }
  }
  return 0;
}

namespace {

void printDeviceLines(SimDrive& drive, const CdrecordArgs& args) {
  if (args.verbose == 0 && args.scsiVerbose == 0) return;
  std::fflush(stdout);
  std::fprintf(stderr, "scsidev: '%s'\n", args.dev.c_str());
  std::fprintf(stderr, "scsibus: %d target: %d lun: %d\n", drive.bus(), drive.target(),
               drive.lun());
  std::fputs("Linux sg driver version: 3.5.36\nWodim version: 1.1.11\nSCSI buffer size: 64512\n",
             stderr);
  std::fflush(stderr);
}

void printInquiryBlock(SimDrive& drive) {
  bool dvd = drive.canWrite("DVD-R") || drive.canWrite("DVD+R") || drive.canWrite("DVD+RW") ||
             drive.canWrite("DVD-RW");
  out("Device type    : Removable CD-ROM\n"
      "Version        : 0\n"
      "Response Format: 2\n"
      "Capabilities   : \n");
  out("Vendor_info    : '%.8s'\n", padded(drive.vendor(), 8).c_str());
  out("Identification : '%.16s'\n", padded(drive.model(), 16).c_str());
  out("Revision       : '%.4s'\n", padded(drive.revision(), 4).c_str());
  out("Device seems to be: %s.\n", dvd ? "Generic mmc2 DVD-R/DVD-RW" : "Generic mmc CD-RW");
  // A Blu-ray writer lists its MMC profiles, as wodim prints them; the
  // server learns the BD media from them.
  bool bdr = drive.canWrite("BD-R"), bdre = drive.canWrite("BD-RE");
  if (bdr || bdre) {
    if (bdre) out("Profile: 0x0043 (BD-RE)\n");
    if (bdr)
      out("Profile: 0x0042 (BD-R random recording)\nProfile: 0x0041 (BD-R sequential recording)\n");
    out("Profile: 0x0040 (BD-ROM)\n");
  }
}

}  // namespace

// Callers print this before waitReady(), so the drive is identified even when it turns out to have
// no usable disc. runInquiry() calls the two halves itself to put its command trace between them.
void printHeader(SimDrive& drive, const CdrecordArgs& args) {
  printDeviceLines(drive, args);
  printInquiryBlock(drive);
}

void printDriverChoice(const SimDrive& drive) {
  // wodim 1.1.11 takes its DVD driver for any DVD medium and then writes
  // or blanks it as it would a CD; the server tells a DVD by this line.
  if (drive.hasMedium() && !drive.trayOpen() && !drive.isCD()) {
    std::fflush(stdout);
    std::fputs("Found DVD media: using cdr_mdvd.\n", stderr);
    std::fflush(stderr);
  }
}

// Polls until the drive is ready or has no disc to offer, explaining a failure before returning
// false, so callers just return 255. The drive is saved after every poll, before the result is
// acted on.
bool waitReady(SimDrive& drive) {
  for (;;) {
    Readiness ready = drive.testUnitReady();
    drive.save();
    switch (ready) {
      case Readiness::Ready:
        return true;
      case Readiness::BecomingReady:
        // A negative fault value marks a drive that stays unready; without this exit the loop
        // would keep polling it.
        if (drive.faultActive("becoming-ready") &&
            drive.state().getInt("fault.becoming-ready", 0) < 0) {
          complain("CD/DVD-Recorder not ready.");
          return false;
        }
        continue;  // a counted fault: the real tool keeps asking until ready
      case Readiness::NoMedium:
      case Readiness::TrayOpen:
        complain("No disk / Wrong disk!");
        return false;
    }
  }
}

// Tests readiness once instead of calling waitReady(), and returns 0 whatever the result, because
// an inquiry is answered without a disc.
int runInquiry(SimDrive& drive, const CdrecordArgs& args) {
  printDeviceLines(drive, args);
  Readiness ready = drive.testUnitReady();
  drive.save();
  Sense sense;
  switch (ready) {
    case Readiness::Ready:
      break;
    case Readiness::NoMedium:
      sense = senseNoMediumTrayClosed();
      break;
    case Readiness::TrayOpen:
      sense = senseNoMediumTrayOpen();
      break;
    case Readiness::BecomingReady:
      sense = senseBecomingReady();
      break;
  }
  // The real tool eats a unit attention with a silent TEST UNIT READY; its
  // failure shows only with -V.
  if (args.scsiVerbose > 0)
    traceCommand(args.scsiVerbose, "test unit ready", {0x00, 0, 0, 0, 0, 0}, drive.address(),
                 ready == Readiness::Ready ? nullptr : &sense);
  // This needs no level check: with level 0 and no sense, traceCommand() prints nothing. The call
  // above needs one, since a sense is printed at any level.
  traceCommand(args.scsiVerbose, "inquiry", {0x12, 0, 0, 0, 0x24, 0}, drive.address(), nullptr);
  printInquiryBlock(drive);
  return 0;
}

// The sector size is printed for any medium, the remaining lines for recordable CDs only. Verbose
// write and blank runs print this block too.
void printAtip(SimDrive& drive) {
  out("Current Secsize: %d\n", drive.sectorBytes());
  if (!drive.isCD() || !drive.isRecordable()) return;
  long total = drive.totalBlocks();
  int m, s, f;
  out("ATIP info from disk:\n");
  out("  Indicated writing power: %d\n", drive.isErasable() ? 5 : 4);
  out("  Is not unrestricted\n");
  out(drive.isErasable() ? "  Is erasable\n" : "  Is not erasable\n");
  out("  Disk sub type: Medium Type A, high Beta category (A+) (3)\n");
  // The lead-in start depends on capacity: discs of 350000 blocks or more show 97:26/66, smaller
  // ones 97:24/01.
  long leadIn = total >= 350000 ? -11634 : -11849;
  msf(leadIn, m, s, f);
  out("  ATIP start of lead in:  %ld (%02d:%02d/%02d)\n", leadIn, m, s, f);
  // A disc of 359849 blocks gives 359999 frames and so shows 79:59/74.
  msf(total, m, s, f);
  out("  ATIP start of lead out: %ld (%02d:%02d/%02d)\n", total, m, s, f);
  out("Disk type:    %s\n",
      drive.isErasable() ? "Phase change" : "Short strategy type (Phthalocyanine or similar)");
  if (!drive.faultActive("no-manuf-index")) {
    out("Manuf. index: %d\n", drive.manufacturerIndex());
    out("Manufacturer: %s\n", drive.isErasable() ? "Ritek Co." : "CMC Magnetics Corporation");
  }
}

int runToc(SimDrive& drive, const CdrecordArgs& args) {
  printHeader(drive, args);
  if (!waitReady(drive)) return 255;
  const auto& tracks = drive.tracks();
  // A damaged disc reads as blank unless a failed write left its part on a
  // write-once medium (growisofs-dummy keeps it as a track): that part is in
  // the TOC, as a real drive shows it.
  if (tracks.empty() || drive.discState() == DiscState::Blank ||
      (drive.discState() == DiscState::Damaged && drive.isErasable())) {
    complain("Cannot read TOC header");
    complain("Cannot read TOC/PMA");
    return 255;
  }
  out("first: 1 last %d\n", static_cast<int>(tracks.size()));
  int m, s, f;
  for (size_t i = 0; i < tracks.size(); ++i) {
    const SimTrack& t = tracks[i];
    msf(t.start, m, s, f);
    out("track: %3d lba: %9ld (%9ld) %02d:%02d:%02d adr: %X control: %X mode: %d\n",
        static_cast<int>(i + 1), t.start, t.start * 4, m, s, f, 1, t.audio ? 0 : 4,
        t.audio ? -1 : t.mode);
  }
  const SimTrack& last = tracks.back();
  long leadOut = last.start + last.blocks;
  msf(leadOut, m, s, f);
  out("track:lout lba: %9ld (%9ld) %02d:%02d:%02d adr: %X control: %X mode: %d\n", leadOut,
      leadOut * 4, m, s, f, 1, last.audio ? 0 : 4, -1);
  return 0;
}

// The driver line depends on the medium, so it comes after waitReady(). A DVD still returns 0,
// with just the sector size from printAtip().
int runAtip(SimDrive& drive, const CdrecordArgs& args) {
  printHeader(drive, args);
  if (!waitReady(drive)) return 255;
  printDriverChoice(drive);
  printAtip(drive);
  return 0;
}

int runMsinfo(SimDrive& drive, const CdrecordArgs&) {
  // Nothing may come before the two numbers: programs read the first line.
  if (!waitReady(drive)) return 255;
  DiscState state = drive.discState();
  // Without an earlier session there is no offset to report. The refusals here go to standard
  // error, so standard output stays empty on failure.
  if (state == DiscState::Blank || state == DiscState::Damaged || drive.tracks().empty()) {
    complain("Cannot read session offset");
    return 255;
  }
  if (state == DiscState::Closed) {
    complain("Cannot read first writable address");
    return 255;
  }
  // The second number is the address at which SessionWriter will start the next session.
  out("%ld,%ld\n", drive.lastSessionStart(), drive.nextWritableAddress());
  return 0;
}

// Does not wait for readiness, so the tray can be moved with no disc in the drive.
int runTray(SimDrive& drive, const CdrecordArgs& args) {
  printHeader(drive, args);
  // Load comes before eject, so a run asking for both ends with the tray open.
  if (args.load) drive.setTrayOpen(false);
  if (args.eject) drive.setTrayOpen(true);
  drive.save();
  return 0;
}

}  // namespace sim
