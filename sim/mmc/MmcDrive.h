// The MMC drive in user space: answers the SCSI MMC commands that the real
// tools (wodim, growisofs, dvd+rw-format, cdrdao) send through SG_IO, for one
// simulated drive of the REDodorudSimulation directory (sim/SimDrive).
//
// The drive's description, tray, medium and finished tracks are the
// SimDrive's files, so a drive outlives each tool run and every other
// simulated tool and `simdrive` sees the same disc. Each command loads the
// drive under its lock, answers and saves what changed; what only lasts
// while one tool runs (the sense of the last command, the write parameters
// of mode page 05, a cue sheet) is kept in this object.
//
// The written blocks are the SimDrive's disc.img (2048 bytes a block, 2352
// when the first track is audio). A track being written is recorded in the
// drive's state at each write ("mmc.open" lists the open session's tracks),
// so a tool that dies in the middle leaves a write-once disc written, never
// blank: the next command that finds such a track closes it into the layout
// and marks the disc damaged, as a real medium stays after a failed write.
//
// Not thread-safe: the preload layer serialises calls to one drive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

class SimDrive;
struct SimTrack;

class MmcDrive {
 public:
  // Data direction of a command, as SG_IO names it.
  enum class Direction { None, ToDevice, FromDevice };

  struct Result {
    int status = 0;          // 0 GOOD, 2 CHECK CONDITION
    uint8_t sense[18] = {};  // fixed-format sense data when status is 2
    size_t transferred = 0;  // bytes of data moved (the rest is residual)
  };

  MmcDrive(std::string simulationDir, int number);
  ~MmcDrive();

  // Runs one command: `cdb` of `cdbLength` bytes, `data` of `length` bytes
  // moving in `direction`.
  Result execute(const uint8_t* cdb, int cdbLength, Direction direction, uint8_t* data,
                 size_t length);

  int number() const { return number_; }
  // What the fault die-mid-write does to the tool: SIGKILL to this process
  // (tests put something that leaves the test running).
  void setDieAction(std::function<void()> die) { die_ = std::move(die); }

 private:
  struct Reply;
  // The open session's tracks (the last one possibly still open).
  struct OpenTrack {
    long start = 0;
    long written = 0;  // blocks stored from start on
    long size = 0;     // blocks the track takes (run-out and reservations)
    bool audio = false;
    int mode = 1;
  };

  void dispatch(SimDrive& drive, const uint8_t* cdb, Direction direction, uint8_t* data,
                size_t length, Reply& reply);

  // Queries.
  void inquiry(SimDrive& drive, const uint8_t* cdb, Reply& reply);
  void getConfiguration(SimDrive& drive, const uint8_t* cdb, Reply& reply);
  void modeSense(SimDrive& drive, const uint8_t* cdb, bool ten, Reply& reply);
  void modeSelect(const uint8_t* data, size_t length, bool ten, Reply& reply);
  void readCapacity(SimDrive& drive, Reply& reply);
  void readDiscInformation(SimDrive& drive, Reply& reply);
  void readTrackInformation(SimDrive& drive, const uint8_t* cdb, Reply& reply);
  void readToc(SimDrive& drive, const uint8_t* cdb, Reply& reply);
  void readFormatCapacities(SimDrive& drive, Reply& reply);
  void readDvdStructure(SimDrive& drive, const uint8_t* cdb, Reply& reply);
  void getPerformance(SimDrive& drive, const uint8_t* cdb, Reply& reply);
  void eventStatus(SimDrive& drive, const uint8_t* cdb, Reply& reply);
  void readBufferCapacity(const uint8_t* cdb, Reply& reply);
  void mechanismStatus(SimDrive& drive, Reply& reply);
  void readSubChannel(SimDrive& drive, const uint8_t* cdb, Reply& reply);

  // Changes.
  void write(SimDrive& drive, long lba, long blocks, const uint8_t* data, size_t length,
             Reply& reply);
  void read(SimDrive& drive, long lba, long blocks, bool cd, const uint8_t* cdb, Reply& reply);
  void closeTrackSession(SimDrive& drive, const uint8_t* cdb, Reply& reply);
  void synchronizeCache(SimDrive& drive, Reply& reply);
  void blank(SimDrive& drive, const uint8_t* cdb, Reply& reply);
  void formatUnit(SimDrive& drive, Reply& reply);
  void reserveTrack(SimDrive& drive, const uint8_t* cdb, Reply& reply);
  void startStop(SimDrive& drive, const uint8_t* cdb, Reply& reply);
  void sendCueSheet(const uint8_t* data, size_t length, Reply& reply);
  // A blank or format that takes the drive's blankSeconds: that many polls
  // (TEST UNIT READY, REQUEST SENSE) answer not ready (04/`ascq`) with the
  // progress rising, whatever the clock says.
  void startBusy(SimDrive& drive, int ascq);

  // The layout as the drive reports it: the finished tracks and the open
  // session's.
  std::vector<SimTrack> layout(const SimDrive& drive) const;
  std::vector<OpenTrack> openTracks(const SimDrive& drive) const;
  void storeOpenTracks(SimDrive& drive, const std::vector<OpenTrack>& tracks) const;
  // Where the next write of the open session (or a new one) goes.
  long nextWritable(const SimDrive& drive) const;
  // A write-once disc left with an open track by a tool that died.
  void adoptLeftOvers(SimDrive& drive);
  // Moves the open tracks into the layout; `close` closes the disc.
  void finishSession(SimDrive& drive, bool close);
  bool overwritable(const SimDrive& drive) const;  // DVD+RW, DVD-RW restricted
  bool formatted(const SimDrive& drive) const;
  int discStatus(const SimDrive& drive) const;

  std::string dir_;
  int number_;
  uint8_t lastSense_[18] = {};
  // Mode page 05 as the tool selected it (write type, test write, multi
  // session, data block type).
  uint8_t writeParameters_[52] = {};
  std::vector<uint8_t> cueSheet_;
  bool preventRemoval_ = false;  // PREVENT ALLOW MEDIUM REMOVAL of this run
  bool leftOversChecked_ = false;
  bool wroteThisRun_ = false;
  std::function<void()> die_;
};

}  // namespace sim
