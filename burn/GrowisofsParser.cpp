#include "burn/GrowisofsParser.h"

#include <stdio.h>

#include <algorithm>

namespace {

// Far beyond any disc (2 TiB), and small enough that its byte offset fits.
constexpr long long kMaxBlocks = 1LL << 30;

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// growisofs 7.1 reports a failed SCSI command as
// ":-[ WRITE@LBA=1a2bh failed with SK=3h/WRITE ERROR]: ..." (or with
// ASC/ACQ numbers); older versions began ":-[ SENSE KEY=" or ":-[ LBA=".
bool isSenseError(const std::string& line) {
  if (startsWith(line, ":-[ SENSE KEY=") || startsWith(line, ":-[ LBA=")) return true;
  return startsWith(line, ":-[ ") && contains(line, " failed with SK=");
}

// "Executing '<program> -C first,next": the program is mkisofs or Debian's
// genisoimage, possibly with a path.
bool sessionOffsets(const std::string& line, long long& first, long long& next) {
  static const char kExecuting[] = "Executing '";
  if (!startsWith(line, kExecuting)) return false;
  size_t program = sizeof kExecuting - 1;
  size_t end = line.find(' ', program);
  if (end == std::string::npos) return false;
  std::string name = line.substr(program, end - program);
  name = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
  if (name != "mkisofs" && name != "genisoimage") return false;
  // Block numbers: a value that is none (negative, or beyond any disc and
  // past what its byte offset can hold) makes the line no announcement.
  long long a = 0, b = 0;
  if (sscanf(line.c_str() + end, " -C %lld,%lld", &a, &b) != 2 || a < 0 || b < 0 || b > kMaxBlocks)
    return false;
  first = a;
  next = b;
  return true;
}

}  // namespace

double GrowisofsParser::keepRising(double percent) {
  highest_ = std::max(highest_, percent);
  return highest_;
}

GrowisofsParser::Line GrowisofsParser::parse(const std::string& line) {
  Line out;
  if (startsWith(line, ":-( unable to open64(")) {
    out.kind = Line::kOpenFailed;
    return out;
  }
  if (isSenseError(line) || contains(line, "you most likely want to use -Z option")) {
    out.kind = Line::kFatal;
    return out;
  }
  if (contains(line, "reloading tray")) {
    out.kind = Line::kReloadingTray;
    return out;
  }
  if (sessionOffsets(line, out.first, out.next)) {
    out.kind = Line::kSessionOffsets;
    rebaseArmed_ = true;
    sessionStartBytes_ = out.next * 2048;
    return out;
  }
  long long written = 0, total = 0;
  if (sscanf(line.c_str(), "%lld/%lld", &written, &total) == 2 && total > 0) {
    out.kind = Line::kWriteProgress;
    out.written = written;
    out.total = total;
    // Counted in kilobytes, in 64-bit integers; from the session's start
    // when a further session is written.
    long long start = total > sessionStartBytes_ ? sessionStartBytes_ : 0;
    long long done = written > start ? (written - start) / 1024 : 0;
    long long all = (total - start) / 1024;
    long long percent = all > 0 ? done * 100 / all : (written >= total ? 100 : 0);
    out.percent = keepRising(static_cast<double>(std::min(percent, 100LL)));
    return out;
  }
  size_t at = line.find_first_not_of(' ');
  if (at == std::string::npos || line[at] < '0' || line[at] > '9') return out;
  size_t end = at;
  long long number = 0;
  // Digits past what 64 bits hold are read but saturate.
  for (; end < line.size() && line[end] >= '0' && line[end] <= '9'; ++end)
    if (number < (1LL << 58)) number = number * 10 + (line[end] - '0');
  std::string rest = line.substr(end);
  if (startsWith(rest, " extents written")) {
    out.kind = Line::kExtentsWritten;
    out.number = number;
    out.percent = keepRising(100);
    return out;
  }
  if (startsWith(rest, " ")) {
    out.kind = Line::kKByte;
    out.number = number;
    return out;
  }
  double p = 0;
  if (startsWith(rest, ".") && sscanf(line.c_str(), "%lf", &p) == 1) {
    if (rebaseArmed_) {
      base_ = p;
      rebaseArmed_ = false;
    }
    if (base_ > 0 && base_ < 100) p = (p - base_) * 100 / (100 - base_);
    out.kind = Line::kImagePercent;
    out.percent = keepRising(std::clamp(p, 0.0, 100.0));
  }
  return out;
}

bool GrowisofsParser::parseFormatLine(const std::string& line, double& percent) {
  float value = 0;
  if (sscanf(line.c_str(), "* formatting %f", &value) != 1) return false;
  // Only a percent is progress: the value goes to the client and, as an
  // int, into the writer status table ("nan" or "1e99" would not fit).
  if (!(value >= 0 && value <= 100)) return false;
  percent = value;
  return true;
}
