// One simulated CD/DVD drive: its description, its tray and medium, and the
// disc image a reader of the medium sees. Shared by every simulated tool
// (cdrecord-dummy, growisofs-dummy, cdrdao-dummy, ...) and by `simdrive`,
// which sets drives up for tests and the demo.
//
// On disk, the drives live in the directory named by the environment variable
// REDodorudSimulation; drive n is the subdirectory "n" holding
//   drive     description (key=value): address, scan, vendor, model,
//             revision, device, media, speeds, throughput, ...
//   state     tray and medium (key=value): tray, medium, disc, blocks,
//             manufIndex, the track layout track1..trackN, faults fault.NAME
//   disc.img  the bytes a reader of the medium would see: block b of the
//             disc at offset b * sectorBytes. Sessions are written at their
//             own addresses, so the gap between two sessions (lead-out,
//             lead-in, pre-gap) is a hole of zeros in a sparse file.
// and the drive's device file: for a device "/dev/NAME" (the default
// "/dev/srN"), "dev/NAME" in the simulation directory is a symbolic link to
// the drive's disc.img. Tools that read the disc as a file (genisoimage -M,
// the verify tool) open it as they would open the real device; while the
// medium is blank the link dangles, as reading an empty drive fails. Every
// simulated tool accepts that path as well as "/dev/NAME" for the drive.
// The README of the project documents the keys. Writes of the two text files
// replace them atomically; a drive is changed by one simulated tool at a time
// (the server runs one tool per drive at once), and set-up commands are run
// between tool runs.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "os/FileDescriptor.h"
#include "sim/KeyValueFile.h"

namespace sim {

enum class DiscState { Blank, Appendable, Closed, Damaged };

// What TEST UNIT READY reports.
enum class Readiness { Ready, NoMedium, TrayOpen, BecomingReady };

struct SimTrack {
  int session = 1;      // from 1
  long start = 0;       // first block (LBA)
  long blocks = 0;      // blocks the track occupies, run-out blocks included
  long dataBlocks = 0;  // blocks of it stored in disc.img from `start` on
  bool audio = false;
  int mode = 1;  // data: 1 (mode 1) or 2 (XA mode 2); audio: 0
};

class SimDrive {
 public:
  // The fault names `simdrive fault` accepts.
  static const std::vector<std::string>& faultNames();

  // The directory of REDodorudSimulation, or "" when the variable is unset.
  static std::string directoryFromEnvironment();
  // Numbers of the drives present in `dir`, ascending.
  static std::vector<int> numbers(const std::string& dir);
  // Loads drive `number`; throws Exception* when it does not exist.
  static std::unique_ptr<SimDrive> open(const std::string& dir, int number);
  // Loads drive `number` without its lock, to look at its description only
  // (the emulated drive maps device names with it while a tool may hold the
  // lock); never saved.
  static std::unique_ptr<SimDrive> peek(const std::string& dir, int number);
  // A new drive with default description and an empty closed tray, not yet
  // saved. Existing files of that number are replaced by save().
  static std::unique_ptr<SimDrive> create(const std::string& dir, int number);
  // The drive a tool's device argument names: "b,t,l" (or "b,t"), with an
  // optional transport prefix "ATAPI:", "ATA:", "OLDATAPI:" (prefers drives on
  // that bus), or a device file such as "/dev/sr0" ("/dev/scdN" and
  // "/dev/srN" name the same drive). Empty `spec`: the first drive. Null
  // when nothing matches.
  static std::unique_ptr<SimDrive> find(const std::string& dir, const std::string& spec);

  // Writes description and state (creating the drive directory).
  void save() const;

  // ---- description
  int number() const { return number_; }
  const std::string& directory() const { return path_; }
  std::string imagePath() const { return path_ + "/disc.img"; }
  std::string address() const;  // "bus,target,lun"
  int bus() const;
  int target() const;
  int lun() const;
  bool onScsiScan() const;   // scan=scsi or both (default scsi)
  bool onAtapiScan() const;  // scan=atapi or both
  std::string vendor() const { return description_.get("vendor"); }
  std::string model() const { return description_.get("model"); }
  std::string revision() const { return description_.get("revision"); }
  std::string device() const;
  // The readable device file in the simulation directory (see above); ""
  // when the device is not a "/dev/" name.
  std::string deviceFile() const;
  // Media types the drive writes ("media=CD-R,CD-RW").
  std::vector<std::string> writableMedia() const;
  bool canWrite(const std::string& type) const;
  // Highest write speed for a type ("speeds=CD-R:12,CD-RW:10"); 4 if unset.
  int maxSpeed(const std::string& type) const;
  // Simulated write rate in KB/s, 0 = as fast as possible (the default). The
  // environment variable REDodorudSimThroughput overrides every drive.
  long throughputKBps() const;
  // Milliseconds per grace-time second (default 0; REDodorudSimGraceStepMs
  // overrides), and seconds a blank takes (default 0).
  int graceStepMs() const;
  int blankSeconds() const;
  // Fifo percentage the writing tools report (default 100).
  int fifo() const;
  // Extra blocks a medium takes with overburning (default 9000).
  long overburnBlocks() const;
  KeyValueFile& description() { return description_; }

  // ---- tray and medium
  bool trayOpen() const { return state_.get("tray", "closed") == "open"; }
  void setTrayOpen(bool open) { state_.set("tray", open ? "open" : "closed"); }
  // "none" or the medium type: CD-R, CD-RW, CD-ROM, DVD-R, DVD-RW, DVD+R,
  // DVD+RW, DVD-ROM, BD-R, BD-RE.
  std::string medium() const { return state_.get("medium", "none"); }
  bool hasMedium() const { return medium() != "none"; }
  bool isCD() const { return medium().rfind("CD", 0) == 0; }
  bool isErasable() const;  // CD-RW, DVD-RW, DVD+RW, BD-RE
  bool isBD() const;        // BD-R, BD-RE
  // A BD-RE must be formatted before it is written (a new one is not);
  // state key "formatted". Spare areas (defect management, state key
  // "spare"): formatted onto a BD-RE by dvd+rw-format, onto a blank BD-R by
  // growisofs, unless told not to. With them the drive writes at half speed.
  bool formatted() const { return state_.get("formatted", "yes") == "yes"; }
  void setFormatted(bool spareAreas);
  bool spareAreas() const { return state_.get("spare", "no") == "yes"; }
  bool isRecordable() const;  // not a pressed (-ROM) disc
  // Puts a new medium into the drive and closes the tray; the old disc
  // image is removed. `blocks` 0 takes the type's usual capacity.
  void insertMedium(const std::string& type, long blocks);
  void removeMedium();
  DiscState discState() const;
  void setDiscState(DiscState state);
  long totalBlocks() const;
  int manufacturerIndex() const;
  KeyValueFile& state() { return state_; }

  // ---- track layout
  const std::vector<SimTrack>& tracks() const { return tracks_; }
  int sessionCount() const;
  // First block of the last session's first track; 0 when blank.
  long lastSessionStart() const;
  // Where the next session's first track starts: 0 on a blank disc, else the
  // end of the last session plus its lead-out, the new lead-in and pre-gap
  // (11400 blocks after the first session, 6900 after later ones).
  long nextWritableAddress() const;
  // Blocks still writable: the total less the next writable address.
  long freeBlocks() const;
  // Bytes per block in disc.img: 2352 when the first track is audio.
  int sectorBytes() const;
  void addTrack(const SimTrack& track) { tracks_.push_back(track); }
  // Forgets the layout, keeping disc.img (a tool rewriting it in place).
  void clearTracks() { tracks_.clear(); }
  // Blanking: the whole disc, or only the last session.
  void eraseAll();
  void eraseLastSession();

  // ---- faults: fault.NAME=count, -1 for a fault that stays
  bool faultActive(const std::string& name) const;
  // True when the fault is set; a counted fault loses one count.
  bool takeFault(const std::string& name);
  void setFault(const std::string& name, long count);
  void clearFault(const std::string& name);
  void clearFaults();
  // The fault corrupt-after-write: flips one bit in the middle of the
  // blocks [start, start + blocks) of disc.img, as a medium that reads back
  // wrong after a write that reported success. True when it struck.
  bool corruptAfterWrite(long start, long blocks);
  // The answer to TEST UNIT READY, with faults taken into account (a
  // counted becoming-ready fault loses one count per call).
  Readiness testUnitReady();

  // Capacity of a medium type in blocks: CD 80 min 359849, 74 min 336225
  // (minutes 74), DVD-R(W) 2298496, DVD+R(W) 2295104, BD-R and BD-RE
  // (single layer) 12219392.
  static long defaultBlocks(const std::string& type, int minutes = 80);
  static bool knownMedium(const std::string& type);

 private:
  SimDrive(std::string dir, int number);
  static std::unique_ptr<SimDrive> load(const std::string& dir, int number, bool locked);
  void loadTracks();
  void storeTracks();
  // Takes the drive's lock file: every tool run and every simdrive command
  // reads, changes and saves the state under it, so a medium inserted while
  // an inquiry runs is never overwritten by the inquiry's save.
  void lock();

  std::string path_;
  int number_;
  FileDescriptor lock_;  // held from open() until the object is destroyed (closing releases it)
  KeyValueFile description_;
  KeyValueFile state_;
  std::vector<SimTrack> tracks_;
};

const char* discStateName(DiscState state);

}  // namespace sim
