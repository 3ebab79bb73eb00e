/*
 * Keeps the browser API's projects in one process-wide registry, limits how many an address may
 * have, and closes those left empty. A Reservation takes a place before the project exists, add()
 * turns it into a registry entry, find() returns it by id, and a Use spans a request. One mutex
 * guards the shared maps; a detached thread, started by the first add(), sleeps on the condition
 * variable until an empty project's time runs out.
 */
#include "web/ApiProjects.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "core/Log.h"
#include "core/Timeouts.h"
#include "protocol/Connections.h"
#include "web/ApiSession.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kKeptEnded = 100;  // finished projects kept for their events

// Never destroyed: the closer thread waits on it until the process ends.
struct State {
  std::mutex mutex;
  std::condition_variable changed;                              // wakes the closer
  std::map<std::string, std::shared_ptr<ApiSession>> registry;  // guarded by mutex
  std::deque<std::string> order;                                // guarded by mutex
  std::map<std::string, int> beingMade;                         // guarded by mutex
  bool closerStarted = false;                                   // guarded by mutex
};
State& state() {
  static State* const s = new State;
  return *s;
}

// The caller holds the mutex, which is not recursive. Two running projects and one being made
// count as 3; ended ones still in the registry do not count.
int liveFromLocked(const std::string& address) {
  State& st = state();
  int count = 0;
  auto made = st.beingMade.find(address);
  if (made != st.beingMade.end()) count += made->second;
  for (const auto& [id, session] : st.registry)
    if (session->address() == address && !session->ended()) ++count;
  return count;
}

// The thread that closes empty projects left alone: it sleeps until the
// earliest deadline of an empty project, or until a request ends or a
// project comes (either may bring a deadline).
void closeEmptyProjects() {
  State& st = state();
  std::unique_lock<std::mutex> lock(st.mutex);
  for (;;) {
    // Asked anew in each round, so a changed value applies from the next wakeup, which `next` puts
    // at most an hour away.
    const std::chrono::milliseconds idle = ApiProjects::emptyIdle();
    const Clock::time_point now = Clock::now();
    Clock::time_point next = now + std::chrono::hours(1);
    std::vector<std::shared_ptr<ApiSession>> due;
    for (const auto& [id, session] : st.registry) {
      std::optional<Clock::time_point> until = session->emptyUntil(idle);
      if (!until) continue;
      if (*until <= now)
        due.push_back(session);
      else if (*until < next)
        next = *until;
    }
    if (!due.empty()) {
      // close() runs without the mutex, so that other requests need not wait for it; the pointers
      // in `due` keep the sessions alive meanwhile. The registry may have changed by then, so the
      // round starts over.
      lock.unlock();
      for (const auto& session : due) {
        // Closed first, then told: whoever reads the line finds it closed.
        session->close();
        LOG_PRINT(2, STR + "ApiServer: project " + session->id().c_str() +
                         " received no file and "
                         "no request for " +
                         static_cast<int>(idle.count()) + " ms; closed, its places are free");
      }
      lock.lock();
      continue;
    }
    st.changed.wait_until(lock, next);
  }
}

}  // namespace

std::chrono::milliseconds ApiProjects::emptyIdle() {
  std::chrono::milliseconds shortened = Timeouts::get().emptyProject;
  if (shortened.count() > 0) return shortened;
  int seconds = Config::get().active(setting::emptyProjectSeconds);
  // A setting of 0 or less counts as one second, 1000 ms.
  return std::chrono::milliseconds(1000LL * (seconds > 0 ? seconds : 1));
}

ApiProjects::Reservation::Reservation(const std::string& address) : address_(address) {
  Config& config = Config::get();
  cap_ = Connections::perAddressCap(config.active(setting::maxProjectsPerAddress),
                                    config.active(setting::maxOpenSessions));
  State& st = state();
  std::lock_guard<std::mutex> guard(st.mutex);
  // Test and increment share one lock, so two requests cannot both take the last place. On refusal
  // counted_ stays false and the destructor gives nothing back.
  if (liveFromLocked(address_) >= cap_) return;
  ++st.beingMade[address_];
  ok_ = counted_ = true;
}

ApiProjects::Reservation::~Reservation() {
  if (!counted_) return;
  State& st = state();
  std::lock_guard<std::mutex> guard(st.mutex);
  if (--st.beingMade[address_] <= 0) st.beingMade.erase(address_);
}

ApiProjects::Use::Use(std::shared_ptr<ApiSession> session) : session_(std::move(session)) {
  session_->beginUse();
}

ApiProjects::Use::~Use() {
  session_->endUse();
  // The project may be empty and idle from now: the closer takes its
  // deadline into account.
  State& st = state();
  std::lock_guard<std::mutex> guard(st.mutex);
  st.changed.notify_all();
}

void ApiProjects::add(const std::shared_ptr<ApiSession>& session, Reservation& reservation) {
  State& st = state();
  std::lock_guard<std::mutex> guard(st.mutex);
  // The place passes from beingMade to the registry under one lock, so no other thread counts the
  // project twice or misses it. With counted_ cleared, the destructor does not release it again.
  if (reservation.counted_) {
    if (--st.beingMade[reservation.address_] <= 0) st.beingMade.erase(reservation.address_);
    reservation.counted_ = false;
  }
  st.registry[session->id()] = session;
  st.order.push_back(session->id());
  size_t ended = 0;
  for (const std::string& id : st.order) ended += st.registry[id]->ended() ? 1 : 0;
  // Goes from the oldest on and skips running projects: with 103 ended, the three oldest of those
  // go. Both containers lose the id together, since the lookups through `order` need its registry
  // entry.
  for (auto it = st.order.begin(); ended > kKeptEnded && it != st.order.end();) {
    if (st.registry[*it]->ended()) {
      st.registry.erase(*it);
      it = st.order.erase(it);
      --ended;
    } else {
      ++it;
    }
  }
  if (!st.closerStarted) {
    std::thread(closeEmptyProjects).detach();
    st.closerStarted = true;
  }
  st.changed.notify_all();
}

std::shared_ptr<ApiSession> ApiProjects::find(const std::string& id) {
  State& st = state();
  std::lock_guard<std::mutex> guard(st.mutex);
  auto it = st.registry.find(id);
  return it == st.registry.end() ? nullptr : it->second;
}

int ApiProjects::liveFrom(const std::string& address) {
  State& st = state();
  std::lock_guard<std::mutex> guard(st.mutex);
  return liveFromLocked(address);
}
