#include "config/WriterDetection.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "config/Config.h"
#include "config/EmulatedDrives.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "os/Process.h"

namespace {

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// The speed item of slot `s` for the drive named `name`: "name.CD-R".
std::string speedItem(const std::string& name, int s) { return name + "." + Writer::kTypeNames[s]; }

// The model text of a Blu-ray writer: "BD-RE" (LG, ASUS, ...) or Pioneer's
// "BDR-". Such a drive writes BD-R as well.
bool isBDWriter(const std::string& model) {
  return contains(model, "BD-RE") || contains(model, "BDR-");
}

class ConfigSpeedItems : public WriterDetection::SpeedItems {
 public:
  explicit ConfigSpeedItems(Config& config) : config_(config) {}
  void ensure(const std::string& name, int value) override { config_.ensureIntItem(name, value); }
  int value(const std::string& name) override {
    try {
      config_.ensureIntItem(name, 0);
      return config_.getActiveInt(name.c_str());
    } catch (Exception* e) {
      // A speed item of another type never fails detection: it gives 0.
      std::unique_ptr<Exception> owned(e);
      LOG_PRINT(3, STR + "WriterDetection: " + e->getMessage());
      return 0;
    }
  }
  bool dvdSupport() override { return config_.active(setting::DVDSupport); }

 private:
  Config& config_;
};

// A program named in the options wins; otherwise the simulation setting chooses between the two
// cdrecord paths.
String programOf(Config& config, const WriterDetection::Options& options) {
  if (!options.program.empty()) return String(options.program);
  return config.active(config.active(setting::simulation) ? setting::cdrecordSimulationPath
                                                          : setting::cdrecordPath);
}

}  // namespace

bool WriterDetection::parseScanLine(const std::string& line, const std::string& prefix,
                                    ScanEntry& entry) {
  if (!contains(line, "CD-ROM") && !contains(line, "WORM")) return false;
  LOG_PRINT(3, line.c_str());
  int bus, target, lun;
  if (sscanf(line.c_str(), "%d,%d,%d", &bus, &target, &lun) != 3) return false;
  entry.id = (prefix.empty() ? "" : prefix + ":") + std::to_string(bus) + "," +
             std::to_string(target) + "," + std::to_string(lun);
  size_t quote = line.find('\'');
  if (quote == std::string::npos) return false;
  // Vendor, model and revision each stand between quotes; up to the fourth
  // quote the key takes the printable characters, the model text all but
  // the quotes (so it keeps the blank between vendor and model).
  entry.key = "device.";
  entry.model.clear();
  int quotes = 0;
  for (size_t i = quote; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\'') {
      if (++quotes == 4) break;
      continue;
    }
    entry.model.push_back(c);
    if (static_cast<unsigned char>(c) > ' ' && c != '=') entry.key.push_back(c);
  }
  LOG_PRINT(5, entry.key.c_str());
  return true;
}

bool WriterDetection::isCDWriter(const std::string& model) {
  // Has to come before the marks: "CD-ROM" contains "CD-R" and "CDROM" contains "CDR", so plain
  // readers would pass as writers.
  if (contains(model, "CDROM") || contains(model, "CD-ROM")) return false;
  for (const char* mark :
       {"CD-R", "CDR", "CR", "CW", "RW", "LTR", "MP-7", "PX-R", "PX-W", "CD-Writer"})
    if (contains(model, mark)) return true;
  return false;
}

void WriterDetection::addProfileLine(const std::string& line, bool& bdr, bool& bdre) {
  // wodim lists the drive's MMC profiles as "Profile: 0x0043 (BD-RE)",
  // the current one as "Current: 0x0041 (BD-R sequential recording)".
  unsigned profile = 0;
  std::string text = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
  if (sscanf(text.c_str(), "Profile: 0x%x", &profile) != 1 &&
      sscanf(text.c_str(), "Current: 0x%x", &profile) != 1)
    return;
  if (profile == 0x41 || profile == 0x42) bdr = true;
  if (profile == 0x43) bdre = true;
}

// Appends the first quoted text of a matching line, without its trailing blanks, and separates the
// parts with one blank. Lines of other kinds, or without two quotes, leave the result as it is.
void WriterDetection::addInquiryLine(const std::string& line, std::string& result) {
  if (line.rfind("Vendor_info", 0) != 0 && line.rfind("Identification", 0) != 0 &&
      line.rfind("Identifikation", 0) != 0 && line.rfind("Revision", 0) != 0)
    return;
  size_t open = line.find('\'');
  size_t close = open == std::string::npos ? open : line.find('\'', open + 1);
  if (close == std::string::npos) return;
  std::string part = line.substr(open + 1, close - open - 1);
  // For a text of blanks only, find_last_not_of gives npos and the + 1 wraps to 0, so everything
  // is erased.
  part.erase(part.find_last_not_of(' ') + 1);
  if (part.empty()) return;
  if (!result.empty()) result += " ";
  result += part;
}

// `k` counts from 0. In the ATAPI scan it picks the drive number k + 1 among the hda to hdz
// entries whose media is "cdrom": with hdb and hdd as such drives, k = 1 gives "/hdd" under
// roots.dev. If none fits, and in the plain scan, "scd" is used when it exists and "sr" otherwise,
// the latter without a test that it exists.
std::string WriterDetection::deviceFor(bool atapiScan, int k, const Roots& roots) {
  if (atapiScan) {
    int count = 0;
    for (char x = 'a'; x <= 'z'; ++x) {
      std::ifstream media(roots.proc + "/ide/hd" + x + "/media");
      if (!media) continue;
      char text[1024] = {};
      media.read(text, sizeof text - 1);
      // The count goes up only after the "cdrom" test has passed, so hard disks do not shift the
      // numbering.
      if (std::string(text, media.gcount()).rfind("cdrom", 0) == 0 && ++count == k + 1)
        return roots.dev + "/hd" + x;
    }
  }
  std::string scd = roots.dev + "/scd" + std::to_string(k);
  struct stat st;
  if (stat(scd.c_str(), &st) == 0) return scd;
  return roots.dev + "/sr" + std::to_string(k);
}

// Numbers drives of the same key: the first is "-1", the next "-2". An ATAPI entry that meets a
// record without the ATAPI prefix under the same name is reported as the same drive instead of
// getting a new number.
std::string WriterDetection::Table::nameFor(const ScanEntry& entry, bool& sameDrive) const {
  sameDrive = false;
  int m = 1;
  std::string name = entry.key + "-1";
  for (size_t i = 0; i < writers_.size(); ++i) {
    if (writers_[i].name != name) continue;
    if (entry.id.rfind("ATAPI", 0) == 0 && writers_[i].id.rfind("ATAPI", 0) != 0) {
      sameDrive = true;  // the SCSI drive seen again through the ATAPI scan
      return name;
    }
    name = entry.key + "-" + std::to_string(++m);
    // The loop's ++i wraps this value to 0. The restart is needed because the new name may belong
    // to a record already passed.
    i = static_cast<size_t>(-1);  // compare from the first record again
  }
  return name;
}

void WriterDetection::Table::addLine(const std::string& line, const std::string& prefix) {
  ScanEntry entry;
  if (!parseScanLine(line, prefix, entry)) return;
  bool sameDrive;
  std::string name = nameFor(entry, sameDrive);
  if (sameDrive) return;
  if (static_cast<int>(writers_.size()) >= Config::kMaxWriters) {
    LOG_PRINT(1, STR + "WriterDetection: more than " + Config::kMaxWriters +
                     " drives, ignored: " + entry.id);
    return;
  }

  items_.ensure(name + ".CD", 16);
  if (items_.value(name + ".CD") > 0) copyPossible_ = true;
  if (isCDWriter(entry.model)) {
    items_.ensure(name + ".CD-R", 8);
    items_.ensure(name + ".CD-RW", 4);
  }
  if (items_.dvdSupport()) {
    if (contains(entry.model, "DVD-RW")) {
      items_.ensure(name + ".DVD-R", 2);
      items_.ensure(name + ".DVD-RW", 2);
    }
    if (contains(entry.model, "DVD+")) {
      items_.ensure(name + ".DVD+R", 2);
      items_.ensure(name + ".DVD+RW", 2);
    }
    if (isBDWriter(entry.model)) {
      items_.ensure(name + ".BD-R", 2);
      items_.ensure(name + ".BD-RE", 2);
    }
  }

  Writer w;
  w.id = entry.id;
  w.name = name;
  w.description = entry.model;
  w.rawDevice = deviceFor(!prefix.empty(), acceptedInScan_, roots_);
  // The BD items are read by the inquiry, which learns the drive's
  // profiles: reading them here would create them with 0 first.
  const bool bd = items_.dvdSupport() && isBDWriter(entry.model);
  for (int s = 0; s < Writer::kSpeedCount; ++s)
    if (bd || s < Writer::kBDR) w.speeds[s] = items_.value(speedItem(name, s));
  w.types = Writer::typesText(w.speeds);
  writers_.push_back(std::move(w));
  ++acceptedInScan_;
  int cdr = items_.value(name + ".CD-R");
  if (cdr > maxSpeed_) maxSpeed_ = cdr;
}

namespace {

// Runs the tool with `args`, feeding every output line to `perLine`;
// returns the exit result.
template <typename PerLine>
int runTool(const String& program, std::initializer_list<std::string> args, PerLine perLine) {
  Process tool(program);
  for (const std::string& a : args) tool.addArgText(String(a));
  tool.logCommandLine();
  tool.start(nullptr, false);
  while (const String* line = tool.readLine(0)) perLine(line->str());
  // Asked for only after readLine has returned null, when the lines have all been handed on.
  return tool.getResult();
}

}  // namespace

const char* const WriterDetection::kScanbusHelp =
    "The server looks for its writers with cdrecord -scanbus, and both runs failed. "
    "On a machine without CD or DVD drives (a virtual machine, a container) cdrecord "
    "says \"Cannot open SCSI driver!\". Run it as the server's user to see why:"
    "[cdrecord -scanbus<br>cdrecord dev=ATAPI -scanbus]"
    "A machine without drives can still run the server on simulated writers: switch "
    "simulation on in the configuration file and name the simulated drives' directory "
    "in the environment variable REDodorudSimulation (the README shows how to set "
    "drives up):[simulation = on]";

void WriterDetection::detectWriters(Config& config, const Options& options) {
  config.setWriters({}, false, 1);
  ConfigSpeedItems items(config);
  Table table(items, options.roots);
  String program = programOf(config, options);

  table.beginScan();
  int scsi = runTool(program, {"-scanbus"}, [&](const std::string& l) { table.addLine(l, ""); });
  table.beginScan();
  int atapi = runTool(program, {"dev=ATAPI", "-scanbus"},
                      [&](const std::string& l) { table.addLine(l, "ATAPI"); });

  std::vector<Writer>& writers = table.writers();
  LOG_PRINT(2, STR + "writers = " + static_cast<int>(writers.size()));
  if (scsi != 0 && atapi != 0)
    throw(new Exception("Error running \"cdrecord -scanbus\""))->setHelp("%s", kScanbusHelp);
  if (writers.empty()) throw new Exception("Cannot autodetect a writer.");
  std::string spoolDir = config.active(setting::spoolDir).str();
  for (size_t i = 0; i < writers.size(); ++i) {
    Writer& w = writers[i];
    if (w.rawDevice.empty()) throw new Exception(STR + "Cannot find writer " + w.id);
    w.imageFile = spoolDir + "/cdimage" + std::to_string(i) + ".iso";
    LOG_PRINT(2, STR + "writer = " + w.id + ", writerRawDevice = " + w.rawDevice);
  }
  config.setWriters(writers, table.copyPossible(), table.maxSpeed());
}

void WriterDetection::inquire(Config& config, int writer, const Options& options) {
  std::vector<Writer> writers = config.writers();
  if (writer < 0 || writer >= static_cast<int>(writers.size()))
    throw new Exception("WriterDetection::inquire: no writer %d", writer);
  const std::string& id = writers[writer].id;
  std::string description;
  bool bdr = false, bdre = false;
  int result =
      runTool(programOf(config, options), {"dev=" + id, "-inq"}, [&](const std::string& l) {
        addInquiryLine(l, description);
        addProfileLine(l, bdr, bdre);
      });
  if (result != 0) throw new Exception(STR + "Error running cdrecord dev=" + id + " -inq");
  if (!description.empty()) config.setWriterDescription(writer, description);
  // The drive's profiles name the Blu-ray media it writes, whatever its
  // model text says: their speed items get the default of a new drive.
  // Then the BD speeds are read (a missing item is created with 0).
  ConfigSpeedItems items(config);
  const std::string& name = writers[writer].name;
  if (config.active(setting::DVDSupport)) {
    if (bdr) items.ensure(speedItem(name, Writer::kBDR), 2);
    if (bdre) items.ensure(speedItem(name, Writer::kBDRE), 2);
  }
  std::array<int, Writer::kSpeedCount> speeds = writers[writer].speeds;
  speeds[Writer::kBDR] = items.value(speedItem(name, Writer::kBDR));
  speeds[Writer::kBDRE] = items.value(speedItem(name, Writer::kBDRE));
  if (speeds != writers[writer].speeds) config.setWriterSpeeds(writer, speeds);
}

void WriterDetection::detectWriters(Config& config) {
  Options options;
  // Simulated drives keep their device files in the simulation directory
  // (links to their disc images), so that tools which read the disc as a
  // file, like the image tool appending a session, find it there. Emulated
  // drives are reached through their "/dev/" names, which the tools' preload
  // library answers.
  const char* simulation = getenv("REDodorudSimulation");
  struct stat st;
  if (config.active(setting::simulation) && !EmulatedDrives::inUse() && simulation && *simulation &&
      stat((std::string(simulation) + "/dev").c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    options.roots.dev = std::string(simulation) + "/dev";
  detectWriters(config, options);
}
void WriterDetection::inquire(Config& config, int writer) { inquire(config, writer, Options()); }

// A throw from either step ends the run; drives inquired before it keep their new descriptions.
void WriterDetection::runAll(Config& config) {
  detectWriters(config);
  for (int i = 0; i < config.writerCount(); ++i) inquire(config, i);
}
