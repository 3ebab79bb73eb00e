// The writer status table: one entry per writer index, read by the status
// pages and by the spool store, written by the connection that owns the
// writer.
//
// No mutex: every field is an atomic value of its own. A reader may see the
// fields of one entry from different moments (say the new state with the old
// percent); every reader here tolerates that.
#pragma once

#include <atomic>
#include <string>

class Server;  // the connection handler that holds a writer

struct WriterStatus {
  // Values of `state`.
  enum State {
    kFree = 0,
    kReserved = 1,  // waiting for a medium
    kBlanking = 2,
    kCreatingImage = 3,
    kWriting = 4,
    kFixating = 5,
    kVerifying = 6,
    kReading = 7,  // the source drive of a copy
  };

  std::atomic<int> fifo{100};           // percent fill of the tool's buffer; 100 when idle
  std::atomic<Server*> owner{nullptr};  // the connection holding the writer; not owned
  std::atomic<int> state{kFree};
  std::atomic<int> percent{0};         // progress of the current step, 0 to 100
  std::atomic<long long> deadline{0};  // end of the reservation (epoch seconds); 0 when none

  // Back to the start values: fifo 100, no owner, free, 0, 0.
  void reset();
};

constexpr int kWriterStatusEntries = 20;

// The global table; entries start free.
extern WriterStatus writerStatus[kWriterStatusEntries];

// Resets every entry (tests; the writer detection of a reload).
void resetWriterStatus();

// True while one of the first `writerCount` writers is writing (state 4)
// with a buffer below 100 percent.
bool writerNeedsDisk(int writerCount);

// Waits while writerNeedsDisk(writerCount), looking again once a second:
// spool writes and deletions yield the disk to a burn whose buffer is not
// full. Returns at once when no writer is in that state.
void waitWhileWriting(int writerCount);

// Who holds a writer, as texts for the status pages. The status pages must
// not reach into the owning connection (it may be ending at that moment), so
// the job records its user and peer here when it takes the writer and clears
// them on release.
struct WriterOwner {
  std::string user;
  std::string peer;
};
void setWriterOwner(int writer, const WriterOwner& owner);
WriterOwner writerOwner(int writer);
