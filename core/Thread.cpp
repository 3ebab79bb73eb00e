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
    LOG_PRINT(1, STR + "Thread: uncaught exception: " + e->getMessage());
  }
  return nullptr;
}
}  // namespace

bool Thread::start() {
  // A connection thread needs far less than the default 8 MiB stack; a
  // smaller one makes starting and ending the threads of short HTTP
  // connections cheaper.
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kStackSize);
  pthread_t id;
  int failed = pthread_create(&id, &attributes, threadMain, this);
  pthread_attr_destroy(&attributes);
  if (failed != 0) return false;
  pthread_detach(id);
  return true;
}
