/*
 * Checks the argument words meant for cdrecord or cdrdao and answers with the reason for a
 * refusal, or with an empty string when the list is accepted. The entry point picks a checker by
 * tool; each checker walks the words from left to right and returns at the first one it does not
 * know. Most checks only compare text, but file names and copy sources are also looked up in the
 * file system, and a pinned file among this process's open descriptors. No state is kept between
 * calls.
 */
#include "tools/HelperArguments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <set>

namespace {

// Tests the half-open range [from, to). An empty range fails, and so do more than nine digits, so
// an accepted number is at most 999999999 and fits an int; the std::stoi in fileRefusal relies on
// that.
bool isDigits(const std::string& text, size_t from = 0, size_t to = std::string::npos) {
  if (to == std::string::npos) to = text.size();
  if (from >= to || to - from > 9) return false;
  for (size_t i = from; i < to; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// Digits, then at most one of `suffixes`.
bool isNumber(const std::string& text, const char* suffixes = "") {
  // With "kKmM", "16m" is tested as "16". A lone "m" leaves an empty range and fails, and "16mm"
  // fails on the inner letter.
  if (!text.empty() && std::string(suffixes).find(text.back()) != std::string::npos &&
      *suffixes != '\0')
    return isDigits(text, 0, text.size() - 1);
  return isDigits(text);
}

// Matched as whole words. Of these, -isosize alone is followed by a word of its own, which
// cdrecordRefusal consumes.
const std::set<std::string> kCdrecordFlags = {
    "-version", "-help",     "-scanbus", "-inq",   "-V",     "-v",       "-toc",    "-atip",
    "-msinfo",  "-eject",    "-load",    "-dummy", "-multi", "-waiti",   "-data",   "-pad",
    "-nopad",   "-audio",    "-dao",     "-sao",   "-tao",   "-raw",     "-raw96r", "-raw96p",
    "-raw16",   "-overburn", "-immed",   "-force", "-swab",  "-isosize", "-text",   "-useinfo"};

const std::set<std::string> kBlankModes = {"help",   "all",     "disc",   "disk",
                                           "fast",   "minimal", "track",  "unreserve",
                                           "trtail", "unclose", "session"};

// The drive options that take no file (tattoofile= reads one).
const std::set<std::string> kDriverOptions = {
    "burnproof",    "noburnproof",   "burnfree",        "noburnfree", "forcespeed",
    "noforcespeed", "singlesession", "nosinglesession", "hidecdr",    "nohidecdr",
    "audiomaster",  "noaudiomaster", "varirec",         "speedread",  "nospeedread"};

const std::set<std::string> kCdrdaoFlags = {"-n",         "--on-the-fly", "--simulate", "--eject",
                                            "--fast-toc", "--force",      "--overburn", "--reload"};
// The options in these three sets each take the next word as their value; the set decides how that
// value is checked.
const std::set<std::string> kCdrdaoNumbers = {"--speed", "-v", "--buffers", "--paranoia-mode"};
const std::set<std::string> kCdrdaoDrivers = {"--driver", "--source-driver"};
const std::set<std::string> kCdrdaoDevices = {"--device", "--source-device"};

bool isDriverOptions(const std::string& list) {
  size_t at = 0;
  // The <= lets an empty last item be seen: "burnfree," has size 9, so the second round starts at
  // 9, finds "" and refuses. An empty list is refused the same way.
  while (at <= list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    if (!kDriverOptions.count(list.substr(at, end - at))) return false;
    at = end + 1;
  }
  return true;
}

// A cdrdao driver name with its options: "generic-mmc-raw", "generic-mmc:0x10".
bool isDriverName(const std::string& name) {
  // A leading '-' is refused so that a value cannot look like another option.
  if (name.empty() || name.size() > 64 || name[0] == '-') return false;
  for (char c : name)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != ':' && c != '.')
      return false;
  return true;
}

// The source of a copy: a CD drive's block device below /dev.
std::string sourceDeviceRefusal(const std::string& path) {
  // Searching for "/." rules out "." and ".." components, and with them every name that starts
  // with a dot.
  if (path.rfind("/dev/", 0) != 0 || path.find("/.") != std::string::npos)
    return "the copy source " + path + " is no device below /dev";
  char real[PATH_MAX];
  struct stat st;
  // Links such as /dev/cdrom are resolved first, and the result must again lie below /dev. Block
  // major 11 is Linux's SCSI CD-ROM driver.
  if (!realpath(path.c_str(), real) || std::string(real).rfind("/dev/", 0) != 0 ||
      stat(real, &st) != 0 || !S_ISBLK(st.st_mode) || major(st.st_rdev) != 11)
    return "the copy source " + path + " is no CD drive";
  return "";
}

std::string cdrecordRefusal(const std::vector<std::string>& args, const std::string& spoolDir) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (kCdrecordFlags.count(word)) {
      if (word == "-isosize") {
        if (i + 1 >= args.size()) return "-isosize without its source";
        // The increment skips the source, which would otherwise be judged as a track file and have
        // to lie in the spool directory.
        if (std::string why = sourceDeviceRefusal(args[++i]); !why.empty()) return why;
      }
      continue;
    }
    if (word == "-") continue;
    // Only absolute paths count as files; a relative name falls through to the key=value checks.
    if (!word.empty() && word[0] == '/') {
      if (std::string why = HelperArguments::fileRefusal(word, spoolDir); !why.empty()) return why;
      continue;
    }
    size_t equals = word.find('=');
    if (equals == std::string::npos || word[0] == '-')
      return "the option " + word + " is not one the server passes";
    // Split at the first '=', so "speed=8=9" has the value "8=9" and fails as a number.
    std::string key = word.substr(0, equals), value = word.substr(equals + 1);
    bool good = false;
    if (key == "dev")
      good = HelperArguments::isAddress(value, true);
    else if (key == "speed" || key == "gracetime")
      good = isNumber(value);
    else if (key == "fs")
      good = isNumber(value, "kKmM");
    else if (key == "tsize" || key == "padsize")
      good = isNumber(value, "s");
    else if (key == "blank")
      good = kBlankModes.count(value) > 0;
    else if (key == "driveropts")
      good = isDriverOptions(value);
    else
      return "the option " + key + "= is not one the server passes";
    if (!good) return "the value of " + word + " is not one the server passes";
  }
  return "";
}

std::string cdrdaoRefusal(const std::vector<std::string>& args) {
  // An empty list is accepted; otherwise the first word must be the command.
  if (args.empty()) return "";
  if (args[0] != "copy") return "the command " + args[0] + " is not one the server runs";
  bool onTheFly = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (kCdrdaoFlags.count(word)) {
      if (word == "--on-the-fly") onTheFly = true;
      continue;
    }
    bool number = kCdrdaoNumbers.count(word) > 0, driver = kCdrdaoDrivers.count(word) > 0,
         device = kCdrdaoDevices.count(word) > 0;
    if (!number && !driver && !device)
      return "the option " + word + " is not one the server passes";
    if (i + 1 >= args.size()) return word + " without its value";
    // The value is consumed here, so it is never taken for an option itself.
    const std::string& value = args[++i];
    if ((number && !isDigits(value)) || (driver && !isDriverName(value)) ||
        (device && !HelperArguments::isAddress(value, false)))
      return "the value of " + word + " " + value + " is not one the server passes";
  }
  // Tested after the loop because the flag may stand anywhere among the options.
  if (!onTheFly) return "a copy without --on-the-fly (cdrdao would write its image file as root)";
  return "";
}

}  // namespace

// Accepts three comma-separated numbers, optionally after "ATAPI:". "ATAPI:0,1,0" leaves "0,1,0"
// with commas at 1 and 3; a fourth field fails because the last range would contain a comma. The
// bare word "ATAPI" passes only for cdrecord.
bool HelperArguments::isAddress(const std::string& address, bool cdrecord) {
  if (cdrecord && address == "ATAPI") return true;
  std::string rest = address;
  if (rest.rfind("ATAPI:", 0) == 0) rest = rest.substr(6);
  size_t first = rest.find(','),
         second = first == std::string::npos ? first : rest.find(',', first + 1);
  if (second == std::string::npos) return false;
  return isDigits(rest, 0, first) && isDigits(rest, first + 1, second) &&
         isDigits(rest, second + 1);
}

std::string HelperArguments::fileRefusal(const std::string& path, const std::string& spoolDir) {
  std::string refused = "the file " + path + " is not one of the spool directory's";
  if (spoolDir.empty() || spoolDir[0] != '/') return refused;
  // The closing slash keeps a sibling such as /spool2/x from matching /spool.
  std::string prefix = spoolDir == "/" ? "/" : spoolDir + "/";
  if (path.compare(0, prefix.size(), prefix) != 0) return refused;
  // The components below the spool directory: none may be "." or "..".
  std::vector<std::string> parts;
  for (size_t at = prefix.size(); at <= path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    if (part == "." || part == "..") return refused;
    // Doubled or trailing slashes give empty parts, which are dropped.
    if (!part.empty()) parts.push_back(part);
    at = end + 1;
  }
  if (parts.empty()) return refused;
  std::string current = spoolDir;
  for (size_t i = 0; i < parts.size(); ++i) {
    current += "/" + parts[i];
    struct stat st;
    // lstat does not follow links, so a link in the place of a directory is refused below.
    if (lstat(current.c_str(), &st) != 0) return refused;
    bool last = i + 1 == parts.size();
    if (!last) {
      if (!S_ISDIR(st.st_mode)) return refused;
      continue;
    }
    if (S_ISREG(st.st_mode)) return "";
    if (!S_ISLNK(st.st_mode)) return refused;
    // A pinned file: a link to a descriptor this process holds for reading.
    char target[64];
    // readlink adds no terminator, hence the spare byte. A target cut at 63 characters cannot pass
    // by accident: after the 14-character prefix it would still have more than nine characters.
    ssize_t n = readlink(current.c_str(), target, sizeof target - 1);
    if (n <= 0) return refused;
    target[n] = '\0';
    std::string text(target);
    const std::string fdPrefix = "/proc/self/fd/";
    if (text.rfind(fdPrefix, 0) != 0 || !isDigits(text, fdPrefix.size())) return refused;
    int fd = std::stoi(text.substr(fdPrefix.size()));
    int flags = fcntl(fd, F_GETFL);
    struct stat held;
    // O_PATH needs its own test, because such a descriptor's access mode reads as O_RDONLY
    // although it cannot be read. A number that is not open here makes F_GETFL fail.
    if (flags < 0 || (flags & O_PATH) || (flags & O_ACCMODE) == O_WRONLY || fstat(fd, &held) != 0 ||
        !S_ISREG(held.st_mode))
      return refused;
    return "";
  }
  return refused;
}

std::string HelperArguments::refusal(Tool tool, const std::vector<std::string>& args,
                                     const std::string& spoolDir) {
  // The spool directory matters only to cdrecord, since the accepted cdrdao words name no files.
  return tool == Tool::kCdrecord ? cdrecordRefusal(args, spoolDir) : cdrdaoRefusal(args);
}
