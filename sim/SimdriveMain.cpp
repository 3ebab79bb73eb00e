// simdrive: sets up the simulated drives under $REDodorudSimulation (or the
// directory given with --dir) for tests and the demo. Every simulated tool
// reads the same files.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "core/Exception.h"
#include "sim/SimDrive.h"

namespace {

// The fault names repeat SimDrive::faultNames(), which is what the command checks against, so a
// new fault has to be added in both places.
const char* const kUsage =
    "usage: simdrive [--dir DIR] COMMAND ...\n"
    "  add N [--address B,T,L] [--scan scsi|atapi|both] [--vendor V] [--model M]\n"
    "        [--revision R] [--device PATH] [--media CD-R,CD-RW,...] [--speeds CD-R:12,...]\n"
    "        [--throughput KBps] [--grace-step-ms MS] [--blank-seconds S]\n"
    "  set N KEY=VALUE...        change the drive description\n"
    "  insert N TYPE [blank|appendable|closed] [--blocks N] [--minutes 74|80]\n"
    "        [--image FILE]      TYPE: CD-R CD-RW CD-ROM DVD-R DVD-RW DVD+R DVD+RW DVD-ROM\n"
    "  remove N                  take the medium out\n"
    "  eject N | load N          open or close the tray\n"
    "  fault N NAME [COUNT]      NAME: no-medium open-tray becoming-ready medium-error\n"
    "                            may-not-fit no-manuf-index die-mid-write\n"
    "                            unreadable (a copy's master) corrupt-after-write;\n"
    "                            COUNT times, or until cleared when no COUNT\n"
    "  clear N [NAME]            remove one fault or all\n"
    "  show N | list\n";

// Exit status 2 marks a command line that was not understood; failures while carrying one out end
// with 1.
int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// Accepting digits alone keeps signs and path parts such as "../x" out of the drive's directory
// name.
int driveNumber(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    throw plainException(("not a drive number: " + text).c_str());
  return std::atoi(text.c_str());
}

// A file that cannot be opened prints nothing, as for a drive that has no state file yet.
void printFile(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) std::cout << "  " << line << '\n';
}

// Writes the image as the disc's only session of one data track.
void recordImage(sim::SimDrive& drive, const std::string& image, sim::DiscState state) {
  std::ifstream in(image, std::ios::binary);
  if (!in) throw plainException(("Cannot open " + image).c_str());
  std::ofstream outFile(drive.imagePath(), std::ios::binary | std::ios::trunc);
  outFile << in.rdbuf();
  // The position after the copy is the image's size. An empty source makes the stream insertion
  // fail, so it is refused here like a write error.
  long long bytes = outFile.tellp();
  if (!outFile || bytes <= 0) throw plainException(("Cannot copy " + image).c_str());
  sim::SimTrack track;
  // Rounds up to whole blocks: 5000 bytes give (5000 + 2047) / 2048 = 3 stored blocks, and with
  // the two run-out blocks the track occupies 5. Session 1 and start 0 are SimTrack's defaults,
  // which fit because the medium has just been inserted and has no tracks.
  track.dataBlocks = static_cast<long>((bytes + 2047) / 2048);
  track.blocks = track.dataBlocks + 2;
  drive.addTrack(track);
  drive.setDiscState(state);
}

// Returns the exit status and needs at least one argument, which main() makes sure of. "list" and
// "add" finish on their own; the other verbs share one drive opened under its lock, and those that
// change it go on to the save() at the end. A usage error returns before that, so it leaves the
// two text files as they were.
int command(const std::string& dir, std::vector<std::string> args) {
  const std::string& verb = args[0];
  if (verb == "list") {
    for (int n : sim::SimDrive::numbers(dir)) {
      // Opened with its lock, so the listing waits for a tool that is using the drive; the lock is
      // released before the next drive is opened.
      auto drive = sim::SimDrive::open(dir, n);
      std::cout << n << " " << drive->address() << " " << drive->device() << " '" << drive->vendor()
                << "' '" << drive->model() << "' " << drive->medium() << " "
                << sim::discStateName(drive->discState()) << (drive->trayOpen() ? " open" : "")
                << '\n';
    }
    return 0;
  }
  if (args.size() < 2) return usage();
  int n = driveNumber(args[1]);
  if (verb == "add") {
    auto drive = sim::SimDrive::create(dir, n);
    static const std::vector<std::pair<std::string, std::string>> options = {
        {"--address", "address"},
        {"--scan", "scan"},
        {"--vendor", "vendor"},
        {"--model", "model"},
        {"--revision", "revision"},
        {"--device", "device"},
        {"--media", "media"},
        {"--speeds", "speeds"},
        {"--throughput", "throughput"},
        {"--grace-step-ms", "graceStepMs"},
        {"--blank-seconds", "blankSeconds"}};
    // Options come in pairs of name and value. An unknown name or a missing value ends the command
    // before anything is saved.
    for (size_t i = 2; i < args.size(); i += 2) {
      auto it = std::find_if(options.begin(), options.end(),
                             [&](const auto& o) { return o.first == args[i]; });
      if (it == options.end() || i + 1 >= args.size()) return usage();
      drive->description().set(it->second, args[i + 1]);
    }
    drive->save();
    return 0;
  }
  auto drive = sim::SimDrive::open(dir, n);
  if (verb == "set") {
    for (size_t i = 2; i < args.size(); ++i) {
      // Splits at the first "=", so the value may contain more of them: "model=A=B" sets model to
      // "A=B".
      size_t eq = args[i].find('=');
      if (eq == std::string::npos) return usage();
      drive->description().set(args[i].substr(0, eq), args[i].substr(eq + 1));
    }
  } else if (verb == "insert") {
    if (args.size() < 3 || !sim::SimDrive::knownMedium(args[2])) return usage();
    std::string type = args[2];
    std::string status = "blank", image;
    long blocks = 0;
    for (size_t i = 3; i < args.size(); ++i) {
      if (args[i] == "--blocks" && i + 1 < args.size()) {
        blocks = std::atol(args[++i].c_str());
      } else if (args[i] == "--minutes" && i + 1 < args.size()) {
        // Shares the variable with --blocks, so whichever comes last on the command line wins. An
        // option without its value matches no branch and ends in the usage text.
        blocks = sim::SimDrive::defaultBlocks(type, std::atoi(args[++i].c_str()));
      } else if (args[i] == "--image" && i + 1 < args.size()) {
        image = args[++i];
      } else if (args[i] == "blank" || args[i] == "appendable" || args[i] == "closed") {
        status = args[i];
      } else {
        return usage();
      }
    }
    // Called only after every argument has been read, because it deletes the old disc.img at once
    // and a mistyped option must not cost the disc.
    drive->insertMedium(type, blocks);
    if (!image.empty()) {
      // With an image, any status but "appendable" records a closed disc, including the default
      // "blank".
      recordImage(*drive, image,
                  status == "appendable" ? sim::DiscState::Appendable : sim::DiscState::Closed);
    } else if (status != "blank") {
      throw plainException("a written medium needs --image FILE");
    }
  } else if (verb == "remove") {
    drive->removeMedium();
  } else if (verb == "eject" || verb == "load") {
    drive->setTrayOpen(verb == "eject");
  } else if (verb == "fault") {
    const auto& names = sim::SimDrive::faultNames();
    // The name is checked here because setFault() stores any name it is given.
    if (args.size() < 3 || std::find(names.begin(), names.end(), args[2]) == names.end())
      return usage();
    // Without a count the fault is stored as -1, which takeFault() never counts down.
    drive->setFault(args[2], args.size() > 3 ? std::atol(args[3].c_str()) : -1);
  } else if (verb == "clear") {
    if (args.size() > 2)
      drive->clearFault(args[2]);
    else
      drive->clearFaults();
  } else if (verb == "show") {
    // Prints the files as they are on disk while the drive's lock is held, and returns before
    // save() so that looking changes nothing.
    std::cout << "drive " << n << " (" << drive->directory() << ")\n";
    printFile(drive->directory() + "/drive");
    std::cout << "state\n";
    printFile(drive->directory() + "/state");
    return 0;
  } else {
    return usage();
  }
  drive->save();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string dir = sim::SimDrive::directoryFromEnvironment();
  // --dir is recognized only as the first argument and takes precedence over the environment.
  // Removing both words leaves the command at args[0].
  if (args.size() >= 2 && args[0] == "--dir") {
    dir = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty() || args[0] == "--help" || args[0] == "help") return usage();
  if (dir.empty()) {
    std::fputs("simdrive: set REDodorudSimulation or give --dir DIR\n", stderr);
    return 2;
  }
  // Creates the last level of the path only. It has to exist before "add", since save() makes just
  // the drive's own directory in it.
  if (access(dir.c_str(), F_OK) != 0 && mkdir(dir.c_str(), 0755) != 0) {
    std::fprintf(stderr, "simdrive: cannot create %s\n", dir.c_str());
    return 1;
  }
  try {
    return command(dir, args);
  } catch (Exception* e) {
    // Exceptions are thrown as pointers here, so the handler takes ownership to free the object
    // after printing.
    std::unique_ptr<Exception> owned(e);
    std::fprintf(stderr, "simdrive: %s\n", owned->what());
    return 1;
  }
}
