/*
 * Keeps the detected drives behind one mutex. Readers leave with copies, so a list already handed
 * out does not change when a reload replaces the table. A writer's number is its index in the
 * current table.
 */
#include "config/WriterTable.h"

#include "core/Exception.h"
#include "core/Log.h"

std::vector<Writer> WriterTable::writers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writers_;
}

int WriterTable::writerCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(writers_.size());
}

bool WriterTable::copyPossible() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return copyPossible_;
}

void WriterTable::setWriters(std::vector<Writer> writers, bool copyPossible) {
  // Trimming works on the parameter before the lock is taken, so readers do not wait for the log.
  // A list of 23 keeps numbers 0 to 19.
  if (static_cast<int>(writers.size()) > kMaxWriters) {
    theLog.printf(1, "Config::setWriters: %d writers, only the first %d are used",
                  static_cast<int>(writers.size()), kMaxWriters);
    writers.resize(kMaxWriters);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  writers_ = std::move(writers);
  copyPossible_ = copyPossible;
}

void WriterTable::setWriterDescription(int writer, const std::string& description) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Check and write share one lock, so setWriters cannot shrink the table between them.
  if (writer < 0 || writer >= static_cast<int>(writers_.size()))
    throw new Exception("Config::setWriterDescription: no writer %d", writer);
  writers_[writer].description = description;
}

void WriterTable::setWriterSpeeds(int writer, const std::array<int, Writer::kSpeedCount>& speeds) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (writer < 0 || writer >= static_cast<int>(writers_.size()))
    throw new Exception("Config::setWriterSpeeds: no writer %d", writer);
  writers_[writer].speeds = speeds;
  // The text is derived from the speeds, so both change under one lock.
  writers_[writer].types = Writer::typesText(speeds);
}
