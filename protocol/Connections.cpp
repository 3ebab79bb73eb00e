/*
 * Tracks open handlers in total and per address, and runs the configuration reload only while the
 * total is zero. One mutex covers the counts, the pending flag and both callbacks; the functions
 * ending in Locked expect it to be held already. A reload requested while handlers are open sets
 * the flag and starts a thread, and the leave that brings the total to zero wakes that thread.
 * Refusal logging keeps its table under a second mutex, so locking that table does not wait for a
 * running reload.
 */
#include "protocol/Connections.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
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
std::map<std::string, int> liveFrom;                     // guarded by connectionMutex

// The refusals per address not yet logged, and when the last line went.
std::mutex refusalMutex;
struct Refusals {
  int unlogged = 0;
  std::chrono::steady_clock::time_point lastLine{};
};
std::map<std::string, Refusals> refusals;  // guarded by refusalMutex
}  // namespace

int Connections::enter() {
  std::lock_guard<std::mutex> guard(connectionMutex);
  ++live;
  return nextClientNumber++;
}

void Connections::leave() {
  std::lock_guard<std::mutex> guard(connectionMutex);
  --live;
  // The mutex is still held here, so the thread can go on only after this returns. If a new
  // handler enters first, the thread finds live above 0 and waits again, with the reload still
  // pending.
  if (live == 0 && pending) reloadWanted.notify_all();
}

int Connections::liveCount() {
  std::lock_guard<std::mutex> guard(connectionMutex);
  return live;
}

void Connections::enterFrom(const std::string& address) {
  if (address.empty()) return;
  std::lock_guard<std::mutex> guard(connectionMutex);
  ++liveFrom[address];
}

void Connections::leaveFrom(const std::string& address) {
  if (address.empty()) return;
  std::lock_guard<std::mutex> guard(connectionMutex);
  auto it = liveFrom.find(address);
  // Erasing at zero limits the table to addresses with open handlers; an address that was not
  // counted is ignored.
  if (it != liveFrom.end() && --it->second <= 0) liveFrom.erase(it);
}

int Connections::liveCountFrom(const std::string& address) {
  std::lock_guard<std::mutex> guard(connectionMutex);
  auto it = liveFrom.find(address);
  return it == liveFrom.end() ? 0 : it->second;
}

int Connections::perAddressCap(int configured, int total) {
  if (configured > 0) return configured;
  if (total <= 1) return total < 1 ? 1 : total;
  int quarter = (total + 3) / 4;
  // A total of 10 gives (10 + 3) / 4 = 3; a total of 4 gives 1, raised to 2; a total of 2 has that
  // 2 cut back to 1.
  return std::min(total - 1, std::max(2, quarter));
}

void Connections::logRefusal(const std::string& address, int cap) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  int count = 0;
  {
    std::lock_guard<std::mutex> guard(refusalMutex);
    // Addresses whose last line is a minute old and that have nothing to
    // tell are forgotten, so the table stays as small as the refusers.
    for (auto it = refusals.begin(); it != refusals.end();)
      if (it->second.unlogged == 0 && now - it->second.lastLine >= std::chrono::minutes(1))
        it = refusals.erase(it);
      else
        ++it;
    Refusals& r = refusals[address];
    ++r.unlogged;
    // A default lastLine means no line has gone out yet, so the first refusal passes. Returning
    // here keeps the count: after a line at 0 s, five refusals by 50 s and one at 61 s give a line
    // with 6.
    if (r.lastLine != Clock::time_point{} && now - r.lastLine < std::chrono::minutes(1)) return;
    count = r.unlogged;
    r.unlogged = 0;
    r.lastLine = now;
  }
  LOG_PRINT(1, STR + "Connections: " + count + (count == 1 ? " connection" : " connections") +
                   " from " + address.c_str() + " refused: " + cap +
                   " (the most for one address) are open; further refusals within a minute are "
                   "counted in the next line");
}

bool Connections::reloadPending() {
  std::lock_guard<std::mutex> guard(connectionMutex);
  return pending;
}

void Connections::reloadIfIdle() {
  std::lock_guard<std::mutex> guard(connectionMutex);
  if (live > 0) {
    // Requests made before the reload runs share this flag, so one reload serves them all.
    pending = true;
    startReloadThreadLocked();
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
      // The condition is tested before sleeping, so a leave that came before the thread got here
      // is not missed. Waiting releases the mutex, so handlers can come and go.
      reloadWanted.wait(lock, [] { return pending && live == 0; });
      runReloadLocked();
    }
  }).detach();
  threadStarted = true;
}

void Connections::runReloadLocked() {
  // Cleared first: if it stayed set with no handler open, the reload thread would run the action
  // again at once.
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
    LOG_PRINT(1, STR + "Connections: reload failed: " + failure.c_str());
    // Both callbacks run with the mutex held, so neither may call a function here that locks it.
    // An exception escaping on the reload thread would end the process.
    try {
      if (failureHandler) failureHandler(failure);
    } catch (...) {
      theLog.print(1, "Connections: the reload failure could not be recorded");
    }
  }
}
