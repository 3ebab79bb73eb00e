/*
 * Keeps one record per writer in memory and mirrors the whole table to a tab-separated text file.
 * A finished job's outcome enters through record(), which sorts a failure text into a kind by
 * substring search, updates the run of failures and may take the writer out of service. The public
 * calls that touch the records lock the mutex first and then call loadIfMoved(), so the figures
 * belong to the current directory before they are read or changed; the calls that change them end
 * with save(). The per-job counters stay in memory and start empty with the process.
 */
#include "job/WriterHealth.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/Config.h"
#include "core/Log.h"

namespace {

constexpr const char* kFileName = "writerHealth";
constexpr size_t kMaxText = 200;  // a stored text's length
// Bounds the index to 0..63 both on loading and in record(), so a damaged line cannot make the
// table grow without limit.
constexpr int kMaxWriters = 64;   // writer indexes the file may name

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

bool containsAny(const std::string& text, std::initializer_list<const char*> parts) {
  for (const char* part : parts)
    if (contains(text, part)) return true;
  return false;
}

// One line of the file, a tab between fields: texts lose their tabs and
// control characters and are cut to kMaxText.
std::string field(const std::string& text) {
  std::string out = text.substr(0, kMaxText);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  return out;
}

// Empty fields are kept, including one after a final tab: "a\t" gives "a" and "". A healthy
// writer's line ends in two empty texts and still has to split into 14 fields.
std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t at = 0;
  for (;;) {
    size_t tab = line.find('\t', at);
    fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) return fields;
    at = tab + 1;
  }
}

// Text without leading digits gives 0, so a garbled figure reads as zero and does not reject the
// line.
long long number(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

}  // namespace

const char* WriterHealth::kindName(Kind kind) {
  static const char* const kNames[] = {"medium error", "drive error", "verify difference",
                                       "tool died", "other"};
  return kind >= 0 && kind < kKinds ? kNames[kind] : "other";
}

const char* WriterHealth::kindLabel(Kind kind) {
  static const char* const kLabels[] = {"medium", "drive", "verify", "tool_died", "other"};
  return kind >= 0 && kind < kKinds ? kLabels[kind] : "other";
}

// The first matching group wins, so the order of the tests decides: "write error, SK=4h" is a
// drive error because the drive texts are searched before the medium ones. Matching is
// case-sensitive; "ardware error" covers both "Hardware" and "hardware". Text that matches nothing
// is kOther and so does not count towards taking a writer out of service.
WriterHealth::Kind WriterHealth::classify(const std::string& failure) {
  // The user's and the project's own failures first: a medium of the wrong
  // kind or too small, a cancelled or expired wait, an image the server
  // refused to hand a tool, and the reading side of a copy (the master).
  if (containsAny(failure, {"cancelled", "reservation timeout", "Invalid medium!", "may not fit",
                            "perhaps a DVD+RW", "not allowed", "refused", "read error",
                            "Read error", "empty session", "can't make CD-image", "mkisofs timeout",
                            "No ", "needs two drives", "does not exist on the server"}))
    return kOther;
  // A tool that was killed, or that died without a word of its own.
  if (contains(failure, "was killed by signal")) return kToolDied;
  // The verification: differences the verify tool listed.
  if (containsAny(failure, {"verify errors", " differs", "verify failed"}))
    return kVerifyDifference;
  // Sense key 4, a hardware error, or a drive that cannot be opened.
  if (containsAny(failure,
                  {"SK=4h", "ardware error", "HARDWARE ERROR", "unable to open", "Cannot open SCSI",
                   "diagnostic failure", "internal target failure", "power on", "timeout on"}))
    return kDriveError;
  // Sense key 3 (growisofs prints it), and the sense and tool texts that
  // cdrecord, cdrdao and growisofs give for a medium that does not take the
  // data.
  if (containsAny(failure, {"SK=3h", "write error", "WRITE ERROR", "Write data failed",
                            "Cannot blank disk", "cannot write medium", "incompatible format",
                            "medium error", "MEDIUM ERROR", "write failed", "format failed"}))
    return kMediumError;
  return kOther;
}

WriterHealth::WriterHealth(std::function<std::string()> directory)
    : directory_(std::move(directory)) {}

WriterHealth& WriterHealth::instance() {
  // The directory is looked up in the configuration at each call, not once here, so a changed log
  // directory takes effect without a restart.
  static WriterHealth health([] { return Config::get().active(setting::logDir).str(); });
  return health;
}

std::string WriterHealth::filePath(const std::string& directory) {
  return directory + (directory.empty() || directory.back() == '/' ? "" : "/") + kFileName;
}

void WriterHealth::loadIfMoved() {
  std::string directory = directory_ ? directory_() : "";
  if (loaded_ && directory == loadedFrom_) return;
  // Set before the file is opened, so a missing file is not tried again on every call; the table
  // just starts empty.
  loaded_ = true;
  loadedFrom_ = directory;
  writers_.clear();
  if (directory.empty()) return;
  FILE* in = fopen(filePath(directory).c_str(), "re");
  if (!in) return;
  // A line from save() fits: two texts of at most 200 bytes and eleven numbers of at most 20
  // characters each.
  char buffer[2048];
  while (fgets(buffer, sizeof buffer, in)) {
    std::string line = buffer;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::vector<std::string> f = splitTabs(line);
    // writer index discs medium drive verify died other consecutive
    //   lastGood lastErrorTime outOfService lastError reason
    if (f.size() != 14 || f[0] != "writer") continue;
    long long index = number(f[1]);
    if (index < 0 || index >= kMaxWriters) continue;
    // Skipped indexes get default records: a file that names just writer 3 gives a table of four.
    if (static_cast<long long>(writers_.size()) <= index) writers_.resize(index + 1);
    Record& r = writers_[index];
    r.discs = number(f[2]);
    // The five kinds fill fields 3 to 7 in enum order, so reordering or adding a Kind changes the
    // file format and shifts the fields after them.
    for (int k = 0; k < kKinds; ++k) r.failures[k] = number(f[3 + k]);
    r.consecutive = static_cast<int>(number(f[8]));
    r.lastGood = number(f[9]);
    r.lastErrorTime = number(f[10]);
    r.outOfService = f[11] == "1";
    r.lastError = f[12];
    r.reason = f[13];
  }
  fclose(in);
}

void WriterHealth::save() {
  // Without a directory the figures live in memory alone.
  if (loadedFrom_.empty()) return;
  std::string path = filePath(loadedFrom_);
  // The same directory means the same file system, which rename() needs to replace the old file in
  // one step.
  std::string beside = path + ".new";
  std::string text =
      "# The health of each writer (discs, failures by kind, failures in a row, service).\n";
  for (size_t i = 0; i < writers_.size(); ++i) {
    const Record& r = writers_[i];
    text += "writer\t" + std::to_string(i) + "\t" + std::to_string(r.discs);
    for (int k = 0; k < kKinds; ++k) text += "\t" + std::to_string(r.failures[k]);
    // Both texts go through field(), since a stray tab or line break would change the field count
    // and the line would be skipped on loading.
    text += "\t" + std::to_string(r.consecutive) + "\t" + std::to_string(r.lastGood) + "\t" +
            std::to_string(r.lastErrorTime) + "\t" + (r.outOfService ? "1" : "0") + "\t" +
            field(r.lastError) + "\t" + field(r.reason) + "\n";
  }
  FILE* out = fopen(beside.c_str(), "we");
  bool ok = out && fwrite(text.data(), 1, text.size(), out) == text.size() && fflush(out) == 0 &&
            fsync(fileno(out)) == 0;
  if (out && fclose(out) != 0) ok = false;
  if (!ok || rename(beside.c_str(), path.c_str()) != 0) {
    LOG_PRINT(1, STR + "WriterHealth: cannot write " + path + ": " + strerror(errno));
    unlink(beside.c_str());
  }
}

bool WriterHealth::record(int writer, const std::string& kind, bool ok, const std::string& failure,
                          long long now, int limit) {
  if (writer < 0 || writer >= kMaxWriters) return false;
  std::lock_guard<std::mutex> guard(mutex_);
  loadIfMoved();
  std::string job = kind == "S" ? "data" : kind == "I" ? "image" : kind == "C" ? "copy" : "other";
  ++jobs_[job + (ok ? " ok" : " failed")];
  if (static_cast<int>(writers_.size()) <= writer) writers_.resize(writer + 1);
  Record& r = writers_[writer];
  bool wentOut = false;
  if (ok) {
    ++r.discs;
    r.lastGood = now;
    // A good disc ends the run but does not bring a writer back; outOfService is cleared by
    // returnToService().
    r.consecutive = 0;
  } else {
    Kind k = classify(failure);
    ++r.failures[k];
    r.lastError = field(failure);
    r.lastErrorTime = now;
    if (k != kOther) {
      ++r.consecutive;
      // With a limit of 3, the failures medium, other, drive, medium count 1, 1, 2, 3, and the
      // last one takes the writer out. Later failures still raise the count but keep the first
      // reason and return false.
      if (limit > 0 && r.consecutive >= limit && !r.outOfService) {
        r.outOfService = true;
        r.reason = std::to_string(r.consecutive) + " failures in a row, the last a " + kindName(k) +
                   ": " + r.lastError;
        // The prefix can push the text past 200 bytes, so it is cut again; memory then holds what
        // a reload would give.
        r.reason = field(r.reason);
        wentOut = true;
        LOG_PRINT(1, STR + "writer " + (writer + 1) + " is out of service: " + r.reason);
      }
    }
  }
  save();
  return wentOut;
}

// Also returns false for a writer that has no record. The totals and the last error are kept.
bool WriterHealth::returnToService(int writer) {
  std::lock_guard<std::mutex> guard(mutex_);
  loadIfMoved();
  if (writer < 0 || writer >= static_cast<int>(writers_.size())) return false;
  Record& r = writers_[writer];
  if (!r.outOfService) return false;
  r.outOfService = false;
  r.reason.clear();
  // Without this the next fault would take the writer out again at once, the run already being at
  // the limit.
  r.consecutive = 0;
  LOG_PRINT(1, STR + "writer " + (writer + 1) + " is back in service");
  save();
  return true;
}

// A writer without a record counts as in service.
bool WriterHealth::outOfService(int writer) {
  std::lock_guard<std::mutex> guard(mutex_);
  loadIfMoved();
  return writer >= 0 && writer < static_cast<int>(writers_.size()) && writers_[writer].outOfService;
}

std::string WriterHealth::reason(int writer) {
  std::lock_guard<std::mutex> guard(mutex_);
  loadIfMoved();
  return writer >= 0 && writer < static_cast<int>(writers_.size()) ? writers_[writer].reason : "";
}

// Returns a copy, so the caller can go through it without holding the mutex.
std::vector<WriterHealth::Record> WriterHealth::snapshot() {
  std::lock_guard<std::mutex> guard(mutex_);
  loadIfMoved();
  return writers_;
}

// Needs no load, because these counters are not in the file; a change of directory leaves them as
// they are.
std::map<std::string, long long> WriterHealth::jobs() {
  std::lock_guard<std::mutex> guard(mutex_);
  return jobs_;
}
