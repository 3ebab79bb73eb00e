#include "core/Thread.h"

#include <pthread.h>

#include <memory>

#include "core/Exception.h"
#include "core/Log.h"

namespace {
void* threadMain(void* arg) {
  std::unique_ptr<Thread> self(static_cast<Thread*>(arg));
  try {
    self->run();
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    theLog.print(1, STR + "Thread: uncaught exception: " + e->getMessage());
  }
  return nullptr;
}
}  // namespace

bool Thread::start() {
  pthread_t id;
  if (pthread_create(&id, nullptr, threadMain, this) != 0) return false;
  pthread_detach(id);
  return true;
}
