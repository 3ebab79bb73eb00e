#include "burn/CdrecordParser.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace {

bool startsWith(const std::string& line, const char* text) { return line.rfind(text, 0) == 0; }

// Megabyte figures of a line are held to what any medium could hold, and so
// are their sums, so that no number in a line (up to the 2^63 - 1 that
// scanf gives for longer digit runs) and no count of lines overflows them.
constexpr long kMaxMB = 1L << 30;
long megabytes(long value) { return value < 0 ? 0 : value > kMaxMB ? kMaxMB : value; }
void addMegabytes(long& total, long value) {
  total = std::min(megabytes(total) + megabytes(value), kMaxMB);
}
bool contains(const std::string& line, const char* text) {
  return line.find(text) != std::string::npos;
}

}  // namespace

// The rules are tried in this order; the first that matches ends the line.
// Values are read with scanf-style patterns from the start of the line, so
// "speed  16.0" reads 16 and hexadecimal values may carry "0x".
CdrecordParser::Verdict CdrecordParser::parse(const std::string& line) {
  const char* s = line.c_str();
  lineKind_ = kOther;
  if (toolMessage_.empty()) noteToolMessage(line);

  long total, current, remaining;
  if (sscanf(s, "Blocks total: %ld Blocks current: %ld Blocks remaining: %ld", &total, &current,
             &remaining) == 3) {
    if (status_) {
      status_->blocksTotal = total;
      status_->blocksCurrent = current;
      status_->blocksRemaining = remaining;
    }
    capacitySeen_ = true;
    lineKind_ = kCapacity;
    return {};
  }
  if (contains(line, "Cannot read first writable address"))
    return {Verdict::kFail, "can't read first writable address"};

  unsigned opcode;
  if (sscanf(s, "CDB: %x", &opcode) == 1) {
    currentCommand_ = opcode < 256 ? static_cast<int>(opcode) : -1;
    if (currentCommand_ >= 0) {
      CommandRecord& record = commands_[currentCommand_];
      record.senseKey = record.senseCode = record.qualifier = 0;
      record.text.clear();
    }
    return {};
  }
  if (startsWith(line, "cmd finished")) {
    if (currentCommand_ >= 0) {
      CommandRecord& record = commands_[currentCommand_];
      if (record.senseKey == 0 && record.senseCode == 0 && record.qualifier == 0)
        ++record.successes;
    }
    return {};
  }
  int value;
  if (sscanf(s, "Current Secsize: %d", &value) == 1) {
    if (status_) status_->sectorSize = value;
    return {};
  }
  // "Is not erasable" does not contain "Is erasable", so the order is free.
  if (contains(line, "Is not erasable")) {
    if (status_) {
      status_->erasable = false;
      status_->notErasable = true;
    }
    return {};
  }
  if (contains(line, "Is erasable")) {
    if (status_) status_->erasable = true;
    return {};
  }
  // wodim switches to its DVD driver when the medium is a DVD, and would then
  // write a CD job onto it: a CD write stops here, long before its grace
  // time ends. A DVD has no CD manufacturer index: -1, the value by which a
  // failed run is told "perhaps a DVD+RW".
  if (contains(line, "Found DVD media")) {
    dvdMedium_ = true;
    if (status_) status_->manufacturerIndex = -1;
    if (writesCD_) return {Verdict::kTerminateFail, "perhaps a DVD+RW"};
    return {};
  }
  if (contains(line, "Last chance to quit")) {
    if (mayNotFit_) return {Verdict::kTerminateFail, "may not fit"};
    // A multi-session write leaves too little room for a further session:
    // the writer restarts it with the disc closed. The remaining count must
    // have been measured; the reset value 0 is no measurement.
    if (status_ && !status_->singleSession && (capacitySeen_ || status_->blocksTotal > 0) &&
        status_->blocksRemaining < kMinMultiSessionBlocks)
      return {Verdict::kTerminateFail, "restartWithoutMulti"};
    return {};
  }
  if (sscanf(s, "Manuf. index: %d", &value) == 1) {
    if (status_) status_->manufacturerIndex = value;
    return {};
  }
  if (contains(line, "may not fit on current disk")) {
    mayNotFit_ = !overburn_;
    return {};
  }
  if (contains(line, "Re-load disk and hit <CR>"))
    return {Verdict::kFail, "Hardware error. Try again!"};

  unsigned code, qualifier;
  if (sscanf(s, "Sense Code: %x Qual %x", &code, &qualifier) == 2) {
    pendingCode_ = static_cast<int>(code);
    pendingQualifier_ = static_cast<int>(qualifier);
    if (currentCommand_ >= 0) {
      if (firstErrorCommand_ == -1) firstErrorCommand_ = currentCommand_;
      lastErrorCommand_ = currentCommand_;
      CommandRecord& record = commands_[currentCommand_];
      record.senseKey = pendingKey_;
      record.senseCode = pendingCode_;
      record.qualifier = pendingQualifier_;
      size_t open = line.find('(');
      size_t close = open == std::string::npos ? open : line.find(')', open + 1);
      if (close != std::string::npos)
        record.text = line.substr(open + 1, std::min<size_t>(close - open - 1, kMaxSenseText));
    }
    return {};
  }
  unsigned key;
  if (sscanf(s, "Sense Key: %x", &key) == 1) {
    pendingKey_ = static_cast<int>(key);
    return {};
  }
  if (sscanf(s, "Starting to write CD/DVD at speed %d", &value) == 1) {
    if (status_) {
      status_->speed = value == 0 ? 1 : value;
      if (contains(line, "multi session"))
        status_->singleSession = false;
      else if (contains(line, "single session"))
        status_->singleSession = true;
    }
    return {};
  }
  int track;
  long size, written;
  if (sscanf(s, "Track %d: audio %ld", &track, &size) == 2 ||
      sscanf(s, "Track %d: data %ld", &track, &size) == 2) {
    addMegabytes(totalMB_, size);
    return {};
  }
  int fifo;
  int n = sscanf(s, "Track %d: %ld of %ld MB written (fifo %d", &track, &written, &size, &fifo);
  if (n >= 3) {
    lineKind_ = kTrackProgress;
    if (written == size) {
      // The final line of a track may be drawn more than once; its size
      // counts once.
      if (track != completedTrack_) addMegabytes(completedMB_, size);
      completedTrack_ = track;
      currentMB_ = 0;
    } else {
      currentMB_ = megabytes(written);
    }
    fifo_ = n >= 4 ? fifo : 100;
    return {};
  }
  if (contains(line, "Trying to use high speed medium on low speed writer."))
    return {Verdict::kFail, "Trying to use high speed medium on low speed writer."};
  return {};
}

void CdrecordParser::noteToolMessage(const std::string& line) {
  size_t colon = line.find(": ");
  if (colon == std::string::npos) return;
  std::string program = line.substr(0, colon);
  if (program != "wodim" && program != "cdrecord") return;
  std::string text = line.substr(colon + 2);
  // wodim warns about its rights, the kernel and its buffers on every run,
  // and sums up its fifo at the end of every write: none of that is a cause.
  if (contains(text, "arning") || contains(text, "WARNING") || contains(text, "Notice") ||
      startsWith(text, "fifo "))
    return;
  toolMessage_ = text.substr(0, kMaxToolMessage);
}

std::string CdrecordParser::errorText() const {
  if (firstErrorCommand_ >= 0 && !commands_[firstErrorCommand_].text.empty())
    return commands_[firstErrorCommand_].text;
  if (mayNotFit_) return "may not fit";
  if (status_ && status_->manufacturerIndex == -1) return "perhaps a DVD+RW";
  return "";
}
