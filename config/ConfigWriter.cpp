#include "config/ConfigWriter.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "config/Boolean.h"
#include "config/Config.h"
#include "config/ConfigReader.h"
#include "core/Exception.h"
#include "core/Util.h"
#include "os/FileDescriptor.h"
#include "os/Io.h"

namespace {

const char* onOff(bool flag) { return flag ? "on" : "off"; }

const std::string kUserGroupComment =
    "# user= and group= count only in the \"-root\" file beside this one; here they are ignored";

// Builds the sections of the settings listing.
class Listing {
 public:
  // Has to come before the first entry, because entry appends to the last section and back() on an
  // empty vector is undefined.
  void section(const char* title) { sections_.push_back({title, {}}); }
  void entry(const std::string& key, const std::string& value) {
    sections_.back().entries.emplace_back(key, value);
  }
  // A string literal passed as the value would pick this overload, since pointer to bool is a
  // standard conversion and beats the one to std::string: "auto" would be listed as "on". That is
  // why literals below are wrapped in std::string.
  void entry(const std::string& key, bool flag) { entry(key, std::string(onOff(flag))); }
  void entry(const std::string& key, int number) { entry(key, std::to_string(number)); }
  std::vector<ConfigWriter::Section> take() { return std::move(sections_); }

 private:
  std::vector<ConfigWriter::Section> sections_;
};

// The whole file, or Exception* "Cannot open " + path. A read error part way
// is an error too: saving from half a file would lose the rest.
std::string readWhole(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd || !os::readAll(fd.get(), text)) throw new Exception(STR + "Cannot open " + path);
  return text;
}

// The key of a line as the reader sees it: after leading blanks, up to a
// blank, tab or "="; empty for comments.
std::string lineKey(const std::string& text, size_t begin, size_t end) {
  std::string key, value;
  ConfigReader::splitLine(text.substr(begin, end - begin), key, value);
  return key;
}

bool localeIsUtf8() {
  // The locale of the environment, without changing the process's own.
  locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (locale == static_cast<locale_t>(0)) return false;
  const char* codeset = nl_langinfo_l(CODESET, locale);
  bool utf8 = codeset && (strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "utf8") == 0);
  freelocale(locale);
  return utf8;
}

// Ends the name in a commented example, so that "#logDirectory=x" is not taken for an example of
// logDir.
bool isKeyEnd(char c) { return c == ' ' || c == '\t' || c == '=' || c == '\n'; }

}  // namespace

std::vector<ConfigWriter::Section> ConfigWriter::sections(const Config& config) {
  Listing out;
  Config::Plain plain = config.plain();
  auto flag = [&](Setting<bool> setting) { out.entry(setting.name, config.active(setting)); };
  auto number = [&](Setting<int> setting) { out.entry(setting.name, config.active(setting)); };
  auto text = [&](Setting<String> setting) {
    out.entry(setting.name, config.active(setting).str());
  };

  out.section("# 1. Features");
  flag(setting::audioCDSupport);
  flag(setting::BDDefectManagement);
  flag(setting::burnProof);
  flag(setting::cdrdao);
  flag(setting::copySupport);
  out.entry("imageOnTheFly", plain.imageOnTheFly);
  out.entry("laser", plain.laser);
  flag(setting::MP3decoding);
  flag(setting::simulation);
  flag(setting::verify);

  // Settings the classic listing left out, so that the written file holds
  // every setting with its value.
  flag(setting::DVDSupport);
  flag(setting::exportArchive);
  flag(setting::oggDecoding);
  flag(setting::overburnSupport);
  flag(setting::useUTF8);
  flag(setting::writeProtection);

  out.section("# 2. Server");
  // A comment line (no value): the server takes its user and group from the
  // root-owned "-root" file only, so that the editor cannot choose them.
  out.entry(kUserGroupComment, std::string());
  out.entry("group", plain.group);
  out.entry("user", plain.user);
  number(setting::portNo);
  out.entry("statusPortNo", static_cast<int>(plain.statusPortNo));
  number(setting::maxOpenConnections);
  number(setting::maxConnectionsPerAddress);  // 0: auto
  // The connection front's bounds (0 for a per-address cap: none).
  number(setting::maxConnectionThreads);
  number(setting::maxConnectionThreadsPerAddress);
  number(setting::maxUndecidedPerAddress);
  flag(setting::limitLoopback);

  out.section("# 3. Directories");
  text(setting::exportDir);
  out.entry("homeDir", plain.homeDir);
  text(setting::logDir);
  text(setting::spoolDir);

  text(setting::httpDir);
  text(setting::lumbrinDir);

  out.section("# 4. Cache");
  out.entry("maxMBytesInSpoolDir", config.cachedMaxMBytesInSpoolDir());
  out.entry("maxMBytesPerSession", config.cachedMaxMBytesPerSession());
  number(setting::maxOpenSessions);
  number(setting::maxProjectsPerAddress);  // 0: auto
  number(setting::emptyProjectSeconds);
  number(setting::minUploadKBytesPerSecond);
  out.entry("reservedMBytes", config.cachedReservedMBytes());

  out.section("# 5. CD-ROM(s) and CD-writer(s)");
  std::string ids;
  for (const Writer& writer : config.writers()) ids += (ids.empty() ? "" : ";") + writer.id;
  out.entry("CDwriters", ids.empty() ? std::string("auto") : ids);
  out.entry("defaultSpeed", plain.defaultSpeed);
  out.entry("maxSpeed", plain.maxSpeed);
  number(setting::maxFailuresInARow);  // 0: never

  out.section("# 6. Programs");
  out.entry("cdrdaoPath", config.toolPath("cdrdao").str());
  out.entry("cdrecordPath", config.toolPath("cdrecord").str());
  if (config.active(setting::DVDSupport)) {
    out.entry("DVDplusRW_formatPath", config.toolPath("DVDplusRW_format").str());
    out.entry("growisofsPath", config.toolPath("growisofs").str());
  }
  text(setting::mkisofsPath);
  text(setting::mpg123Path);
  text(setting::ogg123Path);
  text(setting::soxPath);
  // The programs run instead while `simulation` is on, and the server's own.
  text(setting::cdrdaoSimulationPath);
  text(setting::cdrecordSimulationPath);
  if (config.active(setting::DVDSupport)) {
    text(setting::DVDplusRW_formatSimulationPath);
    text(setting::growisofsSimulationPath);
  }
  text(setting::setSchedulerPath);
  text(setting::verifyPath);
  text(setting::verifySimulationPath);

  out.section("# 7. Options");
  flag(setting::anonymousUse);
  out.entry("cdrecordArgs", plain.cdrecordArgs);
  out.entry("#debug", std::string("Process,Server::noDisc()"));
  out.entry("#defaultFilesDir", std::string("/etc/REDodorud/default_files"));
  flag(setting::ejectOnDone);
  flag(setting::ejectOnReservation);
  if (plain.eMailOnErrorSet)
    out.entry("eMailOnError", plain.eMailOnError);
  else
    out.entry("#eMailOnError", std::string("root@localhost"));
  out.entry("logLevel", config.cachedLogLevel());
  text(setting::logoURL);
  out.entry("maxCopies", plain.maxCopies);
  out.entry("organization", plain.organization);
  out.entry("removeSessions", plain.removeSessions);
  flag(setting::showUsers);
  out.entry("waitForCD", plain.waitForCD);
  text(setting::cdrdaoArgs);
  text(setting::overburnSupportArgs);
  return out.take();
}

std::string ConfigWriter::listing(const Config& config) {
  std::string text;
  text.reserve(4096);
  for (const Section& section : sections(config)) {
    text += "\n" + section.title + "\n\n";
    for (const auto& [key, value] : section.entries)
      text += (key == kUserGroupComment ? key : key + "=" + value) + "\n";
  }
  return text;
}

void ConfigWriter::writeDefaultConfig(const Config& config) {
  std::string text = "# Configuration of REDodorud\n# See config.html for details\n\n";
  text += listing(config);
  // File names in UTF-8 when the server's locale speaks it (a packaged
  // server: the unit sets LANG=C.UTF-8); the built-in default stays off for
  // configurations written before, and for old clients that send Latin-1.
  if (localeIsUtf8()) {
    const std::string off = "\nuseUTF8=off\n";
    size_t at = text.find(off);
    if (at != std::string::npos) text.replace(at, off.size(), "\nuseUTF8=on\n");
  }
  Config::Plain plain = config.plain();
  if (!replaceFile(config.configFile(), text, 0644, plain.userId, plain.groupId))
    throw new Exception(STR + "Cannot create configFile " + config.configFile());
}

// Each item edits the running text, so the scan starts afresh for every item and sees the lines
// written for earlier ones. An item with a line gets it rewritten; one without a line is added
// only if its value differs from the default.
std::string ConfigWriter::updateText(std::string text, const std::vector<ConfigItem>& items) {
  // Lines are appended below without a newline in front, so the text must end with one or the
  // first would join the last old line.
  if (!text.empty() && text.back() != '\n') text += '\n';
  for (const ConfigItem& item : items) {
    const std::string name = item.name().str();
    if (name == "gracetime" || name == "password") continue;
    std::unique_ptr<String> rendered(item.fileValue().toString());
    std::string value = rendered->str();
    // A Boolean renders as "true", but the file spells it "on" or "off".
    if (item.fileValue().instanceOf("Boolean")) value = value == "true" ? "on" : "off";
    const std::string line = name + "=" + value;
    const bool device = name.rfind("device.", 0) == 0;

    // The first line whose key is the item's name (in the reader's letter-case
    // rule, so a save never adds a second line the reader would refuse), and
    // the first commented example "#" + name.
    size_t found = std::string::npos, example = std::string::npos;
    // Both searches keep the first hit only, but the loop runs to the end because either line may
    // come first.
    for (size_t begin = 0; begin < text.size();) {
      size_t end = text.find('\n', begin);
      if (end == std::string::npos) end = text.size();
      if (found == std::string::npos) {
        std::string key = lineKey(text, begin, end);
        if (!key.empty() && strcasecmp(key.c_str(), name.c_str()) == 0) found = begin;
      }
      // The "#" must be the first character and the name must follow at once in the same letter
      // case: "#logDir=/x" counts, "# logDir=/x" does not. The test against `end` comes before the
      // index, which could otherwise run past the text.
      if (example == std::string::npos && text.compare(begin, 1, "#") == 0 &&
          text.compare(begin + 1, name.size(), name) == 0 &&
          (begin + 1 + name.size() >= end || isKeyEnd(text[begin + 1 + name.size()])))
        example = begin;
      begin = end + 1;
    }
    auto lineEnd = [&](size_t at) {
      size_t end = text.find('\n', at);
      return end == std::string::npos ? text.size() : end;
    };

    if (found != std::string::npos && !device) {
      // Rewritten even when the value is now the default, since an old line left in place would
      // win at the next load: "logLevel = 3" set back to 1 becomes "logLevel=1".
      text.replace(found, lineEnd(found) - found, line);
    } else if (found != std::string::npos) {
      // Device lines are removed and appended anew at the end. The newline goes too, so no empty
      // line stays behind. A value of 0 drops the line, except for names ending in ".CD", which
      // keep their zero.
      size_t end = lineEnd(found);
      text.erase(found, end < text.size() ? end + 1 - found : end - found);
      bool zero = value == "0";
      bool readingSpeed = name.size() >= 3 && name.compare(name.size() - 3, 3, ".CD") == 0;
      if (!zero || readingSpeed) text += line + "\n";
    } else {
      std::unique_ptr<String> fileText(item.fileValue().toString());
      std::unique_ptr<String> defaultText(item.defaultValue().toString());
      // Skipping unchanged defaults keeps a save from filling the file with lines for items nobody
      // set.
      if (fileText->equals(*defaultText)) continue;
      if (example != std::string::npos)
        text.replace(example, lineEnd(example) - example, line);
      else
        text += line + "\n";
    }
  }
  return text;
}

void ConfigWriter::saveConfig(const Config& config) {
  const std::string& path = config.configFile();
  // Throws when the file cannot be read in full, before anything is written.
  std::string text = readWhole(path);
  text = updateText(std::move(text), config.items());
  // Replace the file a link points to, not the link; keep mode and owner.
  char resolved[PATH_MAX];
  // A rename onto a link would replace the link itself. If the path cannot be resolved, it is used
  // as it stands.
  std::string target = ::realpath(path.c_str(), resolved) != nullptr ? resolved : path;
  struct stat info;
  mode_t mode = 0644;
  uid_t user = static_cast<uid_t>(-1);
  gid_t group = static_cast<gid_t>(-1);
  if (::stat(target.c_str(), &info) == 0) {
    // The mask drops the file type bits: 0100640 becomes 0640.
    mode = info.st_mode & 07777;
    user = info.st_uid;
    group = info.st_gid;
  }
  if (!replaceFile(target, text, mode, user, group)) {
    // Keeps the slash: "/a/b/config" gives "/a/b/". Without a slash rfind returns npos, which plus
    // 1 wraps to 0, and the directory is empty.
    std::string dir = target.substr(0, target.rfind('/') + 1);
    // The throw takes the whole expression, so what is thrown is the result of setHelp.
    throw(new Exception(STR + "Cannot write " + path))
        ->setHelp(STR + "The file is replaced by a new one written beside it: the directory " +
                  dir + " must be writable by the server's user.");
  }
}

void ConfigWriter::writeDefaultGreeting(const std::string& path) {
  // For the users who read it at every connection: no server paths, no
  // placeholder (the README tells administrators where the file is).
  (void)path;
  std::string text = "Welcome to REDodorud, the CD and DVD writing server.\n";
  if (!replaceFile(path, text, 0644, static_cast<uid_t>(-1), static_cast<gid_t>(-1)))
    throw new Exception(STR + "Cannot create " + path);
}

void ConfigWriter::writeDefaultWaitMessage(const std::string& path) {
  std::string text =
      "The CD-writer No. $writerNo ($writerType) was reserved for $reservedMinutes minutes.\n"
      "Please insert a CD-R(W) and wait until it is ejected!\n";
  if (!replaceFile(path, text, 0644, static_cast<uid_t>(-1), static_cast<gid_t>(-1)))
    throw new Exception(STR + "Cannot create " + path);
}

void ConfigWriter::writePassword(const std::string& path, const std::string& password, uid_t user,
                                 gid_t group) {
  if (!replaceFile(path, password, 0600, user, group))
    throw new Exception(STR + "Cannot write password to " + path);
}

// The server's user may own its configuration files without being allowed to
// create files in their directory (a root-owned /etc/REDodorud): then the
// file is rewritten where it is. The new text is written over the old one
// before the file is cut to its new length, so the file is never empty while
// it is written; only a failure in the middle can leave it mixed.
bool ConfigWriter::overwriteInPlace(const std::string& path, const std::string& contents) {
  // Opened without O_CREAT, so a missing file is a failure, and without O_TRUNC, which would empty
  // it at once.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = os::writeAll(fd, contents.data(), contents.size());
  // If 100 bytes are replaced by 60, the last 40 old bytes are still there until this cut.
  ok = ok && ::ftruncate(fd, static_cast<off_t>(contents.size())) == 0;
  ok = ok && ::fsync(fd) == 0;
  // The close stands on the left of && so that it runs even after a failure; the other way round,
  // a failed write would leak the descriptor.
  ok = ::close(fd) == 0 && ok;
  return ok;
}

bool ConfigWriter::replaceFile(const std::string& path, const std::string& contents, mode_t mode,
                               uid_t user, gid_t group) {
  // mkostemp fills in the six X's to get an unused name. The file lies in the same directory
  // because rename cannot cross file systems.
  std::string temporary = path + ".XXXXXX";
  // mkostemp creates the file with mode 0600, so a password is never
  // readable by others, not even for a moment.
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  // These errors mean that the directory takes no new file; on others, such as a full disk, the
  // old file is left alone.
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
    return overwriteInPlace(path, contents);
  if (fd < 0) return false;
  bool ok = os::writeAll(fd, contents.data(), contents.size());
  // Set on the temporary file, so the target never appears under its name with the wrong mode;
  // fchmod is not subject to the umask.
  ok = ok && ::fchmod(fd, mode) == 0;
  if (ok && (user != static_cast<uid_t>(-1) || group != static_cast<gid_t>(-1))) {
    // Giving the file away needs root; a server already running as its own
    // user owns the new file anyway.
    if (::fchown(fd, user, group) != 0) {
      // The group alone may still be allowed, as -1 leaves the owner unchanged. A refusal is
      // ignored and does not make the save fail.
      int ignored = ::fchown(fd, static_cast<uid_t>(-1), group);
      (void)ignored;
    }
  }
  // Flushed before the rename, so that a crash cannot leave the new name pointing to data that
  // never reached the disk.
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  // Runs only if each earlier step worked, close included; otherwise the temporary file is removed
  // below and the target keeps its old contents.
  ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}
