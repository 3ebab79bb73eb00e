// QVNverify: compares a written medium with its source, and reads the
// preparer text of a medium's volume header.
//
//   QVNverify [maxSpeed=N] SOURCE DEVICE
//       SOURCE a session directory (names, kinds, sizes and contents of the
//       tree), an image file or a drive's device file (bytes); DEVICE the
//       writer's device file. Prints the whole megabytes verified so far,
//       one "error: ..." line per difference; exit 0 when the medium agrees.
//   QVNverify -readISOHeader START DEVICE
//       Prints "preparer ID = <text>" of the session that starts at block
//       START.
//
// The tool is installed set-user-id root so that it can read the drives.
// Root serves for nothing but opening a drive: a DEVICE (or SOURCE) of the
// form /dev/srN, /dev/scdN or /dev/hdX (the names writer detection gives)
// that turns out, on the opened descriptor, to be an optical drive. Then
// every right beyond the caller's own is given up for good, before the
// source is opened: a session path or an image file is read with the
// caller's real rights only, so the tool reads no file its caller could not.
// Under simulation the drive's device file is $REDodorudSimulation/dev/NAME
// (a link to the simulated disc), likewise opened with the caller's rights.
// Any other DEVICE is refused. Nothing of a file's contents is printed.
#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "tools/IsoMedium.h"
#include "tools/MediumVerifier.h"
#include "tools/UdfMedium.h"

namespace {

constexpr int kScsiCdromMajor = 11;
constexpr int kIdeMajors[] = {3, 22, 33, 34, 56, 57, 88, 89, 90, 91};

void line(const std::string& text) {
  fputs(text.c_str(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

[[noreturn]] void fail(const std::string& text, int status = 2) {
  line("error: " + MediumVerifier::printable(text));
  exit(status);
}

bool digitsOnly(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// /dev/srN, /dev/scdN, /dev/hdX: the device files writer detection names.
bool isDriveName(const std::string& path) {
  if (path.rfind("/dev/sr", 0) == 0) return digitsOnly(path.substr(7));
  if (path.rfind("/dev/scd", 0) == 0) return digitsOnly(path.substr(8));
  return path.size() == 8 && path.rfind("/dev/hd", 0) == 0 && path[7] >= 'a' && path[7] <= 'z';
}

// The opened descriptor is an optical drive: a SCSI CD-ROM device, or an
// IDE device that the kernel lists as "cdrom".
bool isOpticalDrive(int fd, const std::string& path) {
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISBLK(info.st_mode)) return false;
  int major = static_cast<int>(major(info.st_rdev));
  if (path.rfind("/dev/hd", 0) != 0) return major == kScsiCdromMajor;
  bool ide = false;
  for (int m : kIdeMajors) ide = ide || m == major;
  if (!ide) return false;
  FILE* media = fopen(("/proc/ide/" + path.substr(5) + "/media").c_str(), "re");
  if (!media) return false;
  char text[16] = "";
  bool cdrom = fgets(text, sizeof text, media) && strncmp(text, "cdrom", 5) == 0;
  fclose(media);
  return cdrom;
}

// $REDodorudSimulation/dev/NAME.
bool isSimulatedDevice(const std::string& path) {
  const char* dir = getenv("REDodorudSimulation");
  if (!dir || !*dir) return false;
  std::string prefix = dir;
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  prefix += "/dev/";
  if (path.rfind(prefix, 0) != 0) return false;
  std::string name = path.substr(prefix.size());
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// Opens a drive with the rights the tool was started with; -1 when `path`
// is no drive name (the caller opens it later with its own rights).
int openDrive(const std::string& path) {
  if (!isDriveName(path)) return -1;
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail("cannot open " + path + ": " + strerror(errno));
  if (!isOpticalDrive(fd, path)) {
    close(fd);
    fail(path + " is not a writer's device");
  }
  return fd;
}

// Gives up set-user-id and set-group-id rights for good.
void dropRights() {
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (setgid(gid) != 0 || setuid(uid) != 0) fail("cannot give up the extra rights");
  if (geteuid() != uid || getegid() != gid || (uid != 0 && setuid(0) == 0))
    fail("cannot give up the extra rights");
}

// The medium: a drive opened before the rights were dropped, or the
// simulated device file opened now with the caller's rights.
std::unique_ptr<IsoMedium> openMedium(const std::string& device, int driveFd, int& fd) {
  bool drive = driveFd >= 0;
  fd = driveFd;
  if (!drive) {
    if (!isSimulatedDevice(device)) fail(device + " is not a writer's device");
    fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot open " + device + ": " + strerror(errno));
  }
  std::string problem;
  std::unique_ptr<IsoMedium> medium = IsoMedium::open(device, fd, drive, problem);
  if (!medium) fail(problem, 1);
  return medium;
}

// What a byte comparison reads of the source: an image file whole; a medium
// (a copy's master) as far as its first ISO 9660 volume goes, which is what
// a copy writes, else as far as it reads.
uint64_t sourceLength(int fd, const struct stat& info, bool medium) {
  if (medium) {
    unsigned char pvd[IsoMedium::kBlock];
    if (pread(fd, pvd, sizeof pvd, 16 * IsoMedium::kBlock) == static_cast<ssize_t>(sizeof pvd) &&
        pvd[0] == 1 && memcmp(pvd + 1, "CD001", 5) == 0) {
      uint64_t blocks = static_cast<uint64_t>(pvd[80]) | static_cast<uint64_t>(pvd[81]) << 8 |
                        static_cast<uint64_t>(pvd[82]) << 16 | static_cast<uint64_t>(pvd[83]) << 24;
      return blocks * IsoMedium::kBlock;
    }
  }
  if (S_ISREG(info.st_mode)) return static_cast<uint64_t>(info.st_size);
  uint64_t bytes = 0;
  if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) return 0;
  return bytes;
}

int readHeader(const std::string& startText, const std::string& device) {
  char* end = nullptr;
  errno = 0;
  long start = strtol(startText.c_str(), &end, 10);
  if (startText.empty() || *end != '\0' || errno != 0) fail("invalid start block " + startText);
  if (start < 0) start = 0;  // no track address known: the first session
  int driveFd = openDrive(device);
  int fd = -1;
  std::unique_ptr<IsoMedium> medium;
  if (driveFd >= 0) medium = openMedium(device, driveFd, fd);
  dropRights();
  if (!medium) medium = openMedium(device, -1, fd);
  std::string problem;
  if (!medium->readSession(start, problem)) fail(problem, 1);
  line("preparer ID = " + MediumVerifier::printable(medium->preparer()));
  return 0;
}

int verify(int speed, const std::string& sourcePath, const std::string& device) {
  // Drives first, while the rights to open them are still held.
  int driveFd = openDrive(device);
  int sourceFd = openDrive(sourcePath);
  const bool sourceIsMedium = sourceFd >= 0 || isSimulatedDevice(sourcePath);
  int fd = -1;
  std::unique_ptr<IsoMedium> medium;
  if (driveFd >= 0) medium = openMedium(device, driveFd, fd);
  dropRights();
  if (!medium) medium = openMedium(device, -1, fd);
  if (speed > 0 && driveFd >= 0) ioctl(driveFd, CDROM_SELECT_SPEED, speed);  // a wish only

  if (sourceFd < 0) {
    sourceFd = open(sourcePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (sourceFd < 0) fail("cannot open " + sourcePath + ": " + strerror(errno));
  }
  struct stat info;
  if (fstat(sourceFd, &info) != 0) fail("cannot read " + sourcePath + ": " + strerror(errno));

  std::string problem;
  long start = medium->lastSessionStart();
  MediumVerifier verifier(*medium, line);
  if (S_ISDIR(info.st_mode)) {
    if (!medium->readSession(start, problem)) fail(problem, 1);
    // Files of 4 GiB or more have their true size in UDF only.
    verifier.setUdf([fd, start] { return UdfMedium::open(fd, start); });
    verifier.compareTree(sourceFd);
    if (verifier.errors() == 0)
      verifier.finish(static_cast<uint64_t>(medium->volumeEnd() - start) * IsoMedium::kBlock);
  } else if (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)) {
    // Blocking reads from here on (the descriptor was opened non-blocking
    // so that a pipe named as the source could not stall the open).
    fcntl(sourceFd, F_SETFL, fcntl(sourceFd, F_GETFL) & ~O_NONBLOCK);
    uint64_t length = sourceLength(sourceFd, info, sourceIsMedium);
    verifier.compareBytes(sourceFd, length, start);
    if (verifier.errors() == 0) verifier.finish(length);
  } else {
    fail(sourcePath + " is neither a directory nor a file");
  }
  close(sourceFd);
  if (fd >= 0) close(fd);
  return verifier.errors() == 0 ? 0 : 1;
}

[[noreturn]] void usage() {
  fail("usage: QVNverify [maxSpeed=N] SOURCE DEVICE | QVNverify -readISOHeader START DEVICE");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "-readISOHeader") == 0) return readHeader(argv[2], argv[3]);
  int first = 1, speed = 0;
  if (argc > 1 && strncmp(argv[1], "maxSpeed=", 9) == 0) {
    std::string value = argv[1] + 9;
    if (!digitsOnly(value) || value.size() > 4) usage();
    speed = atoi(value.c_str());
    first = 2;
  }
  if (argc - first != 2) usage();
  return verify(speed, argv[first], argv[first + 1]);
}
