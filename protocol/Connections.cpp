/*
 * Counts live connections and runs the reload action only while there are none. A request that
 * comes too early sets pending, and a detached thread carries it out once leave() has brought the
 * count to zero. One mutex guards this state and stays locked during the reload, so enter() blocks
 * until the reload is over.
 */
#include "protocol/Connections.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <thread>

#include "core/Exception.h"
#include "core/Log.h"

namespace {
std::mutex connectionMutex;
std::condition_variable reloadWanted;                    // the reload thread waits on it
int live = 0;                                            // guarded by connectionMutex
int nextClientNumber = 1;                                // guarded by connectionMutex
bool pending = false;                                    // guarded by connectionMutex
bool threadStarted = false;                              // guarded by connectionMutex
std::function<void()> reloadAction;                      // guarded by connectionMutex
std::function<void(const std::string&)> failureHandler;  // guarded by connectionMutex
}  // namespace

int Connections::enter() {
  std::lock_guard<std::mutex> guard(connectionMutex);
  ++live;
  return nextClientNumber++;
}

void Connections::leave() {
  std::lock_guard<std::mutex> guard(connectionMutex);
  --live;
  if (live == 0 && pending) reloadWanted.notify_all();
}

int Connections::liveCount() {
  std::lock_guard<std::mutex> guard(connectionMutex);
  return live;
}

bool Connections::reloadPending() {
  std::lock_guard<std::mutex> guard(connectionMutex);
  return pending;
}

void Connections::reloadIfIdle() {
  std::lock_guard<std::mutex> guard(connectionMutex);
  if (live > 0) {
    // Requests made while connections are live share this flag, so several of them lead to one
    // reload.
    pending = true;
    startReloadThreadLocked();
    return;
  }
  runReloadLocked();
}

void Connections::runWithoutReload(const std::function<void()>& work) {
  std::lock_guard<std::mutex> guard(connectionMutex);
  // The mutex is held and not recursive: work must not call a method here that locks it, or it
  // deadlocks. The same holds for the reload action and the failure handler.
  work();
}

void Connections::setReloadAction(std::function<void()> action) {
  std::lock_guard<std::mutex> guard(connectionMutex);
  reloadAction = std::move(action);
}

void Connections::setFailureHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard<std::mutex> guard(connectionMutex);
  failureHandler = std::move(handler);
}

void Connections::startReloadThreadLocked() {
  if (threadStarted) return;
  // One thread for the life of the process, started with the first deferred
  // reload. It holds the mutex only while it reloads.
  std::thread([] {
    std::unique_lock<std::mutex> lock(connectionMutex);
    for (;;) {
      // The condition is tested before the first wait, so a leave() that came before this thread
      // was waiting is not missed.
      reloadWanted.wait(lock, [] { return pending && live == 0; });
      runReloadLocked();
    }
  }).detach();
  // Set last: if creating the thread throws, the next deferred request tries again.
  threadStarted = true;
}

// The caller holds connectionMutex and has seen live at 0.
void Connections::runReloadLocked() {
  // Not set again on failure, so a failed reload is not repeated until the next request.
  pending = false;
  std::string failure;
  try {
    if (reloadAction) reloadAction();
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    failure = e->getMessage().str();
  } catch (const std::exception& e) {
    failure = std::string("internal error in Connections::reload: ") + e.what();
  } catch (...) {
    failure = "internal error in Connections::reload";
  }
  if (!failure.empty()) {
    theLog.print(1, STR + "Connections: reload failed: " + failure.c_str());
    // An exception that left the detached thread would end the process, so the handler's own
    // failures stop here.
    try {
      if (failureHandler) failureHandler(failure);
    } catch (...) {
      theLog.print(1, "Connections: the reload failure could not be recorded");
    }
  }
}
