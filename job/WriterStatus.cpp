/*
 * Keeps the process-wide table of writer states and, beside it, a table of owner texts. The states
 * are single atomics and need no lock, while the owner strings are guarded by a mutex, since a
 * string must not be copied while another thread assigns it. The disk wait simply polls the state
 * table.
 */
#include "job/WriterStatus.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

WriterStatus writerStatus[kWriterStatusEntries];

void WriterStatus::reset() {
  fifo = 100;
  owner = nullptr;
  state = kFree;
  percent = 0;
  deadline = 0;
}

void resetWriterStatus() {
  for (WriterStatus& entry : writerStatus) entry.reset();
}

bool writerNeedsDisk(int writerCount) {
  // Keeps the loop inside the table: a count of 25 looks at 20 entries, a count of -3 at none.
  int n = std::clamp(writerCount, 0, kWriterStatusEntries);
  for (int i = 0; i < n; ++i)
    if (writerStatus[i].state.load() == WriterStatus::kWriting && writerStatus[i].fifo.load() < 100)
      return true;
  return false;
}

void waitWhileWriting(int writerCount) {
  while (writerNeedsDisk(writerCount)) std::this_thread::sleep_for(std::chrono::seconds(1));
}

namespace {
std::mutex ownersMutex;
WriterOwner owners[kWriterStatusEntries];  // guarded by ownersMutex
}  // namespace

void setWriterOwner(int writer, const WriterOwner& owner) {
  if (writer < 0 || writer >= kWriterStatusEntries) return;
  std::lock_guard<std::mutex> guard(ownersMutex);
  owners[writer] = owner;
}

// The copy is made under the lock, so the caller's texts stay stable; an index outside the table
// gives empty ones.
WriterOwner writerOwner(int writer) {
  if (writer < 0 || writer >= kWriterStatusEntries) return {};
  std::lock_guard<std::mutex> guard(ownersMutex);
  return owners[writer];
}
