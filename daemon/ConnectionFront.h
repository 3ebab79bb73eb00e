// The connection front of the main port: a few event-loop threads that
// accept every connection, decide its protocol and answer what needs no
// thread of its own.
//
// A browser's GET or HEAD of a page or a small file is answered from memory
// by the loop that accepted it, closed gracefully there too, and costs no
// thread at all: a short HTTP request is then a handful of system calls and
// no wake-up of another thread, which is what a status poller or a browser
// loading a page with its pictures needs. Everything that talks for long is
// handed to the connection threads (ConnectionThreads) once the front knows
// what it is: a connection silent for the decision time (the client
// protocol), a QVNP request, the browser API, a configuration post, another
// method, a large file. FrontConnection has the states of one connection.
//
// Every loop waits on the same listening socket (EPOLLEXCLUSIVE, so one
// connection wakes one loop) and keeps the connections it accepted. The
// bounds come from `limits` (ConnectionLimits, read again every
// kLimitsRefresh): a new connection is closed at once while every place in
// the front is taken, or every place its peer address may hold (Undecided);
// a connection that needs a thread while every connection thread serves, or
// every one its address may have (ConnectionThreads::claim), gets the 503
// page (HTTP) or is closed (the client protocol). Those refusals are
// counted and written one line per interval (RefusalLog). When descriptors
// or memory run short all the same, accepting pauses for 100 ms.
//
// A loop that has just had work looks for more for 100 microseconds before
// it sleeps. Under load the next event is that close, and waking a sleeping
// loop costs the sending processor an interrupt to the loop's processor,
// which on a virtual machine is the dearest part of a short request; when
// the work stops, the loop sleeps after those 100 microseconds.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "daemon/ConnectionLimits.h"
#include "daemon/RefusalLog.h"

class ConnectionThreads;
class ServerSocket;

class ConnectionFront {
 public:
  // `loops` event loops (at least 1).
  static constexpr std::chrono::milliseconds kLimitsRefresh{250};

  ConnectionFront(ServerSocket& listener, ConnectionThreads& threads,
                  std::function<ConnectionLimits()> limits, int loops);
  // Stops the loops and waits for them (tests; the daemon never ends its
  // front). Connections still held by the front are closed.
  ~ConnectionFront();
  ConnectionFront(const ConnectionFront&) = delete;
  ConnectionFront& operator=(const ConnectionFront&) = delete;

  // Runs the first loop on the calling thread and the others on threads of
  // their own. Returns when stopped; throws the Exception* of a failed
  // accept (the daemon then ends).
  void run();
  // Makes every loop return (from any thread).
  void stop();

  // The number of loops for this machine: one per two processors, at most
  // four (the environment variable REDodorudFrontLoops may set another, for
  // tests and measurements).
  static int defaultLoops();

 private:
  class Loop;

  ServerSocket& listener_;
  ConnectionThreads& threads_;
  std::function<ConnectionLimits()> limits_;
  RefusalLog refusals_;           // shared by the loops, own lock
  std::atomic<int> accepted_{0};  // connections numbered for the log
  std::vector<std::unique_ptr<Loop>> loops_;
};
