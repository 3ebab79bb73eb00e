// The writer table: the drives that detection found at the last reload, in
// order, and whether a CD copy is possible with them.
//
// One mutex guards it; readers get copies.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "config/Writer.h"

class WriterTable {
 public:
  static constexpr int kMaxWriters = 20;

  std::vector<Writer> writers() const;
  int writerCount() const;
  bool copyPossible() const;
  // Replaces the table; past kMaxWriters only the first are kept (logged).
  void setWriters(std::vector<Writer> writers, bool copyPossible);
  // Exception* "Config::setWriterDescription: no writer %d".
  void setWriterDescription(int writer, const std::string& description);
  // The speeds the inquiry found (Blu-ray profiles), and the types text
  // made from them. Exception* "Config::setWriterSpeeds: no writer %d".
  void setWriterSpeeds(int writer, const std::array<int, Writer::kSpeedCount>& speeds);

 private:
  mutable std::mutex mutex_;  // guards writers_ and copyPossible_
  std::vector<Writer> writers_;
  bool copyPossible_ = false;
};
