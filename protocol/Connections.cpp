#include "protocol/Connections.h"

#include "core/Log.h"

namespace {
std::mutex connectionMutex;
int live = 0;                        // guarded by connectionMutex
int nextClientNumber = 1;            // guarded by connectionMutex
bool pending = false;                // guarded by connectionMutex
std::function<void()> reloadAction;  // guarded by connectionMutex
}  // namespace

int Connections::enter() {
  std::lock_guard<std::mutex> guard(connectionMutex);
  ++live;
  return nextClientNumber++;
}

void Connections::leave() {
  std::lock_guard<std::mutex> guard(connectionMutex);
  --live;
  if (live == 0 && pending) runReloadLocked();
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
    pending = true;
    return;
  }
  runReloadLocked();
}

void Connections::runWithoutReload(const std::function<void()>& work) {
  std::lock_guard<std::mutex> guard(connectionMutex);
  work();
}

void Connections::setReloadAction(std::function<void()> action) {
  std::lock_guard<std::mutex> guard(connectionMutex);
  reloadAction = std::move(action);
}

void Connections::runReloadLocked() {
  pending = false;
  if (reloadAction) reloadAction();
}
