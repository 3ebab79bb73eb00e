#include "daemon/ConnectionFront.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "core/Exception.h"
#include "core/Log.h"
#include "core/Timeouts.h"
#include "daemon/ConnectionThreads.h"
#include "daemon/FrontConnection.h"
#include "daemon/Undecided.h"
#include "os/ServerSocket.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kEvents = 64;
constexpr std::chrono::milliseconds kShortPause{100};
// How long a loop that just had work looks for more before it sleeps.
constexpr std::chrono::microseconds kSpin{100};

}  // namespace

// One event loop: its epoll set, the listener in it, its connections and
// their deadlines.
class ConnectionFront::Loop {
 public:
  explicit Loop(ConnectionFront& front) : front_(front) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || wake_ < 0) throw new Exception("ConnectionFront: epoll or eventfd failed");
    add(wake_, EPOLLIN, &wake_);
    watchListener();
  }
  ~Loop() {
    for (auto& [connection, timer] : held_) delete connection;
    if (wake_ >= 0) ::close(wake_);
    if (epoll_ >= 0) ::close(epoll_);
  }

  void run();
  void stop() {
    stopping_ = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }
  // Waits until run() has returned (for loops on threads of their own).
  void awaitEnd() {
    std::unique_lock<std::mutex> lock(mutex_);
    ended_.wait(lock, [this] { return done_; });
  }
  void markStarted() {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = false;
  }
  void markEnded() {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    ended_.notify_all();
  }

 private:
  using Timers = std::multimap<Clock::time_point, FrontConnection*>;

  void add(int fd, uint32_t events, void* tag) {
    epoll_event event = {};
    event.events = events;
    event.data.ptr = tag;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0)
      throw new Exception("ConnectionFront: epoll_ctl failed");
  }
  void watchListener() {
    add(front_.listener_.descriptor(), EPOLLIN | EPOLLEXCLUSIVE, &front_.listener_);
    listening_ = true;
  }
  void acceptOne(Clock::time_point now);
  // The bounds in force, read again now and then.
  const ConnectionLimits& limits(Clock::time_point now);
  // Hands the connection to a thread, or refuses it when none may take it.
  void handOff(FrontConnection* connection, Clock::time_point now);
  void hold(std::unique_ptr<FrontConnection> connection, Clock::time_point now);
  // Applies what the connection said should come next.
  void follow(FrontConnection* connection, FrontConnection::Next next, bool wasWriting);
  void release(FrontConnection* connection);
  int waitMillis(Clock::time_point now) const;

  ConnectionFront& front_;
  int epoll_ = -1;
  int wake_ = -1;
  std::atomic<bool> stopping_{false};
  bool listening_ = false;
  Clock::time_point resumeAccepting_;
  ConnectionLimits limits_;
  Clock::time_point limitsRead_ = Clock::time_point::min();
  Timers timers_;
  // Every connection this loop holds, with its place among the timers.
  std::unordered_map<FrontConnection*, Timers::iterator> held_;

  std::mutex mutex_;  // guards done_
  std::condition_variable ended_;
  bool done_ = true;  // not running on a thread of its own
};

void ConnectionFront::Loop::run() {
  theLog.print(4, "waiting for request...");
  epoll_event events[kEvents];
  bool busy = false;
  while (!stopping_) {
    int n = 0;
    // After a turn with work, look again for a short while before sleeping:
    // under load the next event is microseconds away, and a loop that sleeps
    // must be woken by the sender's processor with an interrupt, which the
    // peer's send pays for.
    if (busy) {
      auto until = Clock::now() + kSpin;
      while ((n = ::epoll_wait(epoll_, events, kEvents, 0)) == 0 && Clock::now() < until) {
      }
    }
    if (n == 0) n = ::epoll_wait(epoll_, events, kEvents, waitMillis(Clock::now()));
    busy = n > 0;
    if (n < 0 && errno != EINTR) throw new Exception("ConnectionFront: epoll_wait failed");
    Clock::time_point now = Clock::now();
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &wake_) continue;  // stop() was called
      if (tag == &front_.listener_) {
        acceptOne(now);
        continue;
      }
      auto* connection = static_cast<FrontConnection*>(tag);
      bool writing = connection->wantsWrite();
      uint32_t what = events[i].events;
      FrontConnection::Next next;
      if (writing)
        next = connection->writable(now);
      else
        next = (what & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) ? connection->readable(now)
                                                                     : FrontConnection::Next::Wait;
      follow(connection, next, writing);
    }
    now = Clock::now();
    // Deadlines that have passed, the earliest first.
    while (!timers_.empty() && timers_.begin()->first <= now) {
      FrontConnection* connection = timers_.begin()->second;
      bool writing = connection->wantsWrite();
      FrontConnection::Next next = connection->expired(now);
      // A wait must end later than now (a time-out of 0 in a test would
      // otherwise come round again at once).
      if (next == FrontConnection::Next::Wait && connection->deadline() <= now)
        next = FrontConnection::Next::Close;
      follow(connection, next, writing);
    }
    if (!listening_ && now >= resumeAccepting_) watchListener();
    front_.refusals_.flush(now);
  }
}

const ConnectionLimits& ConnectionFront::Loop::limits(Clock::time_point now) {
  if (limitsRead_ == Clock::time_point::min() || now - limitsRead_ >= kLimitsRefresh) {
    limits_ = front_.limits_();
    limitsRead_ = now;
  }
  return limits_;
}

int ConnectionFront::Loop::waitMillis(Clock::time_point now) const {
  Clock::time_point until = Clock::time_point::max();
  if (!timers_.empty()) until = timers_.begin()->first;
  if (!listening_) until = std::min(until, resumeAccepting_);
  until = std::min(until, front_.refusals_.due());
  if (until == Clock::time_point::max()) return -1;
  if (until <= now) return 0;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(std::min<long long>(left, 60 * 60 * 1000));
}

// One connection per turn: the listener stays ready while more wait, so the
// next turn of this loop, or another loop woken for it, takes the next one.
// Connections spread over the loops, and a flood of new ones cannot starve
// those a loop already holds.
void ConnectionFront::Loop::acceptOne(Clock::time_point now) {
  sockaddr_in peer = {};
  int fd = front_.listener_.acceptReady(peer);
  if (fd == ServerSocket::kNone) return;
  if (fd == ServerSocket::kShort) {
    // Stop watching the listener for a moment (it stays readable, and would
    // wake this loop at once again).
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, front_.listener_.descriptor(), nullptr);
    listening_ = false;
    resumeAccepting_ = now + kShortPause;
    return;
  }
  int number = ++front_.accepted_;
  theLog.printf4("Connection %d accepted", number);
  theLog.print(4, "waiting for request...");
  const ConnectionLimits& bounds = limits(now);
  uint32_t address = peer.sin_family == AF_INET ? peer.sin_addr.s_addr : 0;
  PeerCounts::Verdict verdict;
  std::optional<Undecided> place = Undecided::take(
      address, bounds.front, bounds.perAddress(bounds.frontPerAddress, address), verdict);
  if (!place) {
    // Closed at once, before a byte is read: the peer sees its connection
    // end. No drain either, which would hold the descriptor again.
    front_.refusals_.count(verdict == PeerCounts::Verdict::TotalFull
                               ? RefusalLog::kFrontFull
                               : RefusalLog::kFrontAddressFull,
                           address, now);
    ::close(fd);
    return;
  }
  hold(std::make_unique<FrontConnection>(fd, peer, std::move(*place), now), now);
}

void ConnectionFront::Loop::hold(std::unique_ptr<FrontConnection> owned, Clock::time_point now) {
  FrontConnection* connection = owned.release();
  held_.emplace(connection, timers_.emplace(connection->deadline(), connection));
  epoll_event event = {};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.ptr = connection;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, connection->descriptor(), &event) != 0) {
    LOG_PRINT(1, STR + "ConnectionFront: epoll_ctl failed for a connection, errno " + errno);
    release(connection);
    return;
  }
  // A busy client's request is often there by the time it is accepted:
  // reading at once saves a turn of the loop.
  follow(connection, connection->readable(now), false);
}

void ConnectionFront::Loop::follow(FrontConnection* connection, FrontConnection::Next next,
                                   bool wasWriting) {
  switch (next) {
    case FrontConnection::Next::Wait: {
      auto found = held_.find(connection);
      if (found->second->first != connection->deadline()) {
        timers_.erase(found->second);
        found->second = timers_.emplace(connection->deadline(), connection);
      }
      if (connection->wantsWrite() != wasWriting) {
        epoll_event event = {};
        event.events = connection->wantsWrite() ? EPOLLOUT : (EPOLLIN | EPOLLRDHUP);
        event.data.ptr = connection;
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, connection->descriptor(), &event);
      }
      return;
    }
    case FrontConnection::Next::HandOff:
      handOff(connection, Clock::now());
      return;
    case FrontConnection::Next::Close:
      release(connection);
      return;
  }
}

void ConnectionFront::Loop::handOff(FrontConnection* connection, Clock::time_point now) {
  const ConnectionLimits& bounds = limits(now);
  uint32_t address = connection->address();
  PeerCounts::Verdict verdict;
  std::optional<ConnectionThreads::Place> place = front_.threads_.claim(
      address, bounds.threads, bounds.perAddress(bounds.threadsPerAddress, address), verdict);
  if (!place) {
    front_.refusals_.count(verdict == PeerCounts::Verdict::TotalFull
                               ? RefusalLog::kThreadsFull
                               : RefusalLog::kThreadsAddressFull,
                           address, now);
    bool writing = connection->wantsWrite();
    follow(connection, connection->refuse(now), writing);
    return;
  }
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, connection->descriptor(), nullptr);
  std::unique_ptr<Thread> work = connection->handOff();
  release(connection);
  if (!front_.threads_.hand(std::move(work), std::move(*place)))
    theLog.print(1, "ConnectionFront: no thread for a connection, closed");
}

void ConnectionFront::Loop::release(FrontConnection* connection) {
  // Out of the set before the descriptor closes: closing alone does not take
  // it out while a child between fork and exec still holds a copy, and the
  // set would then report a connection that no longer exists.
  if (connection->descriptor() >= 0)
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, connection->descriptor(), nullptr);
  auto found = held_.find(connection);
  timers_.erase(found->second);
  held_.erase(found);
  delete connection;
}

ConnectionFront::ConnectionFront(ServerSocket& listener, ConnectionThreads& threads,
                                 std::function<ConnectionLimits()> limits, int loops)
    : listener_(listener),
      threads_(threads),
      limits_(std::move(limits)),
      refusals_(Timeouts::get().refusalLog) {
  listener_.setNonBlocking();
  for (int i = 0; i < std::max(1, loops); ++i) loops_.push_back(std::make_unique<Loop>(*this));
}

ConnectionFront::~ConnectionFront() {
  stop();
  for (size_t i = 1; i < loops_.size(); ++i) loops_[i]->awaitEnd();
}

void ConnectionFront::stop() {
  for (auto& loop : loops_) loop->stop();
}

int ConnectionFront::defaultLoops() {
  // Tests and measurements may ask for another number.
  if (const char* forced = getenv("REDodorudFrontLoops")) return std::clamp(atoi(forced), 1, 64);
  int processors = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(processors / 2, 1, 4);
}

namespace {

// A loop beside the calling thread's. A failed accept there ends only that
// loop (the calling thread's passes it on and ends the daemon).
class LoopThread : public Thread {
 public:
  explicit LoopThread(std::function<void()> body) : body_(std::move(body)) {}
  void run() override { body_(); }

 private:
  std::function<void()> body_;
};

}  // namespace

void ConnectionFront::run() {
  for (size_t i = 1; i < loops_.size(); ++i) {
    Loop* loop = loops_[i].get();
    auto thread = std::make_unique<LoopThread>([loop] {
      try {
        loop->run();
      } catch (Exception* e) {
        std::unique_ptr<Exception> owned(e);
        LOG_PRINT(1, STR + "ConnectionFront: " + e->getMessage());
      }
      loop->markEnded();
    });
    loop->markStarted();
    if (thread->start())
      thread.release();  // the thread deletes it
    else
      loop->markEnded();
  }
  loops_[0]->run();
}
