/*
 * Answers SCSI MMC commands for a simulated optical drive. execute opens a SimDrive for the one
 * command, dispatch checks busy and readiness and picks a handler by operation code, the handler
 * fills a Reply, and execute turns that into status, sense and data and saves the drive if the
 * Reply says it changed. Written blocks go straight to the image file, while their track waits in
 * the saved text "mmc.open" until a close or a cache flush makes it a finished track. Write
 * parameters, cue sheet, last sense and removal lock live in this object and are not saved, so a
 * tool must send MODE SELECT before the writes that depend on it.
 */
#include "sim/mmc/MmcDrive.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>

#include "core/Exception.h"
#include "sim/SimDrive.h"

namespace sim {

namespace {

// SCSI MMC operation codes the drive answers.
enum Op : uint8_t {
  kTestUnitReady = 0x00,
  kRequestSense = 0x03,
  kFormatUnit = 0x04,
  kInquiry = 0x12,
  kModeSelect6 = 0x15,
  kModeSense6 = 0x1A,
  kStartStop = 0x1B,
  kPreventAllow = 0x1E,
  kReadFormatCapacities = 0x23,
  kReadCapacity = 0x25,
  kRead10 = 0x28,
  kWrite10 = 0x2A,
  kSeek10 = 0x2B,
  kWriteVerify10 = 0x2E,
  kVerify10 = 0x2F,
  kSynchronizeCache = 0x35,
  kReadSubChannel = 0x42,
  kReadToc = 0x43,
  kGetConfiguration = 0x46,
  kEventStatus = 0x4A,
  kReadDiscInformation = 0x51,
  kReadTrackInformation = 0x52,
  kReserveTrack = 0x53,
  kSendOpc = 0x54,
  kModeSelect10 = 0x55,
  kRepairTrack = 0x58,
  kModeSense10 = 0x5A,
  kCloseTrackSession = 0x5B,
  kReadBufferCapacity = 0x5C,
  kSendCueSheet = 0x5D,
  kBlank = 0xA1,
  kSendKey = 0xA3,
  kReportKey = 0xA4,
  kRead12 = 0xA8,
  kWrite12 = 0xAA,
  kGetPerformance = 0xAC,
  kReadDvdStructure = 0xAD,
  kSetStreaming = 0xB6,
  kSetCdSpeed = 0xBB,
  kMechanismStatus = 0xBD,
  kReadCd = 0xBE,
};

// MMC profiles.
constexpr int kProfileCdRom = 0x08, kProfileCdR = 0x09, kProfileCdRw = 0x0A, kProfileDvdRom = 0x10,
              kProfileDvdR = 0x11, kProfileDvdRwSeq = 0x14, kProfileDvdPlusRw = 0x1A,
              kProfileDvdPlusR = 0x1B;

// An unknown name, including the "none" that getConfiguration uses for an absent medium, gives 0.
// That is reported as the current profile and is left out of the profile list.
int profileOf(const std::string& medium) {
  if (medium == "CD-ROM") return kProfileCdRom;
  if (medium == "CD-R") return kProfileCdR;
  if (medium == "CD-RW") return kProfileCdRw;
  if (medium == "DVD-ROM") return kProfileDvdRom;
  if (medium == "DVD-R") return kProfileDvdR;
  if (medium == "DVD-RW") return kProfileDvdRwSeq;
  if (medium == "DVD+RW") return kProfileDvdPlusRw;
  if (medium == "DVD+R") return kProfileDvdPlusR;
  return 0;
}

// Big-endian, and higher bits of the value are dropped. The vector must already reach to at + 1,
// since nothing is resized here.
void put16(std::vector<uint8_t>& v, size_t at, long value) {
  v[at] = static_cast<uint8_t>(value >> 8);
  v[at + 1] = static_cast<uint8_t>(value);
}
void put24(std::vector<uint8_t>& v, size_t at, long value) {
  v[at] = static_cast<uint8_t>(value >> 16);
  put16(v, at + 1, value);
}
// Going through uint32_t makes a negative value come out in two's complement: -1 is stored as FF
// FF FF FF, which readDiscInformation uses for an address that no longer exists.
void put32(std::vector<uint8_t>& v, size_t at, long value) {
  uint32_t u = static_cast<uint32_t>(value);
  v[at] = static_cast<uint8_t>(u >> 24);
  v[at + 1] = static_cast<uint8_t>(u >> 16);
  v[at + 2] = static_cast<uint8_t>(u >> 8);
  v[at + 3] = static_cast<uint8_t>(u);
}
long get16(const uint8_t* p) { return (p[0] << 8) | p[1]; }
long get24(const uint8_t* p) { return (p[0] << 16) | get16(p + 1); }
// Signed on purpose: FF FF FF 6A is -150, the start of the first pre-gap, so writes to negative
// addresses arrive as such. A 32-bit block count with its top bit set also turns negative and is
// caught by the "blocks <= 0" tests.
long get32(const uint8_t* p) {
  return static_cast<int32_t>((static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) |
                              p[3]);
}

// Minutes, seconds, frames of a logical block address (the lead-in's
// negative addresses count back from 100 minutes).
void msf(long lba, uint8_t& m, uint8_t& s, uint8_t& f) {
  // Block 0 becomes 150 frames, so 00:02:00, and -150 becomes 00:00:00. The constant 450150 is 100
  // minutes of 4500 frames plus the same 150: -11634 gives 438516, which is 97:26:66.
  long abs = lba >= -150 ? lba + 150 : lba + 450150;
  m = static_cast<uint8_t>(abs / 4500);
  s = static_cast<uint8_t>(abs / 75 % 60);
  f = static_cast<uint8_t>(abs % 75);
}
// The leading zero byte makes the result four bytes wide, so a field can hold either this or a
// put32 address at the same offset.
void putMsf(std::vector<uint8_t>& v, size_t at, long lba) {
  v[at] = 0;
  msf(lba, v[at + 1], v[at + 2], v[at + 3]);
}

// DVDs are recorded in groups of 16 blocks, so track ends are padded to that: 0 stays 0, 16 stays
// 16 and 17 becomes 32.
long roundUp16(long blocks) { return (blocks + 15) / 16 * 16; }

// CD write speed units: 1x is 176.4 KB/s for CDs, 1385 KB/s for DVDs.
long kbPerSecond(int speed, bool cd) { return cd ? speed * 1764L / 10 : speed * 1385L; }

constexpr size_t kTrackBytesMax = 1u << 26;  // a single command never moves more
constexpr long kDieAfterBlocks = 64;         // die-mid-write strikes after these

}  // namespace

// What a command answers: the data it returns and its sense.
struct MmcDrive::Reply {
  std::vector<uint8_t> data;
  bool check = false;
  uint8_t key = 0, asc = 0, ascq = 0;
  bool changed = false;  // the drive's files must be saved
  size_t consumed = 0;   // bytes of data taken (writes)
  long progress = -1;    // progress indication of a not-ready sense, of 65536

  // Data already put together is dropped, so a refused command returns sense alone. The changed
  // flag is left as it is, which lets a failing command still have the drive saved.
  void fail(uint8_t k, uint8_t a, uint8_t q) {
    check = true;
    key = k;
    asc = a;
    ascq = q;
    data.clear();
  }
  void invalidField() { fail(0x05, 0x24, 0x00); }
};

MmcDrive::MmcDrive(std::string simulationDir, int number)
    : dir_(std::move(simulationDir)), number_(number), die_([] { raise(SIGKILL); }) {
  // Mode page 05 as a drive starts: track at once, data mode 1, no test
  // write, single session, 150 blocks of audio pause.
  writeParameters_[0] = 0x05;
  // The page length does not count the two header bytes: 0x32 is 50, which matches the 52 bytes
  // that modeSense copies out. The indexes used on this array count from the header, so index 2
  // holds the write type and index 3 the track mode and multi-session bits.
  writeParameters_[1] = 0x32;
  writeParameters_[2] = 0x01;
  writeParameters_[3] = 0x04;
  writeParameters_[4] = 0x08;
  writeParameters_[15] = 150;
}

MmcDrive::~MmcDrive() = default;

MmcDrive::Result MmcDrive::execute(const uint8_t* cdb, int cdbLength, Direction direction,
                                   uint8_t* data, size_t length) {
  Result result;
  Reply reply;
  if (cdbLength < 6) {
    reply.fail(0x05, 0x20, 0x00);
  } else {
    try {
      std::unique_ptr<SimDrive> drive = SimDrive::open(dir_, number_);
      // The check belongs to the first command of this object, before dispatch: open tracks found
      // then come from an earlier run, while those found later are this run's own and must stay
      // open. The flag is set first, so an exception does not bring the check back in the middle
      // of a session.
      if (!leftOversChecked_) {
        leftOversChecked_ = true;
        adoptLeftOvers(*drive);
      }
      dispatch(*drive, cdb, direction, data, length, reply);
      // This also runs after a failed command if it set changed. A fault that was used up has to
      // stay used up, and a busy countdown has to move on, although the tool gets an error.
      if (reply.changed) drive->save();
    } catch (Exception* e) {
      // Exceptions are thrown as pointers here, so the handler owns the object and must free it.
      // An exception from save lands here too and makes a command fail whose handler had
      // succeeded.
      std::unique_ptr<Exception> owned(e);
      reply.fail(0x04, 0x44, 0x00);  // internal target failure
    }
  }
  if (reply.check) {
    // Status 2 is CHECK CONDITION. The sense is in fixed format (0x70), with 10 in byte 7 for the
    // bytes that follow the first eight, 18 in all.
    result.status = 2;
    result.sense[0] = 0x70;
    result.sense[2] = reply.key;
    result.sense[7] = 10;
    result.sense[12] = reply.asc;
    result.sense[13] = reply.ascq;
    // Progress 0 is a real value, sent at the start of a blank, so -1 marks its absence.
    if (reply.progress >= 0) {
      result.sense[15] = 0x80;  // sense-key specific: progress indication
      result.sense[16] = static_cast<uint8_t>(reply.progress >> 8);
      result.sense[17] = static_cast<uint8_t>(reply.progress);
    }
    // Kept for a later REQUEST SENSE, which dispatch answers from this copy.
    std::memcpy(lastSense_, result.sense, sizeof lastSense_);
  } else if (cdb[0] != kRequestSense) {
    // A success resets the kept sense to "no sense". REQUEST SENSE itself is left out, so asking
    // twice gives the same answer twice.
    std::memset(lastSense_, 0, sizeof lastSense_);
    lastSense_[0] = 0x70;
    lastSense_[7] = 10;
  }
  if (direction == Direction::FromDevice && !reply.check) {
    // Handlers build their full answer whatever allocation length the command gives, and it is cut
    // here to the caller's buffer. A 34-byte answer into 8 bytes transfers 8, and a short answer
    // reports its own size.
    size_t n = std::min(length, reply.data.size());
    if (n > 0) std::memcpy(data, reply.data.data(), n);
    result.transferred = n;
  } else if (direction == Direction::ToDevice && !reply.check) {
    result.transferred = length;
  }
  return result;
}

void MmcDrive::dispatch(SimDrive& drive, const uint8_t* cdb, Direction direction, uint8_t* data,
                        size_t length, Reply& reply) {
  const uint8_t op = cdb[0];
  // Commands that need a medium in a closed tray.
  bool needsMedium = true;
  // These are answered with the tray open or empty. An operation code that is not listed counts as
  // needing a medium, so a new command that must work without one has to be added here as well as
  // in the switch below.
  switch (op) {
    case kInquiry:
    case kRequestSense:
    case kGetConfiguration:
    case kModeSense6:
    case kModeSense10:
    case kModeSelect6:
    case kModeSelect10:
    case kStartStop:
    case kPreventAllow:
    case kEventStatus:
    case kMechanismStatus:
    case kReadBufferCapacity:
    case kSetCdSpeed:
    case kSetStreaming:
    case kGetPerformance:
    case kReadFormatCapacities:
    case kReportKey:
      needsMedium = false;
      break;
    default:
      break;
  }
  // A blank or format started with its duration (the drive's blankSeconds,
  // counted in the tool's polls): not ready, with its progress.
  if (drive.state().has("mmc.busy") &&
      (op == kTestUnitReady || op == kRequestSense || needsMedium)) {
    // The text is "ascq:total:left". If it cannot be read, left stays 0 and the entry is removed
    // below, so a bad value cannot hold the drive busy for ever.
    long total = 0, left = 0;
    int ascq = 4;
    std::sscanf(drive.state().get("mmc.busy").c_str(), "%d:%ld:%ld", &ascq, &total, &left);
    reply.changed = true;
    // With "7:10:10" the first poll reports progress 0 and stores 9 left, the second reports 65536
    // / 10 = 6553, and the tenth 58982. The eleventh finds 0 left, drops the entry and goes on as
    // usual. As left is at least 1 here, the progress stays below 65536 and fits its two bytes.
    if (left > 0 && total > 0) {
      drive.state().set("mmc.busy", std::to_string(ascq) + ":" + std::to_string(total) + ":" +
                                        std::to_string(left - 1));
      long progress = (total - left) * 65536 / total;
      // REQUEST SENSE delivers the not-ready state as its data with good status, while the other
      // commands fail with it. Both ways count as one poll.
      if (op == kRequestSense) {
        reply.data.assign(18, 0);
        reply.data[0] = 0x70, reply.data[2] = 0x02, reply.data[7] = 10;
        reply.data[12] = 0x04, reply.data[13] = static_cast<uint8_t>(ascq);
        reply.data[15] = 0x80;
        reply.data[16] = static_cast<uint8_t>(progress >> 8);
        reply.data[17] = static_cast<uint8_t>(progress);
        return;
      }
      reply.fail(0x02, 0x04, static_cast<uint8_t>(ascq));
      reply.progress = progress;
      return;
    }
    drive.state().remove("mmc.busy");
  }
  if (op == kTestUnitReady || needsMedium) {
    Readiness ready = drive.testUnitReady();
    reply.changed = true;  // counted faults lose a count
    if (ready == Readiness::TrayOpen) return reply.fail(0x02, 0x3A, 0x02);
    if (ready == Readiness::NoMedium) return reply.fail(0x02, 0x3A, 0x01);
    if (ready == Readiness::BecomingReady) return reply.fail(0x02, 0x04, 0x01);
  }
  // For a command that brings no data from the host, the handlers below get null and length 0, so
  // the buffer is not taken for a parameter list. modeSelect and write then do nothing, and
  // sendCueSheet refuses.
  const bool toDevice = direction == Direction::ToDevice;
  switch (op) {
    case kPreventAllow:
      // Lives in this object and ends with it. startStop looks at it before opening the tray.
      preventRemoval_ = cdb[4] & 0x01;
      return;
    // TEST UNIT READY has had its answer from the checks above. The others are accepted without
    // effect, so that tools which send them as routine go on.
    case kTestUnitReady:
    case kSetCdSpeed:
    case kSetStreaming:
    case kSendOpc:
    case kSeek10:
    case kVerify10:
    case kRepairTrack:
      return;
    case kRequestSense:
      reply.data.assign(lastSense_, lastSense_ + sizeof lastSense_);
      // Before the first answered command the kept sense is all zero, which is not a valid sense
      // header, so the format and length bytes are filled in.
      if (reply.data[0] == 0) reply.data[0] = 0x70, reply.data[7] = 10;
      return;
    case kInquiry:
      return inquiry(drive, cdb, reply);
    case kGetConfiguration:
      return getConfiguration(drive, cdb, reply);
    case kModeSense6:
      return modeSense(drive, cdb, false, reply);
    case kModeSense10:
      return modeSense(drive, cdb, true, reply);
    case kModeSelect6:
      return modeSelect(toDevice ? data : nullptr, toDevice ? length : 0, false, reply);
    case kModeSelect10:
      return modeSelect(toDevice ? data : nullptr, toDevice ? length : 0, true, reply);
    case kReadCapacity:
      return readCapacity(drive, reply);
    case kReadDiscInformation:
      return readDiscInformation(drive, reply);
    case kReadTrackInformation:
      return readTrackInformation(drive, cdb, reply);
    case kReadToc:
      return readToc(drive, cdb, reply);
    case kReadFormatCapacities:
      return readFormatCapacities(drive, reply);
    case kReadDvdStructure:
      return readDvdStructure(drive, cdb, reply);
    case kGetPerformance:
      return getPerformance(drive, cdb, reply);
    case kEventStatus:
      return eventStatus(drive, cdb, reply);
    case kReadBufferCapacity:
      return readBufferCapacity(cdb, reply);
    case kMechanismStatus:
      return mechanismStatus(drive, reply);
    case kReadSubChannel:
      return readSubChannel(drive, cdb, reply);
    // The forms of one command differ in the width of their block count: 16 bits in the 10-byte
    // ones, 32 in the 12-byte ones and 24 in READ CD. The address is at byte 2 in each of them.
    case kWrite10:
    case kWriteVerify10:
      return write(drive, get32(cdb + 2), get16(cdb + 7), toDevice ? data : nullptr,
                   toDevice ? length : 0, reply);
    case kWrite12:
      return write(drive, get32(cdb + 2), get32(cdb + 6), toDevice ? data : nullptr,
                   toDevice ? length : 0, reply);
    case kRead10:
      return read(drive, get32(cdb + 2), get16(cdb + 7), false, cdb, reply);
    case kRead12:
      return read(drive, get32(cdb + 2), get32(cdb + 6), false, cdb, reply);
    case kReadCd:
      return read(drive, get32(cdb + 2), get24(cdb + 6), true, cdb, reply);
    case kCloseTrackSession:
      return closeTrackSession(drive, cdb, reply);
    case kSynchronizeCache:
      return synchronizeCache(drive, reply);
    case kBlank:
      return blank(drive, cdb, reply);
    case kFormatUnit:
      return formatUnit(drive, reply);
    case kReserveTrack:
      return reserveTrack(drive, cdb, reply);
    case kStartStop:
      return startStop(drive, cdb, reply);
    case kSendCueSheet:
      return sendCueSheet(toDevice ? data : nullptr, toDevice ? length : 0, reply);
    default:
      return reply.fail(0x05, 0x20, 0x00);  // invalid command operation code
  }
}

// ---------------------------------------------------------------- queries

void MmcDrive::inquiry(SimDrive& drive, const uint8_t* cdb, Reply& reply) {
  if (cdb[1] & 0x01) return reply.invalidField();  // no vital product data pages
  std::vector<uint8_t>& v = reply.data;
  v.assign(36, 0);
  v[0] = 0x05;  // CD/DVD device
  v[1] = 0x80;  // removable
  v[2] = 0x00;
  v[3] = 0x32;  // ATAPI, response data format 2
  // Bytes that follow this one: 36 - 5 = 31.
  v[4] = 31;
  auto text = [&v](size_t at, size_t width, const std::string& s) {
    // The fields have a fixed width, so a long name is cut and a short one filled with blanks,
    // without a terminating zero.
    for (size_t i = 0; i < width; ++i) v[at + i] = i < s.size() ? s[i] : ' ';
  };
  text(8, 8, drive.vendor());
  text(16, 16, drive.model());
  text(32, 4, drive.revision());
}

void MmcDrive::getConfiguration(SimDrive& drive, const uint8_t* cdb, Reply& reply) {
  const int rt = cdb[1] & 0x03;
  const long start = get16(cdb + 2);
  // A disc in an open tray counts as no medium, which makes the current profile 0 and turns off
  // the medium's features.
  const std::string medium = drive.hasMedium() && !drive.trayOpen() ? drive.medium() : "none";
  const int current = profileOf(medium);
  bool dvdDrive = false, cdWriter = false;
  std::vector<int> profiles;
  for (const std::string& type : drive.writableMedia()) {
    int p = profileOf(type);
    if (p) profiles.push_back(p);
    if (type.rfind("DVD", 0) == 0) dvdDrive = true;
    if (type.rfind("CD", 0) == 0) cdWriter = true;
  }
  profiles.push_back(kProfileCdRom);
  if (dvdDrive) profiles.push_back(kProfileDvdRom);
  // Sorting must come before unique, which drops only neighbouring duplicates. The order is
  // descending, so a CD writer lists CD-RW (0x0A), CD-R (0x09), CD-ROM (0x08).
  std::sort(profiles.begin(), profiles.end(), std::greater<int>());
  profiles.erase(std::unique(profiles.begin(), profiles.end()), profiles.end());
  auto has = [&profiles](int p) { return std::count(profiles.begin(), profiles.end(), p) > 0; };
  // Works because the three CD profiles are consecutive numbers and the DVD ones lie above them.
  // Profile 0 is neither.
  const bool cd = current >= kProfileCdRom && current <= kProfileCdRw;
  const bool dvd = current >= kProfileDvdRom;

  std::vector<uint8_t>& v = reply.data;
  v.assign(8, 0);
  put16(v, 6, current);
  // Appends one feature if the request wants it. Request type 2 asks for the one feature numbered
  // start, type 1 for current features from start on, and type 0 for everything from start on. The
  // calls below go in ascending code order, which is how the answer must list them.
  auto feature = [&](int code, bool isCurrent, std::vector<uint8_t> body, int version = 0) {
    if (code < start) return;
    if (rt == 2 && code != start) return;
    if (rt == 1 && !isCurrent) return;
    size_t at = v.size();
    v.resize(at + 4 + body.size());
    put16(v, at, code);
    // Version from bit 2 up, persistent in bit 1 for codes 0 to 3, current in bit 0. The core
    // feature with version 1 gives 0x04 | 0x02 | 0x01 = 0x07.
    v[at + 2] = static_cast<uint8_t>((version << 2) | (code <= 3 ? 0x02 : 0) | (isCurrent ? 1 : 0));
    v[at + 3] = static_cast<uint8_t>(body.size());
    std::copy(body.begin(), body.end(), v.begin() + static_cast<long>(at) + 4);
  };
  // Four bytes per profile: its number, whether it is the current one, and a reserved byte. The
  // feature's length byte follows from the size of this list.
  std::vector<uint8_t> list;
  for (int p : profiles) {
    list.push_back(static_cast<uint8_t>(p >> 8));
    list.push_back(static_cast<uint8_t>(p));
    list.push_back(p == current ? 1 : 0);
    list.push_back(0);
  }
  feature(0x0000, true, list);
  feature(0x0001, true, {0, 0, 0, 2, 0, 0, 0, 0}, 1);  // core: ATAPI
  feature(0x0002, true, {0x02, 0, 0, 0}, 1);           // morphing: OCEvent
  feature(0x0003, true, {0x29, 0, 0, 0});              // removable: tray, eject, lock
  feature(0x0010, current != 0,
          {0, 0, 8, 0, 0, static_cast<uint8_t>(dvd ? 16 : 1), 0, 0});  // random readable
  feature(0x001D, true, {});                                           // multi-read
  feature(0x001E, cd, {0x00, 0, 0, 0}, 2);                             // CD read
  if (dvdDrive) feature(0x001F, dvd, {0, 0, 0, 0}, 1);                 // DVD read
  if (has(kProfileDvdR) || has(kProfileDvdRwSeq) || has(kProfileCdR))
    feature(0x0021,
            current == kProfileDvdR || current == kProfileDvdRwSeq || current == kProfileCdR ||
                current == kProfileCdRw,
            {0x00, 0x01, 0x00, 0x01, 16, 0, 0, 0}, 1);  // incremental streaming
  if (has(kProfileDvdPlusRw)) feature(0x002A, current == kProfileDvdPlusRw, {0x01, 0, 0, 0});
  if (has(kProfileDvdPlusR)) feature(0x002B, current == kProfileDvdPlusR, {0x01, 0, 0, 0});
  if (cdWriter) {
    // TAO: BUF, test write, CD-RW; mastering: BUF, SAO, raw, test write, CD-RW.
    feature(0x002D, current == kProfileCdR || current == kProfileCdRw, {0x46, 0, 0x7F, 0xFF}, 2);
    feature(0x002E, current == kProfileCdR || current == kProfileCdRw, {0x66, 0x00, 0x10, 0x00});
  }
  if (has(kProfileDvdR) || has(kProfileDvdRwSeq))
    feature(0x002F, current == kProfileDvdR || current == kProfileDvdRwSeq, {0x46, 0, 0, 0});
  feature(0x0100, true, {});                  // power management
  feature(0x0107, true, {0x03, 0, 0, 0}, 3);  // real time streaming: write speed performance
  // Comes last because it needs the final size. The length does not count its own four bytes, so
  // an answer without features says 4.
  put32(v, 0, static_cast<long>(v.size()) - 4);
}

void MmcDrive::modeSense(SimDrive& drive, const uint8_t* cdb, bool ten, Reply& reply) {
  // Page 0x3F asks for all pages, so both blocks below run. Control 1 asks for the mask of
  // changeable bits in place of values, and the other controls get the current values.
  const int page = cdb[2] & 0x3F;
  const int control = cdb[2] >> 6;
  const bool blockDescriptor = !(cdb[1] & 0x08);
  std::vector<uint8_t>& v = reply.data;
  const size_t header = ten ? 8 : 4;
  v.assign(header, 0);
  // The tool can switch the block descriptor off with a bit of the command. If it is sent, its
  // length goes into the last header byte, and modeSelect uses the same byte to find the first
  // page.
  if (blockDescriptor) {
    size_t at = v.size();
    v.resize(at + 8);
    put24(v, at + 5, 2048);
    if (ten)
      v[7] = 8;
    else
      v[3] = 8;
  }
  bool any = false;
  if (page == 0x05 || page == 0x3F) {
    any = true;
    size_t at = v.size();
    v.insert(v.end(), writeParameters_, writeParameters_ + 52);
    // The whole write parameters page is reported as changeable, except its two header bytes, in
    // line with modeSelect, which takes over whatever follows the header.
    if (control == 1) std::fill(v.begin() + static_cast<long>(at) + 2, v.end(), 0xFF);
    v[at] &= 0x3F;
  }
  if (page == 0x2A || page == 0x3F) {
    any = true;
    const bool cd = true;
    int cdSpeed = std::max(drive.maxSpeed("CD-R"), drive.maxSpeed("CD-RW"));
    std::vector<int> speeds;
    // Steps of 4 down to 4, then steps of 1: a 16x drive lists 16, 12, 8, 4, 3, 2, 1. A drive that
    // writes no CDs gives an empty list if its speed is 0, and the page then has its fixed 32
    // bytes alone.
    for (int s = cdSpeed; s >= 1; s = s > 4 ? s - 4 : s - 1) speeds.push_back(s);
    size_t at = v.size();
    v.resize(at + 32 + 4 * speeds.size(), 0);
    v[at] = 0x2A;
    // The page has 32 + 4n bytes and the length leaves out the first two: seven speeds give 58.
    v[at + 1] = static_cast<uint8_t>(30 + 4 * speeds.size());
    // For the mask of changeable bits the page stays zero after its header: nothing in it can be
    // set.
    if (control != 1) {
      bool dvd = false;
      for (const std::string& type : drive.writableMedia())
        if (type.rfind("DVD", 0) == 0) dvd = true;
      v[at + 2] = 0x03 | (dvd ? 0x38 : 0);  // reads CD-R, CD-RW (and DVD-ROM, -R, -RAM)
      v[at + 3] = static_cast<uint8_t>((drive.canWrite("CD-R") ? 0x01 : 0) |
                                       (drive.canWrite("CD-RW") ? 0x02 : 0) | 0x04 |
                                       (drive.canWrite("DVD-R") ? 0x10 : 0));
      v[at + 4] = 0x71;  // audio play, mode 2 forms 1 and 2, multi-session
      v[at + 5] = 0x03;  // CD-DA commands, accurate stream
      v[at + 6] = 0x29;  // tray, eject, lock
      v[at + 7] = 0x00;
      put16(v, at + 8, kbPerSecond(40, cd));
      put16(v, at + 10, 256);
      put16(v, at + 12, 2048);  // buffer KB
      put16(v, at + 14, kbPerSecond(40, cd));
      put16(v, at + 18, kbPerSecond(cdSpeed, cd));
      put16(v, at + 20, kbPerSecond(cdSpeed, cd));
      put16(v, at + 28, kbPerSecond(cdSpeed, cd));
      put16(v, at + 30, static_cast<long>(speeds.size()));
      // Each descriptor has its speed in its last two bytes, hence the + 2. The first two stay
      // zero.
      for (size_t i = 0; i < speeds.size(); ++i)
        put16(v, at + 32 + 4 * i + 2, kbPerSecond(speeds[i], cd));
    }
  }
  if (!any) return reply.invalidField();
  // The length field leaves out itself, which is two bytes in the 10-byte form and one in the
  // 6-byte form.
  if (ten)
    put16(v, 0, static_cast<long>(v.size()) - 2);
  else
    v[0] = static_cast<uint8_t>(v.size() - 1);
}

// Takes over page 05 and skips other pages without an error. write, closeTrackSession and
// synchronizeCache read the stored bytes later.
void MmcDrive::modeSelect(const uint8_t* data, size_t length, bool ten, Reply& reply) {
  if (!data) return;
  size_t header = ten ? 8 : 4;
  if (length < header) return reply.invalidField();
  // Block descriptors are skipped unread; the block size of a write comes from its data length
  // instead.
  size_t blockDescriptors = ten ? static_cast<size_t>(get16(data + 6)) : data[3];
  size_t at = header + blockDescriptors;
  while (at + 2 <= length) {
    int page = data[at] & 0x3F;
    size_t pageLength = data[at + 1] + 2u;
    // A page cut off by the end of the data ends the walk quietly, with the pages before it
    // already applied.
    if (at + pageLength > length) break;
    if (page == 0x05) {
      // A longer page is cut to the array, and a shorter one changes just its leading bytes. The
      // stored header is left alone, so modeSense keeps reporting length 0x32 for its 52 bytes. As
      // pageLength is at least 2, n - 2 cannot wrap.
      size_t n = std::min(pageLength, sizeof writeParameters_);
      std::memcpy(writeParameters_ + 2, data + at + 2, n - 2);
    }
    at += pageLength;
  }
}

// The finished tracks followed by those already closed in the session still open, which gets the
// next session number. readToc uses drive.tracks() instead, because an open session is not in the
// table of contents yet.
std::vector<SimTrack> MmcDrive::layout(const SimDrive& drive) const {
  std::vector<SimTrack> tracks = drive.tracks();
  int session = drive.sessionCount() + 1;
  for (const OpenTrack& t : openTracks(drive)) {
    if (t.size == 0) continue;  // still open: the invisible track
    SimTrack s;
    s.session = session;
    s.start = t.start;
    s.blocks = t.size;
    s.dataBlocks = t.written;
    s.audio = t.audio;
    s.mode = t.audio ? 0 : t.mode;
    tracks.push_back(s);
  }
  return tracks;
}

// Reads "start:written:size:audio:mode" items joined by semicolons: "0:302:302:0:1;452:64:0:0:1"
// is a closed data track and one still being written. An item without all five numbers is dropped,
// and no text means no open session. The const_cast is there because state() is not const.
std::vector<MmcDrive::OpenTrack> MmcDrive::openTracks(const SimDrive& drive) const {
  std::vector<OpenTrack> tracks;
  std::istringstream in(const_cast<SimDrive&>(drive).state().get("mmc.open"));
  std::string item;
  while (std::getline(in, item, ';')) {
    OpenTrack t;
    int audio = 0;
    if (std::sscanf(item.c_str(), "%ld:%ld:%ld:%d:%d", &t.start, &t.written, &t.size, &audio,
                    &t.mode) == 5) {
      t.audio = audio != 0;
      tracks.push_back(t);
    }
  }
  return tracks;
}

// An empty list removes the entry, so that openTracks finds no session. The field order must match
// the sscanf in openTracks.
void MmcDrive::storeOpenTracks(SimDrive& drive, const std::vector<OpenTrack>& tracks) const {
  std::string text;
  for (const OpenTrack& t : tracks) {
    if (!text.empty()) text += ';';
    text += std::to_string(t.start) + ":" + std::to_string(t.written) + ":" +
            std::to_string(t.size) + ":" + (t.audio ? "1" : "0") + ":" + std::to_string(t.mode);
  }
  if (text.empty())
    drive.state().remove("mmc.open");
  else
    drive.state().set("mmc.open", text);
}

// Tells DVD+RW, with one track that can be rewritten anywhere, from media written in sequence.
// Nearly every handler that deals with tracks branches on it.
bool MmcDrive::overwritable(const SimDrive& drive) const { return drive.medium() == "DVD+RW"; }

bool MmcDrive::formatted(const SimDrive& drive) const {
  // A disc that is no longer blank counts as formatted even without the flag, as one that was
  // written before the flag was set.
  return const_cast<SimDrive&>(drive).state().get("mmc.formatted") == "yes" ||
         drive.discState() != DiscState::Blank;
}

long MmcDrive::nextWritable(const SimDrive& drive) const {
  if (overwritable(drive)) {
    if (drive.tracks().empty()) return 0;
    const SimTrack& t = drive.tracks().back();
    // The next group of 16 after the recorded data: 17 blocks from 0 give 32.
    return roundUp16(t.start + t.dataBlocks);
  }
  std::vector<OpenTrack> open = openTracks(drive);
  if (!open.empty()) {
    const OpenTrack& last = open.back();
    // Size 0 marks a track still being written, so its next block follows directly on the last
    // one.
    if (last.size == 0) return last.start + last.written;
    // After a closed CD track comes the 150-block pre-gap of the next one: start 0 and size 302
    // give 452. DVD tracks follow each other without a gap.
    return last.start + last.size + (drive.isCD() ? 150 : 0);
  }
  if (drive.tracks().empty()) return 0;
  const SimTrack& last = drive.tracks().back();
  if (!drive.isCD()) return last.start + last.blocks;
  // After a finished CD session the next address also has to clear lead-out and lead-in, so the
  // drive works it out.
  return drive.nextWritableAddress();
}

// Returns 0 for blank, 1 for incomplete and 2 for complete. An open session makes the disc
// incomplete whatever its stored state says. Closed and damaged discs both count as complete, and
// so does a blank medium that cannot be recorded.
int MmcDrive::discStatus(const SimDrive& drive) const {
  if (overwritable(drive)) return formatted(drive) ? 2 : 0;
  if (!openTracks(drive).empty()) return 1;
  switch (drive.discState()) {
    case DiscState::Blank:
      return drive.isRecordable() ? 0 : 2;
    case DiscState::Appendable:
      return 1;
    default:
      return 2;
  }
}

void MmcDrive::readCapacity(SimDrive& drive, Reply& reply) {
  std::vector<SimTrack> tracks = layout(drive);
  long end = 0;
  // Counts data blocks, not the track's full size, so run-out and padding are not offered as
  // readable.
  for (const SimTrack& t : tracks) end = std::max(end, t.start + t.dataBlocks);
  if (overwritable(drive) && formatted(drive)) end = drive.totalBlocks();
  reply.data.assign(8, 0);
  // The answer is the last address, not a count: 300 blocks give 299. An empty disc gives 0 in
  // place of -1, which the tool would see as a huge disc.
  put32(reply.data, 0, std::max(0L, end - 1));
  put32(reply.data, 4, 2048);
}

void MmcDrive::readDiscInformation(SimDrive& drive, Reply& reply) {
  std::vector<uint8_t>& v = reply.data;
  v.assign(34, 0);
  put16(v, 0, 32);
  const int status = discStatus(drive);
  const std::vector<SimTrack> tracks = layout(drive);
  const std::vector<SimTrack>& finished = drive.tracks();
  const bool openSession = !openTracks(drive).empty();
  // Session state 3 is complete, 1 incomplete and 0 empty. An appendable disc without open tracks
  // has state 0, because its last session is the one not begun yet.
  int sessionState = status == 2 ? 3 : (openSession ? 1 : 0);
  // Status in bits 0 and 1, session state in bits 2 and 3, erasable in bit 4. A closed CD-R gives
  // 3 << 2 | 2 = 0x0E, one with an open session 1 << 2 | 1 = 0x05.
  v[2] = static_cast<uint8_t>((drive.isErasable() ? 0x10 : 0) | (sessionState << 2) | status);
  v[3] = 1;
  // On a disc that is not complete, the session still to be written counts too, and below the
  // invisible track counts as the last one. A blank disc so reports one session and one track.
  int sessions = drive.sessionCount() + (status == 2 ? 0 : 1);
  if (overwritable(drive)) sessions = 1;
  int lastTrack = static_cast<int>(tracks.size()) + (status == 2 ? 0 : 1);
  if (overwritable(drive)) lastTrack = 1;
  int firstInLast = status == 2 ? lastTrack : static_cast<int>(finished.size()) + 1;
  // A complete disc has no session to come, so the first track of its last session is looked up:
  // tracks in sessions 1, 1, 2 give 3.
  if (status == 2 && !tracks.empty()) {
    int s = tracks.back().session;
    firstInLast = 1;
    for (size_t i = 0; i < tracks.size(); ++i)
      if (tracks[i].session == s) {
        firstInLast = static_cast<int>(i) + 1;
        break;
      }
  }
  if (overwritable(drive)) firstInLast = 1;
  v[4] = static_cast<uint8_t>(sessions);
  v[5] = static_cast<uint8_t>(firstInLast);
  v[6] = static_cast<uint8_t>(lastTrack);
  v[7] = 0x20;                                                      // unrestricted use
  if (overwritable(drive)) v[7] |= formatted(drive) ? 0x03 : 0x00;  // background format
  v[8] = drive.isCD() && !tracks.empty() && tracks.front().mode == 2 ? 0x20 : 0x00;
  if (drive.isCD()) {
    if (status != 2) {
      // The next session's lead-in starts one minute (4500 blocks) and a 150-block pre-gap before
      // its first writable block: 20000 gives 15350. A blank disc has the address of its first
      // lead-in, the same two values that readToc gives in the ATIP.
      long nwa = nextWritable(drive);
      long leadIn =
          status == 0 ? (drive.totalBlocks() >= 350000 ? -11634 : -11849) : nwa - 4500 - 150;
      putMsf(v, 16, leadIn);
      putMsf(v, 20, drive.totalBlocks());
    } else {
      // All bits set: a complete disc has no next lead-in and no room left.
      put32(v, 16, -1);
      put32(v, 20, -1);
    }
  } else {
    put32(v, 16, status == 2 ? -1 : nextWritable(drive));
    put32(v, 20, status == 2 ? -1 : drive.totalBlocks());
  }
}

void MmcDrive::readTrackInformation(SimDrive& drive, const uint8_t* cdb, Reply& reply) {
  // Type 1 looks up a track number, type 0 the track holding a block address, and the other types
  // the first track of a session.
  const int type = cdb[1] & 0x03;
  const long address = get32(cdb + 2);
  const std::vector<SimTrack> tracks = layout(drive);
  const int status = discStatus(drive);
  const bool invisibleExists = status != 2 || overwritable(drive);
  const int count = static_cast<int>(tracks.size());
  int number = 0;  // 1-based; count + 1 is the invisible track
  if (type == 1) {
    // 0xFF asks for the invisible track, which is numbered one past the last visible one.
    number = address == 0xFF ? count + 1 : static_cast<int>(address);
    if (overwritable(drive)) number = 1;
  } else if (type == 0) {
    for (int i = 0; i < count; ++i)
      if (address >= tracks[i].start && address < tracks[i].start + tracks[i].blocks)
        number = i + 1;
    // A block outside the known tracks is taken to be in the invisible track. On a complete disc
    // that track does not exist and the request is refused below.
    if (number == 0) number = count + 1;
  } else {
    int s = static_cast<int>(address);
    for (int i = 0; i < count; ++i)
      if (tracks[i].session == s) {
        number = i + 1;
        break;
      }
    if (number == 0) number = count + 1;
  }
  // With two tracks on a closed disc 1 and 2 pass and 3 is refused; on an appendable one 3 is the
  // invisible track. After this test number - 1 is a valid index whenever number <= count.
  if (number < 1 || number > count + 1 || (number == count + 1 && !invisibleExists))
    return reply.invalidField();
  std::vector<uint8_t>& v = reply.data;
  v.assign(48, 0);
  put16(v, 0, 46);
  v[2] = static_cast<uint8_t>(number);
  const uint8_t pageMode = writeParameters_[3] & 0x0F;
  if (overwritable(drive)) {
    // One track over the whole formatted disc.
    v[3] = 1;
    v[5] = 0x04;
    v[6] = 0x01 | (formatted(drive) ? 0x00 : 0x40);
    v[7] = 0x01;
    put32(v, 8, 0);
    put32(v, 12, nextWritable(drive));
    put32(v, 16, drive.totalBlocks() - nextWritable(drive));
    put32(v, 20, 16);
    put32(v, 24, drive.totalBlocks());
    return;
  }
  // The track mode of a DVD+R track is 7 (as tgtd's DVD+R reports it), of
  // other data tracks 4 (recorded uninterrupted).
  const uint8_t dataMode = drive.medium() == "DVD+R" ? 0x07 : 0x04;
  if (number <= count) {
    const SimTrack& t = tracks[number - 1];
    v[3] = static_cast<uint8_t>(t.session);
    v[5] = t.audio ? 0x00 : dataMode;
    v[6] = static_cast<uint8_t>(t.audio ? 0x0F : t.mode);
    v[7] = 0x02;  // last recorded address valid
    put32(v, 8, t.start);
    // Size includes run-out or padding, the last recorded address does not: 300 blocks written at
    // 0 and closed as a CD track give size 302 and last address 299.
    put32(v, 24, t.blocks);
    put32(v, 28, t.start + t.dataBlocks - 1);
    return;
  }
  // The invisible (incomplete or blank) track.
  std::vector<OpenTrack> open = openTracks(drive);
  long start = nextWritable(drive);
  // Without an open track the invisible one is blank and starts at the next writable address.
  // Otherwise nextWritable has already counted what was written, so start goes back to the track's
  // own beginning before written is added: start 0 with 64 written gives next address 64, not 128.
  long written = 0;
  if (!open.empty() && open.back().size == 0) {
    start = open.back().start;
    written = open.back().written;
  }
  long nwa = start + written;
  v[3] = static_cast<uint8_t>(drive.sessionCount() + 1);
  v[5] = pageMode == 0 && drive.isCD() ? 0x00 : dataMode;
  v[6] = static_cast<uint8_t>((written == 0 ? 0x40 : 0) | 0x80 | 0x0F);
  if (!drive.isCD()) v[6] = static_cast<uint8_t>((written == 0 ? 0x40 : 0) | 0x01);
  // Bit 0 says that the next writable address is valid, bit 1 the same of the last recorded one.
  // The latter is filled in below only when something was written.
  v[7] = 0x01 | (written > 0 ? 0x02 : 0);
  put32(v, 8, start);
  put32(v, 12, nwa);
  put32(v, 16, std::max(0L, drive.totalBlocks() - nwa));
  put32(v, 20, drive.isCD() ? 0 : 16);
  put32(v, 24, std::max(0L, drive.totalBlocks() - start));
  if (written > 0) put32(v, 28, nwa - 1);
}

void MmcDrive::readToc(SimDrive& drive, const uint8_t* cdb, Reply& reply) {
  int format = cdb[2] & 0x0F;
  // Older tools put the format into the top two bits of the control byte, so 0x80 there means
  // format 2. It counts only if byte 2 names no format.
  if (format == 0 && (cdb[9] >> 6)) format = cdb[9] >> 6;
  const bool useMsf = cdb[1] & 0x02;
  const int startTrack = cdb[6];
  std::vector<SimTrack> tracks = drive.tracks();
  // A DVD+RW that was formatted but not written gets one track of no length, so tools see a table
  // of contents rather than the error of a blank disc.
  if (overwritable(drive) && tracks.empty() && formatted(drive)) {
    SimTrack whole;
    whole.blocks = whole.dataBlocks = 0;
    tracks.push_back(whole);
  }
  std::vector<uint8_t>& v = reply.data;
  auto address = [&](size_t at, long lba) {
    if (useMsf)
      putMsf(v, at, lba);
    else
      put32(v, at, lba);
  };
  // Handled before the test for tracks, since the ATIP is pressed into the disc and tools read it
  // from blank ones.
  if (format == 4) {  // ATIP
    if (!drive.isCD()) return reply.fail(0x05, 0x24, 0x00);
    v.assign(28, 0);
    put16(v, 0, 26);
    v[4] = 0x80 | (5 << 4) | 0x05;  // writing power, reference speed
    v[5] = 0x40;                    // unrestricted use
    v[6] = static_cast<uint8_t>(0x80 | (drive.medium() == "CD-RW" ? 0x40 : 0x00));
    long leadIn = drive.totalBlocks() >= 350000 ? -11634 : -11849;
    uint8_t m, s, f;
    msf(leadIn, m, s, f);
    if (!drive.faultActive("no-manuf-index")) {
      // The manufacturer index is the frame's units digit of the lead-in start.
      f = static_cast<uint8_t>(f / 10 * 10 + drive.manufacturerIndex() % 10);
    }
    v[8] = m, v[9] = s, v[10] = f;
    msf(drive.totalBlocks(), v[12], v[13], v[14]);
    return;
  }
  if (tracks.empty()) return reply.fail(0x05, 0x24, 0x00);  // a blank disc has no TOC
  auto control = [](const SimTrack& t) { return static_cast<uint8_t>(t.audio ? 0x10 : 0x14); };
  if (format == 0) {
    v.assign(4, 0);
    v[2] = 1;
    v[3] = static_cast<uint8_t>(tracks.size());
    for (size_t i = 0; i < tracks.size(); ++i) {
      // Starting at 0xAA skips the tracks numbered below it and leaves just the lead-out, which is
      // added after the loop in any case.
      if (static_cast<int>(i + 1) < startTrack) continue;
      size_t at = v.size();
      v.resize(at + 8, 0);
      v[at + 1] = control(tracks[i]);
      v[at + 2] = static_cast<uint8_t>(i + 1);
      address(at + 4, tracks[i].start);
    }
    size_t at = v.size();
    v.resize(at + 8, 0);
    v[at + 1] = control(tracks.back());
    v[at + 2] = 0xAA;
    // The lead-out starts after the track's full size, run-out included, not after its last data
    // block.
    address(at + 4, tracks.back().start + tracks.back().blocks);
    put16(v, 0, static_cast<long>(v.size()) - 2);
    return;
  }
  if (format == 1) {
    v.assign(12, 0);
    put16(v, 0, 10);
    v[2] = 1;
    v[3] = static_cast<uint8_t>(tracks.back().session);
    // The answer describes the first track of the last session, which tools take as the place
    // where the newest file system starts.
    size_t first = 0;
    for (size_t i = 0; i < tracks.size(); ++i)
      if (tracks[i].session == tracks.back().session) {
        first = i;
        break;
      }
    v[5] = control(tracks[first]);
    v[6] = static_cast<uint8_t>(first + 1);
    address(8, tracks[first].start);
    return;
  }
  if (format == 2) {  // full TOC, always in MSF
    v.assign(4, 0);
    v[2] = 1;
    v[3] = static_cast<uint8_t>(tracks.back().session);
    auto entry = [&v](int session, uint8_t adrControl, int point, long abs, long pabs,
                      bool pointIsMsf) {
      size_t at = v.size();
      v.resize(at + 11, 0);
      v[at] = static_cast<uint8_t>(session);
      v[at + 1] = adrControl;
      v[at + 3] = static_cast<uint8_t>(point);
      // A negative abs leaves the running time zero.
      if (abs >= 0) msf(abs, v[at + 4], v[at + 5], v[at + 6]);
      // Lead-out and track entries point to a time. The entries 0xA0 and 0xA1 carry a track number
      // in the minute byte instead.
      if (pointIsMsf)
        msf(pabs, v[at + 8], v[at + 9], v[at + 10]);
      else
        v[at + 8] = static_cast<uint8_t>(pabs);
    };
    int sessions = tracks.back().session;
    for (int s = 1; s <= sessions; ++s) {
      size_t first = tracks.size(), last = 0;
      for (size_t i = 0; i < tracks.size(); ++i)
        if (tracks[i].session == s) {
          first = std::min(first, i);
          last = i;
        }
      // A session number without tracks gets no entries, and tracks[last] would describe the wrong
      // one.
      if (first == tracks.size()) continue;
      const SimTrack& lt = tracks[last];
      uint8_t c = control(tracks[first]);
      // Taken before entry enlarges the vector, so that the disc type can be put into the first
      // entry of this session afterwards.
      size_t at = v.size();
      entry(s, c, 0xA0, -1, static_cast<long>(first + 1), false);
      v[at + 9] = tracks[first].mode == 2 ? 0x20 : 0x00;  // disc type
      entry(s, control(lt), 0xA1, -1, static_cast<long>(last + 1), false);
      entry(s, control(lt), 0xA2, -1, lt.start + lt.blocks, true);
      for (size_t i = first; i <= last; ++i)
        entry(s, control(tracks[i]), static_cast<int>(i + 1), -1, tracks[i].start, true);
      // An appendable disc says in an extra entry where its next program area may start and how
      // far the disc reaches. This comes with the last session alone, as earlier ones already have
      // a successor.
      if (s == sessions && drive.discState() == DiscState::Appendable) {
        size_t b0 = v.size();
        entry(s, static_cast<uint8_t>(0x50 | (c & 0x0F)), 0xB0, nextWritable(drive),
              drive.totalBlocks(), true);
        v[b0 + 7] = 1;  // pointers in mode 5
      }
    }
    put16(v, 0, static_cast<long>(v.size()) - 2);
    return;
  }
  if (format == 3) {  // PMA: nothing recorded there
    v.assign(4, 0);
    put16(v, 0, 2);
    return;
  }
  return reply.invalidField();
}

void MmcDrive::readFormatCapacities(SimDrive& drive, Reply& reply) {
  std::vector<uint8_t>& v = reply.data;
  v.assign(12, 0);
  // The command is let through without a medium, so that case is answered here, with 0x03 as its
  // descriptor type.
  if (!drive.hasMedium() || drive.trayOpen()) {
    v[3] = 8;
    put32(v, 4, 0);
    v[8] = 0x03;
    put24(v, 9, 2048);
    return;
  }
  v[3] = 8;
  put32(v, 4, drive.totalBlocks());
  // Type 2 means a formatted medium with its current size, type 1 an unformatted one with the size
  // it could have.
  v[8] = formatted(drive) ? 0x02 : 0x01;
  put24(v, 9, 2048);
  if (overwritable(drive)) {
    v.resize(20, 0);
    // The list now has two descriptors of 8 bytes. The format type of the second sits in the upper
    // six bits of its byte, hence the shift.
    v[3] = 16;
    put32(v, 12, drive.totalBlocks());
    v[16] = 0x26 << 2;
  }
}

void MmcDrive::readDvdStructure(SimDrive& drive, const uint8_t* cdb, Reply& reply) {
  const int format = cdb[7];
  if (drive.isCD()) return reply.fail(0x05, 0x30, 0x02);  // cannot read medium: incompatible
  std::vector<uint8_t>& v = reply.data;
  if (format == 0x00) {
    v.assign(2052, 0);
    put16(v, 0, 2050);
    const std::string medium = drive.medium();
    uint8_t book = 0x01, layer = 0x01;
    if (medium == "DVD+RW") book = 0x92, layer = 0x04;
    if (medium == "DVD+R") book = 0xA1, layer = 0x02;
    if (medium == "DVD-R") book = 0x25, layer = 0x02;
    if (medium == "DVD-RW") book = 0x32, layer = 0x04;
    v[4] = book;
    v[5] = 0x02;
    v[6] = layer;
    v[7] = 0x10;
    put32(v, 8, 0x030000);
    // Physical sector numbers start at 0x030000 for block 0, so a disc of 0x230540 blocks ends at
    // 0x26053F.
    put32(v, 12, 0x030000 + drive.totalBlocks() - 1);
    return;
  }
  if (format == 0xFF) {  // the list of structures
    v.assign(8, 0);
    put16(v, 0, 6);
    v[4] = 0x00;
    v[5] = 0x40;
    put16(v, 6, 2052);
    return;
  }
  return reply.invalidField();
}

void MmcDrive::getPerformance(SimDrive& drive, const uint8_t* cdb, Reply& reply) {
  const int type = cdb[10];
  const bool cd = !drive.hasMedium() || drive.isCD();
  // Without a medium the speeds are those for CD-R, so a tool can ask before a disc is in.
  const std::string medium = drive.hasMedium() ? drive.medium() : "CD-R";
  const int top = drive.canWrite(medium) ? drive.maxSpeed(medium) : 4;
  const long readKb = kbPerSecond(cd ? 40 : 16, cd);
  std::vector<uint8_t>& v = reply.data;
  const long total = drive.hasMedium() ? drive.totalBlocks() : 0;
  if (type == 0x03) {  // write speed descriptors
    std::vector<int> speeds;
    // Halves down to 1: a top speed of 16 gives 16, 8, 4, 2, 1, so 8 + 5 * 16 = 88 bytes and a
    // length field of 84.
    for (int s = top; s >= 1; s /= 2) speeds.push_back(s);
    v.assign(8 + 16 * speeds.size(), 0);
    put32(v, 0, static_cast<long>(v.size()) - 4);
    for (size_t i = 0; i < speeds.size(); ++i) {
      size_t at = 8 + 16 * i;
      put32(v, at + 4, total);
      put32(v, at + 8, readKb);
      put32(v, at + 12, kbPerSecond(speeds[i], cd));
    }
    return;
  }
  if (type == 0x00) {  // performance
    const bool writing = cdb[1] & 0x04;
    // One descriptor with the same speed at both ends: the drive is described as equally fast over
    // the whole disc.
    long kb = writing ? kbPerSecond(top, cd) : readKb;
    v.assign(24, 0);
    put32(v, 0, 20);
    v[4] = writing ? 0x02 : 0x00;
    put32(v, 8, 0);
    put32(v, 12, kb);
    put32(v, 16, std::max(0L, total - 1));
    put32(v, 20, kb);
    return;
  }
  return reply.invalidField();
}

void MmcDrive::eventStatus(SimDrive& drive, const uint8_t* cdb, Reply& reply) {
  if (!(cdb[1] & 0x01)) return reply.invalidField();  // asynchronous events unsupported
  std::vector<uint8_t>& v = reply.data;
  // Bit 4 of the request asks for the media class. Just the present state is given, tray open or
  // medium present, and the event code stays 0, so a disc change is not announced as an event.
  if (cdb[4] & 0x10) {
    v.assign(8, 0);
    put16(v, 0, 6);
    v[2] = 0x04;
    v[3] = 0x10;
    v[5] = static_cast<uint8_t>((drive.trayOpen() ? 0x01 : 0) |
                                (drive.hasMedium() && !drive.trayOpen() ? 0x02 : 0));
    return;
  }
  // None of the classes asked for is supported: a bare header with the "no event available" bit
  // and the media class as the one on offer.
  v.assign(4, 0);
  put16(v, 0, 2);
  v[2] = 0x80;
  v[3] = 0x10;
}

void MmcDrive::readBufferCapacity(const uint8_t* cdb, Reply& reply) {
  std::vector<uint8_t>& v = reply.data;
  v.assign(12, 0);
  put16(v, 0, 10);
  if (cdb[1] & 0x01) {
    v[3] = 0x01;
    put32(v, 8, 1024);
    return;
  }
  // A buffer kept full by a host that keeps up: one sixteenth free.
  put32(v, 4, 2 * 1024 * 1024);
  put32(v, 8, 2 * 1024 * 1024 / 16);
}

void MmcDrive::mechanismStatus(SimDrive& drive, Reply& reply) {
  reply.data.assign(8, 0);
  reply.data[1] = drive.trayOpen() ? 0x10 : 0x00;
}

void MmcDrive::readSubChannel(SimDrive&, const uint8_t* cdb, Reply& reply) {
  std::vector<uint8_t>& v = reply.data;
  v.assign(4, 0);
  v[1] = 0x15;  // no current audio status
  if (cdb[2] & 0x40) {
    int format = cdb[3];
    // Format 1, the current position, takes 16 bytes and the other formats 24. The length field
    // leaves out the four header bytes, so it says 12 or 20.
    v.resize(format == 1 ? 16 : 24, 0);
    put16(v, 2, static_cast<long>(v.size()) - 4);
    v[4] = static_cast<uint8_t>(format);
  }
}

// ---------------------------------------------------------------- changes

void MmcDrive::adoptLeftOvers(SimDrive& drive) {
  std::vector<OpenTrack> open = openTracks(drive);
  if (open.empty()) return;
  // A tool stopped with a session open (it died, or was killed): what it
  // wrote stays on a write-once medium, and the disc is not blank again.
  int session = drive.sessionCount() + 1;
  for (const OpenTrack& t : open) {
    // A track that was opened but got no data leaves no trace on the disc.
    if (t.written == 0) continue;
    SimTrack s;
    s.session = session;
    s.start = t.start;
    s.dataBlocks = t.written;
    s.blocks = t.size > 0 ? t.size : t.written;
    s.audio = t.audio;
    s.mode = t.audio ? 0 : t.mode;
    drive.addTrack(s);
  }
  // Must be cleared before the save, or the next run would add the same tracks once more.
  storeOpenTracks(drive, {});
  // Damaged makes write and reserveTrack refuse and discStatus report a complete disc. If no track
  // was recorded the disc keeps its state and can still be used.
  if (!drive.tracks().empty()) drive.setDiscState(DiscState::Damaged);
  // Saved at once, because the command that follows may change nothing and then execute would not
  // save.
  drive.save();
}

// Checks the command, stores the blocks in the image, and only then updates the tracks. A failed
// write so leaves the track records as they were.
void MmcDrive::write(SimDrive& drive, long lba, long blocks, const uint8_t* data, size_t length,
                     Reply& reply) {
  if (!data || blocks <= 0) return;
  if (!drive.isRecordable() || !drive.canWrite(drive.medium()))
    return reply.fail(0x05, 0x30, 0x05);  // cannot write medium: incompatible format
  // The size of a block is worked out from the data: 131072 bytes for 64 blocks are 2048 each. A
  // length that does not divide evenly fits no block size.
  if (length % static_cast<size_t>(blocks) != 0 || length > kTrackBytesMax)
    return reply.invalidField();
  const size_t blockBytes = length / static_cast<size_t>(blocks);
  if (blockBytes != 2048 && blockBytes != 2352) return reply.invalidField();
  const bool testWrite = writeParameters_[2] & 0x10;
  // A test write succeeds but leaves image and tracks alone. As wroteThisRun_ stays false too, a
  // later cache flush does not close a session.
  if (testWrite) return;
  if (drive.takeFault("medium-error")) {
    reply.changed = true;
    return reply.fail(0x03, 0x0C, 0x00);  // write error
  }
  // DAO writes begin in the pre-gap before block 0: nothing to keep.
  if (lba < 0) {
    // Ten blocks before 0 in a write of 27 at -10 are skipped: the data moves on by ten blocks and
    // 17 are written at 0. A write of 27 at -150 lies wholly in the pre-gap and is accepted with
    // nothing stored.
    long skip = std::min(blocks, -lba);
    lba += skip;
    blocks -= skip;
    data += static_cast<size_t>(skip) * blockBytes;
    if (blocks == 0) return;
  }
  // A 2352-byte block can be audio or a raw data sector, and the track mode from the write
  // parameters decides: from 4 up it is data.
  const bool audio = blockBytes == 2352 && (writeParameters_[3] & 0x0F) < 4 && drive.isCD();
  if (overwritable(drive)) {
    // DVD+RW: a write anywhere; the one track grows to the furthest block.
    if (lba + blocks > drive.totalBlocks()) return reply.fail(0x05, 0x21, 0x00);
  } else {
    if (drive.discState() == DiscState::Closed || drive.discState() == DiscState::Damaged)
      return reply.fail(0x05, 0x21, 0x02);  // invalid address for write
    if (lba + blocks > drive.totalBlocks() + (drive.isCD() ? drive.overburnBlocks() : 0))
      return reply.fail(0x05, 0x21, 0x00);
  }
  // The image is addressed as block times sector size, so one file cannot hold finished tracks of
  // 2048 and new ones of 2352 bytes.
  if (audio != (drive.sectorBytes() == 2352) && !drive.tracks().empty())
    return reply.fail(0x05, 0x64, 0x00);  // illegal mode for this track
  const size_t sectorBytes = audio ? 2352 : 2048;
  // Opened without truncation: earlier sessions are in the same file and must survive.
  int fd = ::open(drive.imagePath().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return reply.fail(0x03, 0x0C, 0x00);
  bool ok = true;
  if (blockBytes == sectorBytes) {
    size_t bytes = static_cast<size_t>(blocks) * sectorBytes;
    // The address is widened to off_t before the multiplication, and a short write counts as an
    // error like any other.
    ok = pwrite(fd, data, bytes, static_cast<off_t>(lba) * static_cast<off_t>(sectorBytes)) ==
         static_cast<ssize_t>(bytes);
  } else {
    // Raw 2352-byte data sectors: the user data after sync and header.
    for (long i = 0; ok && i < blocks; ++i)
      ok = pwrite(fd, data + static_cast<size_t>(i) * blockBytes + 16, 2048,
                  static_cast<off_t>(lba + i) * 2048) == 2048;
  }
  ::close(fd);
  if (!ok) return reply.fail(0x03, 0x0C, 0x00);
  // The drive's pace (throughput=KB/s, 0 as fast as possible), so that the
  // tools' progress lines come as from a real drive.
  if (long rate = drive.throughputKBps(); rate > 0)
    usleep(static_cast<useconds_t>(static_cast<double>(length) / 1024 / rate * 1e6));
  // Lets synchronizeCache tell a flush after real writes from one that a tool sends as routine.
  wroteThisRun_ = true;
  reply.changed = true;
  if (overwritable(drive)) {
    long end = lba + blocks;
    long known = drive.tracks().empty() ? 0 : drive.tracks().back().dataBlocks;
    drive.state().set("mmc.formatted", "yes");
    // Rewriting inside the known area keeps the track. With 100 blocks known, a write ending at
    // 130 replaces it by one of 130 data blocks and size 144.
    if (end > known || drive.tracks().empty()) {
      drive.clearTracks();
      SimTrack t;
      t.session = 1;
      t.start = 0;
      t.dataBlocks = std::max(end, known);
      t.blocks = roundUp16(t.dataBlocks);
      drive.addTrack(t);
    }
    drive.setDiscState(DiscState::Appendable);
    return;
  }
  std::vector<OpenTrack> open = openTracks(drive);
  // The first write after nothing, or after a closed track, opens a new one. There is no separate
  // command for it.
  if (open.empty() || open.back().size != 0) {
    OpenTrack t;
    // If a tool skips ahead, the track still begins where the drive expected it, and the gap
    // counts as part of it: next address 150 and a write at 200 give start 150.
    t.start = std::min(lba, nextWritable(drive));
    t.audio = audio;
    t.mode = (writeParameters_[4] & 0x0F) >= 10 ? 2 : 1;
    open.push_back(t);
  }
  OpenTrack& current = open.back();
  // The furthest block reached, relative to the start: 32 blocks at 64 in a track from 0 give 96.
  // Writing an earlier block again does not shrink it.
  current.written = std::max(current.written, lba + blocks - current.start);
  storeOpenTracks(drive, open);
  // die-mid-write: the tool dies (SIGKILL) once a first stretch of its track
  // is on the disc, as a crash or a hung drive's reset leaves it; the next
  // tool run finds the write-once disc written and damaged.
  if (current.written >= kDieAfterBlocks && drive.takeFault("die-mid-write")) {
    // execute would save after this method returns, which does not happen once the process is
    // killed. Without this save the next run would find no open track to adopt.
    drive.save();
    die_();
  }
}

void MmcDrive::read(SimDrive& drive, long lba, long blocks, bool cd, const uint8_t* cdb,
                    Reply& reply) {
  if (blocks <= 0) return;
  if (drive.takeFault("unreadable")) {
    reply.changed = true;
    return reply.fail(0x03, 0x11, 0x00);  // unrecovered read error
  }
  std::vector<SimTrack> tracks = layout(drive);
  long end = 0;
  for (const SimTrack& t : tracks) end = std::max(end, t.start + t.dataBlocks);
  if (overwritable(drive) && formatted(drive)) end = std::max(end, drive.totalBlocks());
  // Run-out and padding lie beyond the data end and cannot be read. On a formatted DVD+RW the
  // whole disc can, written or not.
  if (lba < 0 || lba + blocks > end) return reply.fail(0x05, 0x21, 0x00);
  const size_t sector = static_cast<size_t>(drive.sectorBytes());
  // READ CD: what the tool asked for of each sector (user data, or the raw
  // 2352 bytes with sync and header), and sub-channel data after it.
  size_t userBytes = sector;
  bool raw = false;
  size_t subBytes = 0;
  if (cd) {
    const uint8_t flags = cdb[9];
    // Raw framing is added to 2048-byte images alone. Audio images already hold the full 2352
    // bytes of each sector.
    raw = sector == 2048 && (flags & 0x80);
    if (raw) userBytes = 2352;
    if ((cdb[10] & 0x07) == 1 || (cdb[10] & 0x07) == 4) subBytes = 96;
    if ((cdb[10] & 0x07) == 2) subBytes = 16;
  } else if (sector != 2048) {
    return reply.fail(0x05, 0x64, 0x00);  // audio blocks are read with READ CD
  }
  // A raw sector with 96 bytes of sub-channel takes 2352 + 96 = 2448 bytes, and this is also the
  // step from one sector to the next in the answer.
  const size_t each = userBytes + subBytes;
  if (static_cast<size_t>(blocks) * each > kTrackBytesMax) return reply.invalidField();
  // Zero filled, because parts of it are not written below: the sub-channel data, a raw sector's
  // error correction, and blocks that the image file does not hold.
  reply.data.assign(static_cast<size_t>(blocks) * each, 0);
  int fd = ::open(drive.imagePath().c_str(), O_RDONLY | O_CLOEXEC);
  for (long i = 0; i < blocks; ++i) {
    uint8_t* out = reply.data.data() + static_cast<size_t>(i) * each;
    uint8_t* user = out;
    if (raw) {
      // The sync pattern is a zero byte, ten of 0xFF and another zero byte; the two zeros are
      // there from the fill.
      std::memset(out + 1, 0xFF, 10);
      msf(lba + i, out[12], out[13], out[14]);
      // Sector headers carry the time in BCD: 26 becomes 0x26.
      for (int k = 12; k < 15; ++k) out[k] = static_cast<uint8_t>((out[k] / 10 << 4) | out[k] % 10);
      out[15] = 1;
      user = out + 16;
    }
    if (fd >= 0)
      (void)pread(fd, user, sector, static_cast<off_t>(lba + i) * static_cast<off_t>(sector));
  }
  if (fd >= 0) ::close(fd);
}

void MmcDrive::closeTrackSession(SimDrive& drive, const uint8_t* cdb, Reply& reply) {
  const int function = cdb[2] & 0x07;
  reply.changed = true;
  if (overwritable(drive)) {
    // Closing has nothing to finish on a medium that stays writable, so it just marks the disc as
    // formatted.
    drive.state().set("mmc.formatted", "yes");
    return;
  }
  std::vector<OpenTrack> open = openTracks(drive);
  if (function == 1) {
    if (!open.empty() && open.back().size == 0) {
      OpenTrack& t = open.back();
      // A size other than 0 is what marks the track as closed. 300 blocks become 302 on CD, and
      // 304 on DVD, the next multiple of 16. The session stays open for more tracks.
      t.size = drive.isCD() ? t.written + 2 : roundUp16(t.written);  // TAO run-out
      storeOpenTracks(drive, open);
    }
    return;
  }
  // Close the session (2), or finalize a DVD+R (5, 6).
  bool close;
  // Multi-session bits of 3 in the write parameters mean that another session may follow, so the
  // disc stays appendable. On DVD+R function 2 leaves it appendable whatever those bits say, and 5
  // or 6 finalize it. On DVD-R and DVD-RW function 2 goes by the bits, which are 0 at the start
  // and so close the disc.
  if (drive.isCD())
    close = (writeParameters_[3] >> 6) != 3;
  else
    close = function != 2 || drive.medium() == "DVD-R" || drive.medium() == "DVD-RW"
                ? (function == 5 || function == 6 || (writeParameters_[3] >> 6) != 3)
                : false;
  // The last track is closed first, so that its run-out or padding is in the size that
  // finishSession records.
  if (!open.empty() && open.back().size == 0) {
    OpenTrack& t = open.back();
    t.size = drive.isCD() ? t.written + 2 : roundUp16(t.written);
    storeOpenTracks(drive, open);
  }
  finishSession(drive, close);
}

// Turns the open tracks into finished ones of a new session. Both ways of ending a session come
// here: the close command and the flush of a session-at-once recording.
void MmcDrive::finishSession(SimDrive& drive, bool close) {
  std::vector<OpenTrack> open = openTracks(drive);
  if (open.empty()) {
    // With no open session left, closing can still finalize a disc that was appendable. A blank
    // one stays blank.
    if (close && drive.discState() == DiscState::Appendable) drive.setDiscState(DiscState::Closed);
    return;
  }
  int session = drive.sessionCount() + 1;
  long first = open.front().start, last = 0;
  for (const OpenTrack& t : open) {
    if (t.written == 0 && t.size == 0) continue;
    SimTrack s;
    s.session = session;
    s.start = t.start;
    s.dataBlocks = t.written;
    s.blocks = t.size > 0 ? t.size : t.written;
    s.audio = t.audio;
    s.mode = t.audio ? 0 : t.mode;
    drive.addTrack(s);
    last = t.start + s.dataBlocks;
  }
  storeOpenTracks(drive, {});
  drive.setDiscState(close ? DiscState::Closed : DiscState::Appendable);
  // The range runs from the first track's start to the end of the last one's data, gaps included:
  // tracks of 300 blocks at 0 and 452 give 0 and 752.
  drive.corruptAfterWrite(first, last - first);
}

void MmcDrive::synchronizeCache(SimDrive& drive, Reply& reply) {
  // Session at once: the drive closes the session the cue sheet described
  // once the last block is flushed.
  const int writeType = writeParameters_[2] & 0x0F;
  // Write type 2 is session at once. With the other types the tool closes tracks and session
  // itself, and closing here would end its session too early.
  if (writeType != 2 || !wroteThisRun_ || overwritable(drive)) return;
  std::vector<OpenTrack> open = openTracks(drive);
  if (open.empty()) return;
  reply.changed = true;
  if (!cueSheet_.empty() && drive.isCD()) {
    // Track starts from the cue sheet: entries of track numbers 1..99 at
    // index 1; the lead-out (0xAA) ends the last one.
    std::vector<OpenTrack> tracks;
    long leadOut = -1;
    for (size_t at = 0; at + 8 <= cueSheet_.size(); at += 8) {
      const uint8_t* e = cueSheet_.data() + at;
      // Track numbers are BCD: 0x12 is 12. The lead-out's 0xAA would come out as 110, outside the
      // range of tracks.
      int tno = (e[1] >> 4) * 10 + (e[1] & 0x0F);
      // Minutes, seconds and frames back to a block address: 00:02:00 gives 150 - 150 = 0.
      long lba = (e[5] * 60 + e[6]) * 75 + e[7] - 150;
      if (e[1] == 0xAA) {
        leadOut = lba;
      } else if (tno >= 1 && tno <= 99 && e[2] == 1) {
        // Entries of index 0 are passed over, so a pre-gap counts as part of the track before it.
        OpenTrack t;
        t.start = lba;
        t.audio = (e[0] & 0x40) == 0;
        t.mode = (e[3] & 0x3F) >= 0x20 ? 2 : 1;
        tracks.push_back(t);
      }
    }
    long written = open.front().start + open.back().written;
    if (leadOut < 0) leadOut = written;
    for (size_t i = 0; i < tracks.size(); ++i) {
      long next = i + 1 < tracks.size() ? tracks[i + 1].start : leadOut;
      // Each track reaches to the next start, the last one to the lead-out. Starts 0 and 1000 with
      // lead-out 2500 give sizes 1000 and 1500; if just 1200 blocks came, written is 1000 and 200.
      tracks[i].size = next - tracks[i].start;
      tracks[i].written = std::max(0L, std::min(next, written) - tracks[i].start);
    }
    // A cue sheet without usable tracks leaves the open track as the writes made it, and
    // finishSession then takes its written length as its size.
    if (!tracks.empty()) storeOpenTracks(drive, tracks);
  } else {
    OpenTrack& t = open.back();
    // No run-out is added on CD: it belongs to track at once.
    if (t.size == 0) t.size = drive.isCD() ? t.written : roundUp16(t.written);
    storeOpenTracks(drive, open);
  }
  finishSession(drive, drive.isCD() ? (writeParameters_[3] >> 6) != 3 : true);
  // The layout holds for one session; a later one needs its own cue sheet.
  cueSheet_.clear();
}

void MmcDrive::blank(SimDrive& drive, const uint8_t* cdb, Reply& reply) {
  if (!drive.isErasable()) return reply.fail(0x05, 0x30, 0x05);
  const int type = cdb[1] & 0x07;
  reply.changed = true;
  // Open tracks go first, or they would come back on the erased disc as an unfinished session.
  storeOpenTracks(drive, {});
  // Type 5 erases the last session, and type 6 just opens a closed disc for appending, without
  // erasing. Any other type erases everything, the quick blank included.
  if (type == 5) {
    drive.eraseLastSession();
  } else if (type == 6) {
    if (drive.discState() == DiscState::Closed) drive.setDiscState(DiscState::Appendable);
  } else {
    drive.eraseAll();
  }
  // The erase is already done. The busy period is only what the tool sees while it polls.
  startBusy(drive, 7);  // operation in progress
}

void MmcDrive::startBusy(SimDrive& drive, int ascq) {
  // A duration of 0 stores nothing, so the next command finds the drive ready. Ten polls are
  // stored as "7:10:10" for a blank, and dispatch counts the last number down.
  if (int polls = drive.blankSeconds(); polls > 0)
    drive.state().set("mmc.busy", std::to_string(ascq) + ":" + std::to_string(polls) + ":" +
                                      std::to_string(polls));
}

void MmcDrive::formatUnit(SimDrive& drive, Reply& reply) {
  if (!drive.isErasable()) return reply.fail(0x05, 0x30, 0x05);
  reply.changed = true;
  storeOpenTracks(drive, {});
  drive.eraseAll();
  // Set after the erase, since the disc is blank from then on and this flag alone makes
  // formatted() true.
  drive.state().set("mmc.formatted", "yes");
  startBusy(drive, 4);  // format in progress
}

void MmcDrive::reserveTrack(SimDrive& drive, const uint8_t* cdb, Reply& reply) {
  if (overwritable(drive)) return;
  if (drive.discState() == DiscState::Closed || drive.discState() == DiscState::Damaged)
    return reply.fail(0x05, 0x2C, 0x00);  // command sequence error
  // The size is checked against the room left, and nothing is recorded: the write that follows
  // opens the track. A size with its top bit set reads as negative and is refused.
  long size = get32(cdb + 5);
  if (size <= 0 || nextWritable(drive) + size > drive.totalBlocks())
    return reply.fail(0x05, 0x21, 0x00);
}

void MmcDrive::startStop(SimDrive& drive, const uint8_t* cdb, Reply& reply) {
  const bool loadEject = cdb[4] & 0x02;
  const bool start = cdb[4] & 0x01;
  // Without the load/eject bit the command just starts or stops the disc's rotation, which has no
  // effect here.
  if (!loadEject) return;
  // The lock keeps the tray from opening; loading is still allowed.
  if (!start && preventRemoval_) return reply.fail(0x05, 0x53, 0x02);  // removal prevented
  drive.setTrayOpen(!start);
  reply.changed = true;
}

void MmcDrive::sendCueSheet(const uint8_t* data, size_t length, Reply& reply) {
  // Entries are 8 bytes long, so another length means a cut or foreign sheet. The accepted sheet
  // replaces the one before and waits for synchronizeCache, which splits the recorded CD session
  // into tracks by it.
  if (!data || length % 8 != 0) return reply.invalidField();
  cueSheet_.assign(data, data + length);
}

}  // namespace sim
