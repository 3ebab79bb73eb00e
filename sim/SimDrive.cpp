/*
 * Keeps a simulated disc drive as a numbered directory holding a description file, a state file
 * and the image of the disc. Loading reads both files into memory and turns the state's track
 * entries into the list that the address and session calculations use. Changes to description,
 * state and tracks stay in memory until save() writes them, whereas the disc image is deleted, cut
 * or altered at once. A caller that changes a drive should therefore load it with its lock, change
 * it, and save before letting the object go. The lock is taken before the files are read, so two
 * such callers do not lose each other's changes.
 */
#include "sim/SimDrive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "core/Exception.h"
#include "os/Directory.h"

namespace sim {

namespace {

// Strips blanks around each item and drops empty ones, so "CD-R, ,CD-RW" gives two entries.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, ',')) {
    while (!part.empty() && part.front() == ' ') part.erase(0, 1);
    while (!part.empty() && part.back() == ' ') part.pop_back();
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// Only a whole, non-negative decimal number counts; "12x" and "-1" give the fallback. A plain "0"
// is valid and does override it.
long envNumber(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  return (end != text && *end == '\0' && value >= 0) ? value : fallback;
}

// "b,t,l" or "b,t" into three numbers; false when it is not such a text.
bool parseAddress(const std::string& text, int& bus, int& target, int& lun) {
  // Set by %n, which sscanf does not count in its result. Comparing it with the length rejects
  // trailing text: "1,2,3x" scans three numbers but consumes 5 of 6 characters.
  int consumed = 0;
  lun = 0;
  if (std::sscanf(text.c_str(), "%d,%d,%d%n", &bus, &target, &lun, &consumed) == 3 &&
      consumed == static_cast<int>(text.size()))
    return true;
  // The attempt above may have stored a third number before it failed; the two-number form means
  // unit 0.
  lun = 0;
  return std::sscanf(text.c_str(), "%d,%d%n", &bus, &target, &consumed) == 2 &&
         consumed == static_cast<int>(text.size());
}

// "/dev/scd3" and "/dev/sr3" name the same SCSI CD drive, and so does the
// drive's device file "<dir>/dev/sr3" in the simulation directory.
std::string canonicalDevice(const std::string& dir, std::string path) {
  // The directory is taken off first so that the scd rule sees its result too: with dir "/tmp/s",
  // "/tmp/s/dev/scd3" becomes "/dev/scd3" and then "/dev/sr3".
  std::string local = dir + "/dev/";
  if (!dir.empty() && path.rfind(local, 0) == 0) path = "/dev/" + path.substr(local.size());
  if (path.rfind("/dev/scd", 0) == 0) path = "/dev/sr" + path.substr(8);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

// Each name is the part after "fault." in the state file. setFault() and takeFault() do not check
// against this list, so a misspelt name is stored without complaint.
const std::vector<std::string>& SimDrive::faultNames() {
  static const std::vector<std::string> names = {
      "no-medium",      "open-tray",     "becoming-ready", "medium-error",       "may-not-fit",
      "no-manuf-index", "die-mid-write", "unreadable",     "corrupt-after-write"};
  return names;
}

// These words go into the state file and discState() reads them back, so the two functions must
// change together.
const char* discStateName(DiscState state) {
  switch (state) {
    case DiscState::Blank:
      return "blank";
    case DiscState::Appendable:
      return "appendable";
    case DiscState::Closed:
      return "closed";
    case DiscState::Damaged:
      return "damaged";
  }
  return "blank";
}

// An unset variable and an empty one both give an empty string.
std::string SimDrive::directoryFromEnvironment() {
  const char* dir = std::getenv("REDodorudSimulation");
  return dir == nullptr ? std::string() : std::string(dir);
}

// An entry counts as a drive only if its name is all digits and it contains a "drive" file, which
// leaves out the "dev" directory beside them. The numbers are sorted because a directory has no
// dependable order and find() takes the first as its default.
std::vector<int> SimDrive::numbers(const std::string& dir) {
  std::vector<int> result;
  Directory listing(dir);
  for (std::string name; listing.nextName(name);) {
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (access((dir + "/" + name + "/drive").c_str(), F_OK) != 0) continue;
    result.push_back(std::atoi(name.c_str()));
  }
  std::sort(result.begin(), result.end());
  return result;
}

SimDrive::SimDrive(std::string dir, int number)
    : path_(dir + "/" + std::to_string(number)), number_(number) {}

// The lock has a file of its own because saving renames new files over the old ones, and a lock on
// a replaced file would guard nothing. It lasts until lock_ is closed, and close-on-exec keeps it
// from programs started meanwhile.
void SimDrive::lock() {
  lock_.reset(::open((path_ + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!lock_) return;  // a read-only drive directory: run unlocked
  while (::flock(lock_.get(), LOCK_EX) != 0 && errno == EINTR) {
  }
}

// Waits until no one else holds the drive. Opening a drive this process already has open would
// wait for itself, since flock() treats the two descriptors as strangers.
std::unique_ptr<SimDrive> SimDrive::open(const std::string& dir, int number) {
  return load(dir, number, true);
}

// For looking only. Another process may save at any time, so saving a drive obtained this way
// could overwrite newer state.
std::unique_ptr<SimDrive> SimDrive::peek(const std::string& dir, int number) {
  return load(dir, number, false);
}

std::unique_ptr<SimDrive> SimDrive::load(const std::string& dir, int number, bool locked) {
  std::unique_ptr<SimDrive> drive(new SimDrive(dir, number));
  if (access((drive->path_ + "/drive").c_str(), F_OK) != 0)
    throw plainException(("No simulated drive " + drive->path_).c_str());
  // Must come before the reads below; state read first could be out of date by the time the lock
  // is granted.
  if (locked) drive->lock();
  drive->description_ = KeyValueFile::read(drive->path_ + "/drive");
  drive->state_ = KeyValueFile::read(drive->path_ + "/state");
  drive->loadTracks();
  return drive;
}

// Fills in a new drive in memory, without a lock; it exists on disk only after save(). Number 2,
// for example, gets address "0,2,0" and device "/dev/sr2".
std::unique_ptr<SimDrive> SimDrive::create(const std::string& dir, int number) {
  std::unique_ptr<SimDrive> drive(new SimDrive(dir, number));
  KeyValueFile& d = drive->description_;
  d.set("address", "0," + std::to_string(number) + ",0");
  d.set("scan", "scsi");
  d.set("vendor", "PLEXTOR");
  d.set("model", "CD-R   PX-W1210A");
  d.set("revision", "1.10");
  d.set("device", "/dev/sr" + std::to_string(number));
  d.set("media", "CD-R,CD-RW");
  d.set("speeds", "CD-R:12,CD-RW:10");
  d.set("throughput", "0");
  drive->state_.set("tray", "closed");
  drive->state_.set("medium", "none");
  drive->state_.set("disc", "blank");
  return drive;
}

// Accepts an address, with or without a bus prefix, or a device name; an empty text means the
// lowest-numbered drive. Returns null when nothing matches, and otherwise a drive that is open and
// locked.
std::unique_ptr<SimDrive> SimDrive::find(const std::string& dir, const std::string& spec) {
  std::vector<int> all = numbers(dir);
  if (all.empty()) return nullptr;
  if (spec.empty()) return open(dir, all.front());
  std::string rest = spec;
  int wantedBus = 0;  // 0 either, 1 SCSI, 2 ATAPI
  // Takes off at most one prefix: "ATAPI:0,1,0" leaves "0,1,0" and asks for the ATAPI bus.
  for (const char* prefix : {"OLDATAPI:", "ATAPI:", "ATA:"}) {
    if (rest.rfind(prefix, 0) == 0) {
      rest = rest.substr(std::string(prefix).size());
      wantedBus = 2;
      break;
    }
  }
  int bus, target, lun;
  bool isAddress = parseAddress(rest, bus, target, lun);
  // The drives are compared unlocked (this process may hold one of them
  // already, as a copy does); only the drive found is opened with its lock.
  int fallback = -1;
  for (int n : all) {
    std::unique_ptr<SimDrive> drive = load(dir, n, false);
    if (isAddress) {
      if (drive->bus() != bus || drive->target() != target || drive->lun() != lun) continue;
      // Two drives may share an address on different buses. The one on the wanted bus wins at
      // once; without a prefix that is SCSI. The first other match is kept in case no better one
      // turns up.
      bool preferred = wantedBus == 2 ? drive->onAtapiScan() : drive->onScsiScan();
      if (preferred) return open(dir, n);
      if (fallback < 0) fallback = n;
    } else if (canonicalDevice(dir, drive->device()) == canonicalDevice(dir, spec)) {
      return open(dir, n);
    }
  }
  return fallback >= 0 ? open(dir, fallback) : nullptr;
}

// The result of mkdir is ignored because the directory usually exists already; if it could not be
// made, the first write fails and throws.
void SimDrive::save() const {
  mkdir(path_.c_str(), 0755);
  description_.write(path_ + "/drive");
  std::string file = deviceFile();
  if (!file.empty()) {
    // The link is relative, so a simulation directory can be moved.
    std::string target = "../" + std::to_string(number_) + "/disc.img";
    char current[4096];
    // readlink() does not end the text with a zero byte, so the length it returns is used. A
    // negative result means that there is no such link, or that the name is something else.
    ssize_t n = readlink(file.c_str(), current, sizeof current - 1);
    if (n < 0 || std::string(current, static_cast<size_t>(n)) != target) {
      mkdir(file.substr(0, file.rfind('/')).c_str(), 0755);
      // symlink() does not replace an existing name, so the old entry has to go first.
      std::remove(file.c_str());
      if (symlink(target.c_str(), file.c_str()) != 0)
        throw plainException(("Cannot link " + file + ": " + std::strerror(errno)).c_str());
    }
  }
  // Works on a copy because save() is const. Removing the prefix also clears "tracks" and the
  // entries of erased tracks, which would otherwise linger beyond the new count.
  KeyValueFile state = state_;
  state.removePrefix("track");
  state.setInt("tracks", static_cast<long long>(tracks_.size()));
  for (size_t i = 0; i < tracks_.size(); ++i) {
    const SimTrack& t = tracks_[i];
    // loadTracks() reads these fields by position, so their order is the file format. A data track
    // might read "1 0 300 298 data 1".
    state.set("track" + std::to_string(i + 1),
              std::to_string(t.session) + " " + std::to_string(t.start) + " " +
                  std::to_string(t.blocks) + " " + std::to_string(t.dataBlocks) + " " +
                  (t.audio ? "audio" : "data") + " " + std::to_string(t.mode));
  }
  state.write(path_ + "/state");
}

void SimDrive::loadTracks() {
  tracks_.clear();
  long count = state_.getInt("tracks", 0);
  for (long i = 1; i <= count; ++i) {
    std::istringstream in(state_.get("track" + std::to_string(i)));
    SimTrack t;
    std::string kind;
    // A missing or garbled entry ends the list, and the tracks after it are dropped as well; the
    // next save() then writes the shorter list.
    if (!(in >> t.session >> t.start >> t.blocks >> t.dataBlocks >> kind >> t.mode)) break;
    t.audio = kind == "audio";
    tracks_.push_back(t);
  }
}

std::string SimDrive::address() const { return description_.get("address", "0,0,0"); }

int SimDrive::bus() const {
  int b = 0, t = 0, l = 0;
  parseAddress(address(), b, t, l);
  return b;
}

int SimDrive::target() const {
  int b = 0, t = 0, l = 0;
  parseAddress(address(), b, t, l);
  return t;
}

int SimDrive::lun() const {
  int b = 0, t = 0, l = 0;
  parseAddress(address(), b, t, l);
  return l;
}

// "both" satisfies this and onAtapiScan(); any other unknown word satisfies neither, though find()
// can still reach the drive by its address.
bool SimDrive::onScsiScan() const {
  std::string scan = description_.get("scan", "scsi");
  return scan == "scsi" || scan == "both";
}

bool SimDrive::onAtapiScan() const {
  std::string scan = description_.get("scan", "scsi");
  return scan == "atapi" || scan == "both";
}

std::string SimDrive::device() const {
  return description_.get("device", "/dev/sr" + std::to_string(number_));
}

// Gives a path only for a plain name directly under /dev/: "/dev/sr0" becomes "<dir>/dev/sr0". A
// further slash, ".." or a bare "/dev/" gives an empty string, and save() then makes no link.
std::string SimDrive::deviceFile() const {
  std::string name = device();
  if (name.rfind("/dev/", 0) != 0 || name.size() <= 5 || name.find("/", 5) != std::string::npos ||
      name.find("..") != std::string::npos)
    return "";
  size_t slash = path_.rfind('/');
  return path_.substr(0, slash) + "/dev/" + name.substr(5);
}

std::vector<std::string> SimDrive::writableMedia() const {
  return splitList(description_.get("media", "CD-R,CD-RW"));
}

bool SimDrive::canWrite(const std::string& type) const {
  std::vector<std::string> media = writableMedia();
  return std::find(media.begin(), media.end(), type) != media.end();
}

// Compares the whole type, so with "CD-R:12,CD-RW:10" a CD-RW gets 10 and not the CD-R entry. A
// listed speed is at least 1; a type that is not listed gets 4.
int SimDrive::maxSpeed(const std::string& type) const {
  for (const std::string& entry : splitList(description_.get("speeds"))) {
    size_t colon = entry.find(':');
    if (colon != std::string::npos && entry.substr(0, colon) == type)
      return std::max(1, std::atoi(entry.c_str() + colon + 1));
  }
  return 4;
}

// The environment takes precedence over the drive's description, even when it says 0.
long SimDrive::throughputKBps() const {
  return envNumber("REDodorudSimThroughput", description_.getInt("throughput", 0));
}

int SimDrive::graceStepMs() const {
  return static_cast<int>(
      envNumber("REDodorudSimGraceStepMs", description_.getInt("graceStepMs", 0)));
}

int SimDrive::blankSeconds() const {
  return static_cast<int>(description_.getInt("blankSeconds", 0));
}

// A missing value means 100, and anything outside 0 to 100 is pulled to the nearer end.
int SimDrive::fifo() const {
  return static_cast<int>(std::clamp<long long>(description_.getInt("fifo", 100), 0, 100));
}

long SimDrive::overburnBlocks() const { return description_.getInt("overburnBlocks", 9000); }

bool SimDrive::isErasable() const {
  std::string type = medium();
  return type == "CD-RW" || type == "DVD-RW" || type == "DVD+RW" || type == "BD-RE";
}

bool SimDrive::isBD() const { return medium() == "BD-R" || medium() == "BD-RE"; }

void SimDrive::setFormatted(bool spareAreas) {
  state_.set("formatted", "yes");
  state_.set("spare", spareAreas ? "yes" : "no");
}

// Judges by the name of the medium alone; whether this drive can write it, or the disc is already
// closed, has to be asked separately.
bool SimDrive::isRecordable() const {
  return hasMedium() && medium().find("ROM") == std::string::npos;
}

bool SimDrive::knownMedium(const std::string& type) {
  for (const char* known : {"CD-R", "CD-RW", "CD-ROM", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW",
                            "DVD-ROM", "BD-R", "BD-RE"})
    if (type == known) return true;
  return false;
}

// "DVD+" must be tested before "DVD", which matches it too. The minutes matter for CDs only: 74
// selects the smaller size, any other number the larger.
long SimDrive::defaultBlocks(const std::string& type, int minutes) {
  if (type.rfind("BD-", 0) == 0) return 12219392;
  if (type.rfind("DVD+", 0) == 0) return 2295104;
  if (type.rfind("DVD", 0) == 0) return 2298496;
  return minutes == 74 ? 336225 : 359849;
}

// Resets what the state knew of the old disc and deletes its image at once, before any save().
// Armed faults are kept. A block count of 0 or less selects the usual size for the type, and only
// BD-RE starts out marked as unformatted.
void SimDrive::insertMedium(const std::string& type, long blocks) {
  state_.set("medium", type);
  state_.set("disc", "blank");
  state_.setInt("blocks", blocks > 0 ? blocks : defaultBlocks(type));
  state_.setInt("manufIndex", type == "CD-RW" ? 25 : 3);
  state_.set("tray", "closed");
  state_.removePrefix("mmc.");  // the emulated drive's notes on the old medium
  state_.remove("spare");
  if (type == "BD-RE")
    state_.set("formatted", "no");
  else
    state_.remove("formatted");
  tracks_.clear();
  std::remove(imagePath().c_str());
}

// Leaves the tray as it was; the image is deleted at once.
void SimDrive::removeMedium() {
  state_.set("medium", "none");
  state_.set("disc", "blank");
  state_.remove("blocks");
  state_.removePrefix("mmc.");
  tracks_.clear();
  std::remove(imagePath().c_str());
}

// An unknown word in the state file reads as blank.
DiscState SimDrive::discState() const {
  std::string text = state_.get("disc", "blank");
  if (text == "appendable") return DiscState::Appendable;
  if (text == "closed") return DiscState::Closed;
  if (text == "damaged") return DiscState::Damaged;
  return DiscState::Blank;
}

void SimDrive::setDiscState(DiscState state) { state_.set("disc", discStateName(state)); }

long SimDrive::totalBlocks() const { return state_.getInt("blocks", defaultBlocks(medium())); }

int SimDrive::manufacturerIndex() const { return static_cast<int>(state_.getInt("manufIndex", 3)); }

// Relies on the tracks being in session order, so that the last one carries the highest number.
int SimDrive::sessionCount() const { return tracks_.empty() ? 0 : tracks_.back().session; }

// Finds the first track of the last session, which need not be the last track.
long SimDrive::lastSessionStart() const {
  if (tracks_.empty()) return 0;
  int last = tracks_.back().session;
  for (const SimTrack& t : tracks_)
    if (t.session == last) return t.start;
  return 0;
}

// Leaves a gap after the last session, longer after the first than after later ones. With a single
// track of 1000 blocks from 0 in session 1, the next address is 12400.
long SimDrive::nextWritableAddress() const {
  if (tracks_.empty()) return 0;
  const SimTrack& last = tracks_.back();
  return last.start + last.blocks + (last.session == 1 ? 11400 : 6900);
}

// An overfull disc gives 0 rather than a negative count. With 336225 blocks in total and the next
// address at 12400, 323825 are left.
long SimDrive::freeBlocks() const { return std::max(0L, totalBlocks() - nextWritableAddress()); }

// The first track decides for the whole image, since byte offsets are computed as block number
// times this size.
int SimDrive::sectorBytes() const {
  return (!tracks_.empty() && tracks_.front().audio) ? 2352 : 2048;
}

void SimDrive::eraseAll() {
  tracks_.clear();
  setDiscState(DiscState::Blank);
  std::remove(imagePath().c_str());
}

// Drops all tracks of the last session. If none remain the disc becomes blank; otherwise it can be
// appended to, even if it was closed before.
void SimDrive::eraseLastSession() {
  if (tracks_.empty()) {
    eraseAll();
    return;
  }
  int last = tracks_.back().session;
  std::erase_if(tracks_, [last](const SimTrack& t) { return t.session == last; });
  if (tracks_.empty()) {
    eraseAll();
    return;
  }
  // The image ends with the last block still recorded.
  const SimTrack& end = tracks_.back();
  // Cuts at the data actually recorded, not at the track's full length: a last track from 0 with
  // 298 data blocks of 2048 bytes leaves 610304 bytes.
  if (truncate(imagePath().c_str(),
               static_cast<off_t>(end.start + end.dataBlocks) * sectorBytes()) != 0) {
    // An image shorter than the layout already ends before; nothing to cut.
  }
  setDiscState(DiscState::Appendable);
}

// Only looks; unlike takeFault() it does not use up a count.
bool SimDrive::faultActive(const std::string& name) const {
  long count = state_.getInt("fault." + name, 0);
  return count != 0;
}

// Uses up one firing: 2 becomes 1, and 1 removes the entry. A negative count never runs out. The
// new count is lost unless the drive is saved afterwards.
bool SimDrive::takeFault(const std::string& name) {
  long count = state_.getInt("fault." + name, 0);
  if (count == 0) return false;
  if (count > 0) {
    if (count == 1)
      state_.remove("fault." + name);
    else
      state_.setInt("fault." + name, count - 1);
  }
  return true;
}

void SimDrive::setFault(const std::string& name, long count) {
  state_.setInt("fault." + name, count);
}

void SimDrive::clearFault(const std::string& name) { state_.remove("fault." + name); }

void SimDrive::clearFaults() { state_.removePrefix("fault."); }

// The order decides which fault is used up. An armed "open-tray" is taken even if the tray really
// is open, and the later faults then keep their counts for another call.
Readiness SimDrive::testUnitReady() {
  if (takeFault("open-tray") || trayOpen()) return Readiness::TrayOpen;
  if (takeFault("no-medium") || !hasMedium()) return Readiness::NoMedium;
  if (takeFault("becoming-ready")) return Readiness::BecomingReady;
  return Readiness::Ready;
}

// The size is tested first so that an empty write does not use up the fault. With start 0, 300
// blocks and 2048-byte sectors, the byte changed is at 150 * 2048 + 1024 = 308224.
bool SimDrive::corruptAfterWrite(long start, long blocks) {
  if (blocks <= 0 || !takeFault("corrupt-after-write")) return false;
  // One bit of the byte in the middle of what was written: with a file that
  // fills most of a session, it lands in the file's data.
  off_t at = (static_cast<off_t>(start) + blocks / 2) * sectorBytes() + sectorBytes() / 2;
  int fd = ::open(imagePath().c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char byte = 0;
  // Reading past the end of the image returns 0 bytes; nothing is then written and the result is
  // false, although the fault has been used up.
  bool done = pread(fd, &byte, 1, at) == 1;
  byte ^= 0x01;
  done = done && pwrite(fd, &byte, 1, at) == 1;
  ::close(fd);
  return done;
}

}  // namespace sim
