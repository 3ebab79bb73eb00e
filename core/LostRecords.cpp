/*
 * Appends records whole and keeps the count of those that failed. After a failed appendWhole the
 * owner calls lost; once a record fits, it calls clear. An object's own fields rely on the owner's
 * lock, while the two process-wide totals are atomic.
 */
#include "core/LostRecords.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<long> pendingTotal{0};
std::atomic<time_t> oldestPending{0};

}  // namespace

bool LostRecords::appendWhole(int fd, std::string_view record, int* error) {
  struct stat info;
  // Only a regular file can be cut back; its length before the record is
  // where the record begins (O_APPEND, and no other writer).
  bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  const char* data = record.data();
  size_t left = record.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so a full device is reported as the reason.
      int why = n < 0 ? errno : ENOSPC;
      // If nothing went in, there is nothing to cut. If 39 of 61 bytes did, the file returns to
      // its earlier length.
      if (regular && left < record.size()) {
        // The file holds the record's first part: take it back.
        while (ftruncate(fd, info.st_size) < 0 && errno == EINTR) {
        }
      }
      if (error) *error = why;
      return false;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

void LostRecords::lost(int error, time_t now) {
  if (count_ == 0) {
    since_ = now;
    time_t expected = 0;
    // Stores the time only if none is set, so an earlier loss in another object keeps its own.
    oldestPending.compare_exchange_strong(expected, now);
  }
  ++count_;
  error_ = error;
  pendingTotal.fetch_add(1);
}

std::string LostRecords::summary(const char* noun) const {
  struct tm t {};
  localtime_r(&since_, &t);
  char text[256];
  snprintf(text, sizeof text, "%ld %s could not be written since %d%02d%02d %02d:%02d:%02d (%s)",
           count_, noun, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
           strerror(error_));
  return text;
}

void LostRecords::clear() {
  if (count_ == 0) return;
  // fetch_sub returns the total before the subtraction; equal to count_, it means nothing is
  // pending now. With 5 pending and 3 here, 2 remain and the time is kept.
  if (pendingTotal.fetch_sub(count_) == count_) oldestPending.store(0);
  count_ = 0;
  since_ = 0;
}

long LostRecords::pendingInProcess() { return pendingTotal.load(); }

time_t LostRecords::pendingSince() { return oldestPending.load(); }
