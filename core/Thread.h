// Base of the detached worker threads (connection threads, the status server).
#pragma once

#include <cstddef>

class Thread {
 public:
  static constexpr size_t kStackSize = 1 << 20;

  virtual ~Thread() = default;
  // The work of the thread. An Exception* that escapes it is logged and ends
  // only this thread.
  virtual void run() = 0;

  // Runs `run` on a new detached thread which deletes the object afterwards.
  // When no thread can be created nothing happens and false is returned: the
  // object is neither run nor deleted, so the caller still owns it.
  bool start();

 protected:
  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
};
