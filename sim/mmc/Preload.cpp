// The emulated drives' preload library (libmmcdrive.so). Loaded with
// LD_PRELOAD into the real, unmodified tools (wodim, growisofs,
// dvd+rw-format, cdrdao, genisoimage, the verify tool), it makes the device
// paths of the drives in $REDodorudSimulation look like optical drives and
// answers what the tools do with them; every other call goes to the C
// library as it stands.
//
// The paths it owns, for each drive of the simulation directory: its device
// ("/dev/srN" unless the drive names another), the other spelling of it
// ("/dev/scdN"), and "/dev/sgK" for the K-th drive, which is what wodim
// opens to scan the bus. Opening one of them gives a real descriptor on the
// drive's disc.img (or /dev/null while there is none), so read, pread and
// lseek read the medium as from a block device; fstat and stat report a
// block (sr) or character (sg) device, and ioctl answers SG_IO with the MMC
// model (MmcDrive) plus the query ioctls the tools issue (SG_*, SCSI_IOCTL_*,
// CDROM_*, BLK*).
//
// REDodorudMmcTrace, when set, names a file that gets one line per command
// (pid, device, CDB, status and sense), which is how the commands each tool
// sends were learnt.
//
// The library is built without sanitizers: it is loaded into programs that
// are not instrumented.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <scsi/scsi.h>
#include <scsi/scsi_ioctl.h>
#include <scsi/sg.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/Exception.h"
#include "sim/SimDrive.h"
#include "sim/mmc/MmcDrive.h"
#ifdef REDODORUD_ISCSI
#include "sim/mmc/IscsiDrive.h"
#endif

// Puts a layer between a tool and the C library: the hooks at the end decide for each call whether
// a drive is meant, and pass the rest on through dlsym. Opening a drive's path records the new
// descriptor in a table, and ioctl, fstat, dup and close work from that table, so it must follow
// the kernel's descriptors exactly. SCSI commands, whether a tool's own or built here to answer a
// query ioctl, run through one function that picks the drive's backend and writes the trace. The
// descriptor table and the backends are shared by the whole process and touched under one lock.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using sim::MmcDrive;

// What the table keeps for an open descriptor. The path is the name the tool used, which goes into
// the trace and is looked up again by fstat.
struct Owned {
  int drive = -1;        // drive number in the simulation directory
  bool generic = false;  // an sg device (character device, scan)
  std::string path;
};

struct DeviceName {
  int drive = -1;
  bool generic = false;
  // The place in the list of drives, not the drive number: with drives 0 and 3, drive 3 has minor
  // 1.
  int minor = 0;
};

// Recursive because a hook can run inside another: openOwned and trace call close while the outer
// hook holds the lock, and that close is our own hook, which locks again. Being a local static,
// like the tables below, it is built on first use, so hooks called early in start-up find it
// ready.
std::recursive_mutex& lockOf() {
  static std::recursive_mutex mutex;
  return mutex;
}
std::map<int, Owned>& descriptors() {
  static std::map<int, Owned> table;
  return table;
}
// What answers a drive's commands: the model, or a real target over iSCSI
// when the drive's description names one (iscsi=URL).
struct Backend {
  std::unique_ptr<MmcDrive> model;
#ifdef REDODORUD_ISCSI
  std::unique_ptr<sim::IscsiDrive> remote;
#endif
  std::string error;  // why the target named could not be reached
};
std::map<int, Backend>& backends() {
  static std::map<int, Backend> drives;
  return drives;
}

// RTLD_NEXT searches the libraries after this one, so it finds the C library's function; a plain
// call would come back to our own hook. The result is null when no later library has the name.
template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Read from the environment once per process. An empty result switches the drives off, since
// nameOf then matches nothing.
const std::string& simulationDir() {
  static const std::string dir = [] {
    const char* d = getenv("REDodorudSimulation");
    return std::string(d ? d : "");
  }();
  return dir;
}

// The drive a device path names, if any. Only "/dev/..." names are looked
// at, so the files a tool opens otherwise cost one comparison.
bool nameOf(const char* path, DeviceName& name) {
  if (!path || std::strncmp(path, "/dev/", 5) != 0 || simulationDir().empty()) return false;
  std::string p = path;
  try {
    std::vector<int> numbers = sim::SimDrive::numbers(simulationDir());
    for (size_t k = 0; k < numbers.size(); ++k) {
      // The sg number is the position in the list: with drives 0 and 3, "/dev/sg1" is drive 3.
      // This needs no look at the drive itself, so it comes before the peek.
      if (p == "/dev/sg" + std::to_string(k)) {
        name.drive = numbers[k];
        name.generic = true;
        name.minor = static_cast<int>(k);
        return true;
      }
      std::unique_ptr<sim::SimDrive> d = sim::SimDrive::peek(simulationDir(), numbers[k]);
      std::string dev = d->device();
      std::string alias;
      // The prefixes are 7 and 8 characters long, so "/dev/sr0" leaves "0" and gives "/dev/scd0",
      // and the other way round. A drive with a device name of another form gets no alias.
      if (dev.rfind("/dev/sr", 0) == 0) alias = "/dev/scd" + dev.substr(7);
      if (dev.rfind("/dev/scd", 0) == 0) alias = "/dev/sr" + dev.substr(8);
      if (p == dev || (!alias.empty() && p == alias)) {
        name.drive = numbers[k];
        name.generic = false;
        name.minor = static_cast<int>(k);
        return true;
      }
    }
  } catch (Exception* e) {
    // Exceptions are thrown as pointers here, so the handler has to take ownership to free them.
    // The search ends at this point and the path counts as not ours, so the C library gets it.
    std::unique_ptr<Exception> owned(e);
  }
  return false;
}

// Makes a drive's backend at its first command and keeps it for the life of the process, including
// a failed connection: the error stays and no second attempt is made. The reference stays valid as
// other drives are added, because a std::map does not move its entries. Call it with the lock
// held.
Backend& backend(int drive) {
  auto& all = backends();
  auto it = all.find(drive);
  if (it != all.end()) return it->second;
  Backend& b = all[drive];
  b.model = std::make_unique<MmcDrive>(simulationDir(), drive);
  std::string url;
  try {
    // An empty value means the model answers. A description that cannot be read leaves url empty
    // too, with the same result.
    url = sim::SimDrive::peek(simulationDir(), drive)->description().get("iscsi");
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
  }
  if (!url.empty()) {
#ifdef REDODORUD_ISCSI
    b.remote = sim::IscsiDrive::connect(url, b.error);
#else
    b.error = "built without libiscsi";
#endif
  }
  return b;
}

// Writes one line per command, such as "1234 /dev/sr0 00 00 00 00 00 00 -> 2 2/3a/00": the
// process, device and CDB bytes, the status, then on failure the sense key, ASC and ASCQ. A
// successful read shows up to 40 bytes of its data instead.
void trace(const Owned& owned, const uint8_t* cdb, int length, const MmcDrive::Result& r,
           const uint8_t* data, bool dataIn) {
  static const char* file = getenv("REDodorudMmcTrace");
  if (!file || !*file) return;
  char line[512];
  int n = std::snprintf(line, sizeof line, "%d %s", static_cast<int>(getpid()), owned.path.c_str());
  for (int i = 0; i < length && n < 200; ++i)
    n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " %02x", cdb[i]);
  n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " -> %d", r.status);
  if (r.status)
    n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " %x/%02x/%02x",
                       r.sense[2] & 0x0F, r.sense[12], r.sense[13]);
  // The first bytes a query returned (a write's data is left out).
  if (dataIn && r.status == 0)
    for (size_t i = 0; i < r.transferred && i < 40; ++i)
      n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "%s%02x",
                         i == 0 ? " : " : "", data[i]);
  n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "\n");
  static auto realOpen = real<int (*)(const char*, int, ...)>("open");
  // The real open keeps the trace file out of the hooks. O_APPEND puts each write at the end of
  // the file, so processes tracing to the same file do not overwrite each other's lines, and
  // opening it per line leaves no extra descriptor in the tool.
  int fd = realOpen(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)!::write(fd, line, static_cast<size_t>(n));
    ::close(fd);
  }
}

// The trace for events that have no CDB: an ioctl that is not handled, with its number, or an
// iSCSI error, with 0 as the number.
void traceText(const Owned& owned, const char* text, unsigned long request) {
  static const char* file = getenv("REDodorudMmcTrace");
  if (!file || !*file) return;
  char line[256];
  int n = std::snprintf(line, sizeof line, "%d %s %s 0x%lx\n", static_cast<int>(getpid()),
                        owned.path.c_str(), text, request);
  static auto realOpen = real<int (*)(const char*, int, ...)>("open");
  int fd = realOpen(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)!::write(fd, line, static_cast<size_t>(n));
    ::close(fd);
  }
}

// The one way to a drive for SG_IO, CDROM_SEND_PACKET and the ioctls that build their own CDB. The
// caller holds the lock, since the backend may be created here. A failed command is not an error
// of this function: the result carries its status and sense.
MmcDrive::Result command(const Owned& owned, const uint8_t* cdb, int cdbLength,
                         MmcDrive::Direction direction, uint8_t* data, size_t length) {
  Backend& b = backend(owned.drive);
  MmcDrive::Result r;
  if (!b.error.empty()) {
    // A target that was named but cannot be reached: a drive that does not
    // answer (logical unit communication failure), never the model instead.
    r.status = 2;
    // Fixed-format sense data: 0x70 marks a current error, key 4 is a hardware error, and byte 7
    // says that 10 more bytes follow, 18 in all.
    r.sense[0] = 0x70, r.sense[2] = 0x04, r.sense[7] = 10, r.sense[12] = 0x08;
    traceText(owned, ("iSCSI: " + b.error).c_str(), 0);
#ifdef REDODORUD_ISCSI
  } else if (b.remote) {
    r = b.remote->execute(cdb, cdbLength, direction, data, length);
#endif
  } else {
    r = b.model->execute(cdb, cdbLength, direction, data, length);
  }
  trace(owned, cdb, cdbLength, r, data, direction == MmcDrive::Direction::FromDevice);
  return r;
}

// Opens the file behind a drive and enters the descriptor in the table; the caller holds the lock.
// Of the tool's flags only O_NONBLOCK and O_CLOEXEC count. The descriptor is read-only whatever
// was asked for, so data reaches the medium through SCSI commands and not through write.
int openOwned(const char* path, int flags, const DeviceName& name) {
  static auto realOpen = real<int (*)(const char*, int, ...)>("open");
  std::unique_ptr<sim::SimDrive> d;
  try {
    d = sim::SimDrive::peek(simulationDir(), name.drive);
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    errno = ENXIO;
    return -1;
  }
  // A block device without O_NONBLOCK opens only with a medium in it.
  if (!name.generic && !(flags & O_NONBLOCK) && (d->trayOpen() || !d->hasMedium())) {
    errno = ENOMEDIUM;
    return -1;
  }
  int cloexec = flags & O_CLOEXEC;
  int fd = realOpen(d->imagePath().c_str(), O_RDONLY | cloexec);
  if (fd < 0) {
    // No disc.img yet: an empty file of the drive's own, so that the
    // descriptor still names the drive after an exec (see adoptInherited).
    std::string empty = d->directory() + "/empty";
    // Without O_TRUNC or O_EXCL this works whether or not the file is there already. If it cannot
    // be made, the open below fails and its errno reaches the tool.
    int made = realOpen(empty.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (made >= 0) ::close(made);
    fd = realOpen(empty.c_str(), O_RDONLY | cloexec);
  }
  if (fd < 0) return -1;
  Owned owned;
  owned.drive = name.drive;
  owned.generic = name.generic;
  owned.path = path;
  // Assignment replaces anything the table still held under this number.
  descriptors()[fd] = owned;
  return fd;
}

// A tool that runs itself again (growisofs -reload) hands the drive's
// descriptor over through exec, which forgets the table: the descriptors
// this process starts with that are open on a drive's disc.img or its empty
// stand-in are that drive's again.
__attribute__((constructor)) void adoptInherited() {
  const std::string& dir = simulationDir();
  if (dir.empty()) return;
  char resolved[4096];
  // The links in /proc/self/fd show resolved paths, so a simulation directory reached through a
  // symbolic link would never match without this.
  if (!realpath(dir.c_str(), resolved)) return;
  // The closing slash keeps a neighbour such as "/tmp/sim2" from matching "/tmp/sim".
  const std::string root = std::string(resolved) + "/";
  // Inherited descriptors numbered 256 or higher are not looked at.
  for (int fd = 0; fd < 256; ++fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) continue;
    // readlink does not end the text with a zero byte, so the length has to come from its result.
    std::string t(target, static_cast<size_t>(n));
    if (t.rfind(root, 0) != 0) continue;
    std::string rest = t.substr(root.size());  // "N/disc.img" or "N/empty"
    size_t slash = rest.find('/');
    if (slash == std::string::npos) continue;
    std::string file = rest.substr(slash + 1);
    if (file != "disc.img" && file != "empty") continue;
    int drive = std::atoi(rest.substr(0, slash).c_str());
    try {
      std::unique_ptr<sim::SimDrive> d = sim::SimDrive::peek(dir, drive);
      Owned owned;
      owned.drive = drive;
      // The link names the file and not the path the tool opened, so the entry gets the drive's
      // main device name and generic stays false.
      owned.path = d->device();
      descriptors()[fd] = owned;
    } catch (Exception* e) {
      std::unique_ptr<Exception> gone(e);
    }
  }
}

// The copies of a drive's descriptor are the drive's too.
void copyOwnership(int from, int to) {
  if (to < 0) return;
  std::lock_guard<std::recursive_mutex> lock(lockOf());
  auto& table = descriptors();
  auto it = table.find(from);
  if (it != table.end())
    table[to] = it->second;
  else
    table.erase(to);
}

// Hands out a copy of the entry, so the caller does not depend on the table staying unchanged.
// Call it with the lock held.
bool ownedFd(int fd, Owned& owned) {
  auto& table = descriptors();
  auto it = table.find(fd);
  if (it == table.end()) return false;
  owned = it->second;
  return true;
}

void fakeStat(struct stat* st, const DeviceName& name) {
  static auto realStat = real<int (*)(const char*, struct stat*)>("stat");
  // Starts from a real device node, so the fields not set below (owner, times, links) hold
  // believable values.
  realStat("/dev/null", st);
  st->st_mode = (name.generic ? S_IFCHR : S_IFBLK) | 0660;
  // 21 and 11 are the Linux major numbers for SCSI generic and SCSI CD-ROM devices, so "/dev/sg1"
  // reports 21:1.
  st->st_rdev = name.generic ? makedev(21, name.minor) : makedev(11, name.minor);
  st->st_size = 0;
  st->st_blksize = 2048;
}

int vopen(const char* path, int flags, mode_t mode, const char* which) {
  DeviceName name;
  {
    std::lock_guard<std::recursive_mutex> lock(lockOf());
    // The lock covers only the drive's case. The real open below runs without it, because it can
    // block, for example on a FIFO, and would then hold up the hooks in other threads.
    if (nameOf(path, name)) return openOwned(path, flags, name);
  }
  auto realOpen = real<int (*)(const char*, int, ...)>(which);
  return realOpen(path, flags, mode);
}

// Sends READ CAPACITY (10), whose answer starts with the address of the last block, high byte
// first. Bytes 00 00 01 F3 are 499, so there are 500 blocks, or 1,024,000 bytes. The block length
// in the answer is not used; 2048 is assumed. A failed command gives 0.
long readableBytes(const Owned& owned) {
  uint8_t cdb[10] = {0x25};
  uint8_t data[8] = {};
  MmcDrive::Result r = command(owned, cdb, 10, MmcDrive::Direction::FromDevice, data, 8);
  if (r.status) return 0;
  long last = (static_cast<long>(data[0]) << 24) | (data[1] << 16) | (data[2] << 8) | data[3];
  return (last + 1) * 2048L;
}

// Runs a version 3 SG_IO request. It returns -1 only for a header it does not take: another
// interface, a scatter list or a CDB over 16 bytes. A command the drive refuses still returns 0,
// and the tool finds the failure in the header's status and sense fields.
int sgIo(const Owned& owned, sg_io_hdr_t* h) {
  if (!h || h->interface_id != 'S' || h->iovec_count != 0 || h->cmd_len > 16) {
    errno = EINVAL;
    return -1;
  }
  MmcDrive::Direction direction = MmcDrive::Direction::None;
  if (h->dxfer_direction == SG_DXFER_TO_DEV) direction = MmcDrive::Direction::ToDevice;
  if (h->dxfer_direction == SG_DXFER_FROM_DEV || h->dxfer_direction == SG_DXFER_TO_FROM_DEV)
    direction = MmcDrive::Direction::FromDevice;
  // Some callers set a direction with no data, so a zero length overrides it.
  if (h->dxfer_len == 0) direction = MmcDrive::Direction::None;
  MmcDrive::Result r = command(owned, h->cmdp, h->cmd_len, direction,
                               static_cast<uint8_t*>(h->dxferp), h->dxfer_len);
  h->status = static_cast<unsigned char>(r.status);
  // The old form of the status, shifted right by one: CHECK CONDITION is 2 in status and 1 here.
  h->masked_status = static_cast<unsigned char>(r.status >> 1);
  h->msg_status = 0;
  h->host_status = 0;
  h->driver_status = r.status ? 0x08 : 0;  // DRIVER_SENSE
  h->sb_len_wr = 0;
  if (r.status && h->sbp && h->mx_sb_len > 0) {
    // Copies no more than the tool's buffer holds, and sb_len_wr tells it how many bytes are
    // valid.
    unsigned char n = std::min<unsigned char>(h->mx_sb_len, sizeof r.sense);
    std::memcpy(h->sbp, r.sense, n);
    h->sb_len_wr = n;
  }
  // The part of the buffer not used: 36 bytes asked for and 8 transferred leave 28.
  h->resid = static_cast<int>(h->dxfer_len - r.transferred);
  h->duration = 1;
  h->info = r.status ? SG_INFO_CHECK : SG_INFO_OK;
  return 0;
}

// The cdrom driver's counterpart of sgIo. Here a failed command does make the ioctl fail, with
// EIO, and the sense is copied out after every command if the caller gave room for it.
int sendPacket(const Owned& owned, cdrom_generic_command* c) {
  MmcDrive::Direction direction = MmcDrive::Direction::None;
  if (c->data_direction == CGC_DATA_WRITE) direction = MmcDrive::Direction::ToDevice;
  if (c->data_direction == CGC_DATA_READ) direction = MmcDrive::Direction::FromDevice;
  if (c->buflen == 0) direction = MmcDrive::Direction::None;
  // This request carries no CDB length, so it follows from the top three bits of the opcode: 0x12
  // is group 0 with 6 bytes, 0x28 group 1 with 10, 0xA8 group 5 with 12.
  static const int lengths[8] = {6, 10, 10, 12, 16, 12, 10, 10};
  int cdbLength = lengths[c->cmd[0] >> 5];
  MmcDrive::Result r = command(owned, c->cmd, cdbLength, direction, c->buffer, c->buflen);
  c->stat = r.status;
  if (c->sense) std::memcpy(c->sense, r.sense, std::min(sizeof *c->sense, sizeof r.sense));
  if (r.status) {
    errno = EIO;
    return -1;
  }
  return 0;
}

// Answers an ioctl on a drive's descriptor; the lock is held by the ioctl hook. Exceptions from
// the drive's files pass through to that hook, which turns them into EIO. Some requests store
// their answer through arg and others return it as the result, as the kernel interface has it.
int ownedIoctl(const Owned& owned, unsigned long request, void* arg) {
  std::unique_ptr<sim::SimDrive> d = sim::SimDrive::peek(simulationDir(), owned.drive);
  switch (request) {
    case SG_IO:
      return sgIo(owned, static_cast<sg_io_hdr_t*>(arg));
    case CDROM_SEND_PACKET:
      return sendPacket(owned, static_cast<cdrom_generic_command*>(arg));
    // The sg driver packs its version in decimal, so 30536 reads as 3.5.36. Tools take 30000 and
    // up as a sign that SG_IO is there.
    case SG_GET_VERSION_NUM:
      *static_cast<int*>(arg) = 30536;
      return 0;
    case SG_EMULATED_HOST:
      *static_cast<int*>(arg) = 0;
      return 0;
    case SG_GET_RESERVED_SIZE:
    case SG_GET_SG_TABLESIZE:
      *static_cast<int*>(arg) = request == SG_GET_SG_TABLESIZE ? 128 : 65536;
      return 0;
    // Accepted so that the tool goes on, but nothing is stored: a timeout set here does not change
    // what SG_GET_TIMEOUT returns.
    case SG_SET_RESERVED_SIZE:
    case SG_SET_TIMEOUT:
    case SG_SET_COMMAND_Q:
    case SG_SET_FORCE_PACK_ID:
    case SG_SET_DEBUG:
    case SG_SET_KEEP_ORPHAN:
      return 0;
    // The answer is the return value itself, in clock ticks: 60 seconds at 100 ticks each.
    case SG_GET_TIMEOUT:
      return 60 * 100;
    case SG_GET_SCSI_ID: {
      auto* id = static_cast<struct sg_scsi_id*>(arg);
      std::memset(id, 0, sizeof *id);
      id->host_no = d->bus();
      id->channel = 0;
      id->scsi_id = d->target();
      id->lun = d->lun();
      id->scsi_type = TYPE_ROM;
      id->h_cmd_per_lun = 1;
      id->d_queue_depth = 1;
      return 0;
    }
    case SCSI_IOCTL_GET_IDLUN: {
      int* idlun = static_cast<int*>(arg);
      // Target in the low byte, then the LUN, then the channel, left at 0, with the bus in the top
      // byte. Bus 1, target 2, LUN 0 gives 0x01000002, and the second word is 102.
      idlun[0] = (d->target() & 0xFF) | ((d->lun() & 0xFF) << 8) | ((d->bus() & 0xFF) << 24);
      idlun[1] = d->bus() * 100 + d->target();
      return 0;
    }
    case SCSI_IOCTL_GET_BUS_NUMBER:
      *static_cast<int*>(arg) = d->bus();
      return 0;
    case BLKSSZGET:
      *static_cast<int*>(arg) = 2048;
      return 0;
    case BLKGETSIZE64:
      *static_cast<uint64_t*>(arg) = static_cast<uint64_t>(readableBytes(owned));
      return 0;
    // Counted in 512-byte sectors whatever the block size, so 500 blocks of 2048 bytes are 2000.
    case BLKGETSIZE:
      *static_cast<unsigned long*>(arg) = static_cast<unsigned long>(readableBytes(owned) / 512);
      return 0;
    case CDROM_GET_CAPABILITY:
      return CDC_CLOSE_TRAY | CDC_OPEN_TRAY | CDC_LOCK | CDC_SELECT_SPEED | CDC_MULTI_SESSION |
             CDC_MEDIA_CHANGED | CDC_GENERIC_PACKET | CDC_CD_R | CDC_CD_RW | CDC_DVD | CDC_DVD_R |
             CDC_DRIVE_STATUS;
    case CDROM_DRIVE_STATUS:
      if (d->trayOpen()) return CDS_TRAY_OPEN;
      if (!d->hasMedium()) return CDS_NO_DISC;
      return CDS_DISC_OK;
    case CDROM_DISC_STATUS:
      if (d->trayOpen() || !d->hasMedium()) return CDS_NO_DISC;
      if (d->tracks().empty()) return CDS_NO_INFO;
      // The first track alone decides, so a disc that starts with audio and has data later reports
      // as audio.
      return d->tracks().front().audio ? CDS_AUDIO : CDS_DATA_1;
    // These report success without a command to the drive: the door is not locked and the speed
    // stays as it is. For CDROM_MEDIA_CHANGED, 0 means that the disc has not changed.
    case BLKFLSBUF:
    case CDROM_MEDIA_CHANGED:
    case CDROM_SELECT_SPEED:
    case CDROM_LOCKDOOR:
    case CDROM_SET_OPTIONS:
    case CDROM_CLEAR_OPTIONS:
    case CDROMRESET:
      return 0;
    case CDROMEJECT:
    case CDROMCLOSETRAY: {
      // START STOP UNIT. In byte 4, bit 1 asks for the tray to move and bit 0 says which way: 0x02
      // ejects, 0x03 loads.
      uint8_t cdb[6] = {0x1B, 0, 0, 0, static_cast<uint8_t>(request == CDROMEJECT ? 0x02 : 0x03)};
      MmcDrive::Result r = command(owned, cdb, 6, MmcDrive::Direction::None, nullptr, 0);
      return r.status ? (errno = EIO, -1) : 0;
    }
    case CDROMMULTISESSION: {
      auto* ms = static_cast<cdrom_multisession*>(arg);
      // READ TOC with format 1, which asks for the last session. Byte 3 of the answer is that
      // session's number and bytes 8 to 11 are the start address of its first track.
      uint8_t cdb[10] = {0x43, 0, 1, 0, 0, 0, 0, 0, 12, 0};
      uint8_t data[12] = {};
      MmcDrive::Result r = command(owned, cdb, 10, MmcDrive::Direction::FromDevice, data, 12);
      long lba = 0;
      ms->xa_flag = 0;
      if (r.status == 0) {
        lba = (static_cast<long>(data[8]) << 24) | (data[9] << 16) | (data[10] << 8) | data[11];
        // Set when there is more than one session or the last one starts after block 0. If the
        // command fails, the flag and the address stay 0 and the ioctl still succeeds.
        ms->xa_flag = data[3] > 1 || lba > 0;
      }
      if (ms->addr_format == CDROM_MSF) {
        // Disc time runs 150 frames ahead of the block address, at 75 frames a second and 4500 a
        // minute. Block 11250 becomes 11400, which is 02:32:00.
        long abs = lba + 150;
        ms->addr.msf.minute = static_cast<uint8_t>(abs / 4500);
        ms->addr.msf.second = static_cast<uint8_t>(abs / 75 % 60);
        ms->addr.msf.frame = static_cast<uint8_t>(abs % 75);
      } else {
        ms->addr.lba = static_cast<int>(lba);
      }
      return 0;
    }
    default:
      // Leaves the request's number in the trace, which shows what a tool wanted and did not get.
      traceText(owned, "unknown ioctl", request);
      errno = ENOTTY;
      return -1;
  }
}

}  // namespace

// ---------------------------------------------------------------- the hooks

EXPORT int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  // Callers pass a mode only when a file may be created. Without these flags the argument is not
  // read and mode stays 0.
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  return vopen(path, flags, mode, "open");
}

EXPORT int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  return vopen(path, flags, mode, "open64");
}

// glibc's fortified headers call the _2 forms when open is used without a mode, so tools built
// that way would miss the hooks above.
EXPORT int __open_2(const char* path, int flags) { return vopen(path, flags, 0, "open"); }
EXPORT int __open64_2(const char* path, int flags) { return vopen(path, flags, 0, "open64"); }

static int vopenat(int dirfd, const char* path, int flags, mode_t mode, const char* which) {
  DeviceName name;
  {
    std::lock_guard<std::recursive_mutex> lock(lockOf());
    // Only absolute paths can name a drive, and for them dirfd has no meaning. A relative path
    // goes to the C library even if it leads to "/dev".
    if (path && path[0] == '/' && nameOf(path, name)) return openOwned(path, flags, name);
  }
  auto realOpenat = real<int (*)(int, const char*, int, ...)>(which);
  return realOpenat(dirfd, path, flags, mode);
}

EXPORT int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  return vopenat(dirfd, path, flags, mode, "openat");
}

EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  return vopenat(dirfd, path, flags, mode, "openat64");
}

EXPORT int __openat_2(int dirfd, const char* path, int flags) {
  return vopenat(dirfd, path, flags, 0, "openat");
}
EXPORT int __openat64_2(int dirfd, const char* path, int flags) {
  return vopenat(dirfd, path, flags, 0, "openat64");
}

EXPORT FILE* fopen(const char* path, const char* mode) {
  DeviceName name;
  {
    std::lock_guard<std::recursive_mutex> lock(lockOf());
    if (nameOf(path, name)) {
      // O_NONBLOCK lets the stream open on an empty drive, and the stream is read-only whatever
      // mode asks for.
      int fd = openOwned(path, O_RDONLY | O_NONBLOCK, name);
      return fd < 0 ? nullptr : fdopen(fd, "r");
    }
  }
  static auto realFopen = real<FILE* (*)(const char*, const char*)>("fopen");
  return realFopen(path, mode);
}

EXPORT FILE* fopen64(const char* path, const char* mode) { return fopen(path, mode); }

EXPORT int close(int fd) {
  {
    std::lock_guard<std::recursive_mutex> lock(lockOf());
    // Must come before the real close. Once the number is free, another thread may open a drive
    // and get the same one, and erasing afterwards would remove the new entry.
    descriptors().erase(fd);
  }
  static auto realClose = real<int (*)(int)>("close");
  return realClose(fd);
}

EXPORT int dup(int fd) {
  static auto f = real<int (*)(int)>("dup");
  int copy = f(fd);
  copyOwnership(fd, copy);
  return copy;
}

EXPORT int dup2(int fd, int to) {
  static auto f = real<int (*)(int, int)>("dup2");
  int copy = f(fd, to);
  // dup2 onto the same number does nothing in the kernel, so the table is left alone. dup3 refuses
  // that case with an error and needs no such test.
  if (copy >= 0 && copy != fd) copyOwnership(fd, copy);
  return copy;
}

EXPORT int dup3(int fd, int to, int flags) {
  static auto f = real<int (*)(int, int, int)>("dup3");
  int copy = f(fd, to, flags);
  copyOwnership(fd, copy);
  return copy;
}

EXPORT int fcntl(int fd, int command, ...) {
  va_list ap;
  va_start(ap, command);
  // Read for every command, as a long so that an integer or a pointer fits. Commands without an
  // argument ignore it.
  long arg = va_arg(ap, long);
  va_end(ap);
  static auto f = real<int (*)(int, int, ...)>("fcntl");
  int result = f(fd, command, arg);
  // Of fcntl's commands, these two make a new descriptor, so only they concern the table.
  if ((command == F_DUPFD || command == F_DUPFD_CLOEXEC) && result >= 0) copyOwnership(fd, result);
  return result;
}

EXPORT int fcntl64(int fd, int command, ...) {
  va_list ap;
  va_start(ap, command);
  long arg = va_arg(ap, long);
  va_end(ap);
  static auto f = real<int (*)(int, int, ...)>("fcntl64");
  // Older C libraries have no fcntl64, in which case the lookup gives null and plain fcntl takes
  // its place.
  if (!f) f = real<int (*)(int, int, ...)>("fcntl");
  int result = f(fd, command, arg);
  if ((command == F_DUPFD || command == F_DUPFD_CLOEXEC) && result >= 0) copyOwnership(fd, result);
  return result;
}

EXPORT int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  {
    // Held until the drive has answered, so commands from several threads run one after another.
    // Other descriptors leave this block and reach the real ioctl without the lock.
    std::lock_guard<std::recursive_mutex> lock(lockOf());
    Owned owned;
    if (ownedFd(fd, owned)) {
      try {
        // The callers are C programs that cannot catch an exception, so none may leave this hook.
        return ownedIoctl(owned, request, arg);
      } catch (Exception* e) {
        std::unique_ptr<Exception> gone(e);
        errno = EIO;
        return -1;
      }
    }
  }
  static auto realIoctl = real<int (*)(int, unsigned long, ...)>("ioctl");
  return realIoctl(fd, request, arg);
}

// stat and its spellings: the glibc 2.33+ functions and the older __xstat
// family that binaries built against older libraries call.
static bool statOwnedPath(const char* path, struct stat* st) {
  std::lock_guard<std::recursive_mutex> lock(lockOf());
  DeviceName name;
  if (!nameOf(path, name)) return false;
  fakeStat(st, name);
  return true;
}

static bool statOwnedFd(int fd, struct stat* st) {
  std::lock_guard<std::recursive_mutex> lock(lockOf());
  Owned owned;
  if (!ownedFd(fd, owned)) return false;
  DeviceName name;
  // The table does not keep the minor number, so the path is looked up again. If it no longer
  // names a drive, the entry still gives the device type and the minor stays 0.
  if (!nameOf(owned.path.c_str(), name)) {
    name.drive = owned.drive;
    name.generic = owned.generic;
  }
  fakeStat(st, name);
  return true;
}

EXPORT int stat(const char* path, struct stat* st) {
  if (statOwnedPath(path, st)) return 0;
  static auto f = real<int (*)(const char*, struct stat*)>("stat");
  return f(path, st);
}
EXPORT int stat64(const char* path, struct stat64* st) {
  // The cast relies on struct stat and struct stat64 having the same layout, as they do on 64-bit
  // Linux.
  if (statOwnedPath(path, reinterpret_cast<struct stat*>(st))) return 0;
  static auto f = real<int (*)(const char*, struct stat64*)>("stat64");
  return f(path, st);
}
EXPORT int lstat(const char* path, struct stat* st) {
  // The same answer as stat: a drive's path is never reported as a symbolic link.
  if (statOwnedPath(path, st)) return 0;
  static auto f = real<int (*)(const char*, struct stat*)>("lstat");
  return f(path, st);
}
EXPORT int lstat64(const char* path, struct stat64* st) {
  if (statOwnedPath(path, reinterpret_cast<struct stat*>(st))) return 0;
  static auto f = real<int (*)(const char*, struct stat64*)>("lstat64");
  return f(path, st);
}
EXPORT int fstat(int fd, struct stat* st) {
  if (statOwnedFd(fd, st)) return 0;
  static auto f = real<int (*)(int, struct stat*)>("fstat");
  return f(fd, st);
}
EXPORT int fstat64(int fd, struct stat64* st) {
  if (statOwnedFd(fd, reinterpret_cast<struct stat*>(st))) return 0;
  static auto f = real<int (*)(int, struct stat64*)>("fstat64");
  return f(fd, st);
}
EXPORT int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  // With AT_EMPTY_PATH and an empty path the call is about dirfd itself, so it is answered like
  // fstat.
  if ((flags & AT_EMPTY_PATH) && path && !*path) {
    if (statOwnedFd(dirfd, st)) return 0;
  } else if (path && path[0] == '/' && statOwnedPath(path, st)) {
    return 0;
  }
  static auto f = real<int (*)(int, const char*, struct stat*, int)>("fstatat");
  return f(dirfd, path, st, flags);
}
EXPORT int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) {
  return fstatat(dirfd, path, reinterpret_cast<struct stat*>(st), flags);
}
EXPORT int __xstat(int ver, const char* path, struct stat* st) {
  // ver tells the C library which layout the caller expects. It is passed on for other files and
  // plays no part in a drive's answer.
  if (statOwnedPath(path, st)) return 0;
  static auto f = real<int (*)(int, const char*, struct stat*)>("__xstat");
  return f(ver, path, st);
}
EXPORT int __xstat64(int ver, const char* path, struct stat64* st) {
  if (statOwnedPath(path, reinterpret_cast<struct stat*>(st))) return 0;
  static auto f = real<int (*)(int, const char*, struct stat64*)>("__xstat64");
  return f(ver, path, st);
}
EXPORT int __lxstat(int ver, const char* path, struct stat* st) {
  if (statOwnedPath(path, st)) return 0;
  static auto f = real<int (*)(int, const char*, struct stat*)>("__lxstat");
  return f(ver, path, st);
}
EXPORT int __lxstat64(int ver, const char* path, struct stat64* st) {
  if (statOwnedPath(path, reinterpret_cast<struct stat*>(st))) return 0;
  static auto f = real<int (*)(int, const char*, struct stat64*)>("__lxstat64");
  return f(ver, path, st);
}
EXPORT int __fxstat(int ver, int fd, struct stat* st) {
  if (statOwnedFd(fd, st)) return 0;
  static auto f = real<int (*)(int, int, struct stat*)>("__fxstat");
  return f(ver, fd, st);
}
EXPORT int __fxstat64(int ver, int fd, struct stat64* st) {
  if (statOwnedFd(fd, reinterpret_cast<struct stat*>(st))) return 0;
  static auto f = real<int (*)(int, int, struct stat64*)>("__fxstat64");
  return f(ver, fd, st);
}
EXPORT int access(const char* path, int mode) {
  {
    std::lock_guard<std::recursive_mutex> lock(lockOf());
    DeviceName name;
    // A drive's path is there and allowed for any mode, even when the host has no such device
    // node.
    if (nameOf(path, name)) return 0;
  }
  static auto f = real<int (*)(const char*, int)>("access");
  return f(path, mode);
}
