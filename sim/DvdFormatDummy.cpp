// dvd+rw-format-dummy: the simulated dvd+rw-format (dvd+rw-tools 7.1) on
// the simulated drives under $REDodorudSimulation:
//   dvd+rw-format [-force[=full]] [-lead-out|-blank[=full]] /dev/dvd
// It prints the real tool's lines on standard error: the banner, "* 4.7GB
// DVD+RW media detected.", then "* formatting 0.0%" redrawn with backspaces
// as the format proceeds (the drive's blankSeconds set its duration).
// A blank DVD+RW, DVD-RW or BD-RE is formatted; a written one is refused
// unless -force (or -blank) is given, and is then erased (on a BD-RE the
// quick re-format that blanks it). A BD-RE gets spare areas (defect
// management: the drive then writes at half speed) unless -ssa=none is
// given. Other media are refused.
// Faults: medium-error fails FORMAT UNIT with sense data half-way;
// die-mid-write kills the process half-way.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "core/Exception.h"
#include "sim/SetUserId.h"
#include "sim/SimDrive.h"
#include "sim/ToolMessages.h"

namespace {

int fatalStart(int errnum) { return 0x80 | errnum; }

using sim::say;

const char* kBanner =
    "* BD/DVD\xC2\xB1RW/-RAM format utility by <appro@fy.chalmers.se>, version 7.1.\n";

int run(int argc, char** argv) {
  say("%s", kBanner);
  std::string device;
  bool force = false;
  bool spareAreas = true;  // a BD-RE is formatted with spare areas unless -ssa=none
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("-force", 0) == 0 || arg.rfind("-blank", 0) == 0) {
      force = true;
    } else if (arg == "-ssa=none") {
      spareAreas = false;
    } else if (arg == "-lead-out" || arg.rfind("-ssa", 0) == 0) {
    } else if (!arg.empty() && arg[0] == '-') {
      device.clear();
      break;
    } else {
      device = arg;
    }
  }
  if (device.empty()) {
    say("- usage: %s [-force[=full]] [-lead-out|-blank[=full]]\n", argv[0]);
    say("         [-ssa[=none|default|max|XXXm]] /dev/dvd\n");
    return 1;
  }
  std::string dir = sim::SimDrive::directoryFromEnvironment();
  std::unique_ptr<sim::SimDrive> drive = dir.empty() ? nullptr : sim::SimDrive::find(dir, device);
  if (!drive) {
    say(":-( unable to open(\"%s\"): %s\n", device.c_str(), std::strerror(ENOENT));
    return fatalStart(ENOENT);
  }
  if (drive->trayOpen() || !drive->hasMedium() || drive->takeFault("no-medium") ||
      drive->takeFault("open-tray")) {
    drive->save();
    say(":-( unable to open(\"%s\"): %s\n", device.c_str(), std::strerror(ENOMEDIUM));
    return fatalStart(ENOMEDIUM);
  }
  const std::string medium = drive->medium();
  if ((medium != "DVD+RW" && medium != "DVD-RW" && medium != "BD-RE") || !drive->canWrite(medium)) {
    say(":-( mounted media doesn't appear to be DVD\xC2\xB1RW, DVD-RAM or Blu-ray\n");
    return fatalStart(EMEDIUMTYPE);
  }
  double gigabytes = static_cast<double>(drive->totalBlocks()) * 2048 / 1e9;
  if (medium == "BD-RE")
    say("* %.1fGB BD media detected.\n", gigabytes);
  else if (medium == "DVD+RW")
    say("* %.1fGB DVD+RW media detected.\n", gigabytes);
  else
    say("* %.1fGB DVD-RW media in %s mode detected.\n", gigabytes,
        drive->tracks().empty() ? "Sequential" : "Restricted Overwrite");
  if (!drive->tracks().empty() && !force) {
    long long kib = 0;
    const sim::SimTrack& last = drive->tracks().back();
    kib = (last.start + last.blocks) * 2;
    say("- media is already formatted, lead-out is currently at\n");
    say("  %lld KiB which is %.1f%% of total capacity.\n", kib,
        100.0 * static_cast<double>(kib) / (static_cast<double>(drive->totalBlocks()) * 2));
    say("- you have the option to re-run %s with:\n", argv[0]);
    say("  -force     to enforce new format (not recommended)\n");
    return 0;
  }

  // The progress is redrawn in place: backspaces over the previous value.
  const int steps = 20;
  const int stepMs = drive->blankSeconds() * 1000 / steps;
  std::string shown = "0.0%";
  say("* formatting %s", shown.c_str());
  for (int step = 1; step <= steps; ++step) {
    std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    if (step == steps / 2) {
      if (drive->takeFault("medium-error")) {
        drive->setDiscState(sim::DiscState::Damaged);
        drive->save();
        say("\n:-[ FORMAT UNIT failed with SK=3h/ASC=31h/ACQ=00h]: %s\n", std::strerror(EIO));
        return 1;
      }
      if (drive->takeFault("die-mid-write")) {
        drive->setDiscState(sim::DiscState::Damaged);
        drive->save();
        raise(SIGKILL);
      }
    }
    char value[32];
    std::snprintf(value, sizeof value, "%.1f%%", 100.0 * step / steps);
    say("%s%s", std::string(shown.size(), '\b').c_str(), value);
    shown = value;
  }
  say("\n");
  drive->eraseAll();
  if (medium == "BD-RE") drive->setFormatted(spareAreas);
  drive->save();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  sim::dropSetUserId();
  try {
    return run(argc, argv);
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    say(":-( %s\n", owned->what());
    return 1;
  }
}
