// Signal handling of the daemon.
//
// SIGHUP, SIGTERM and SIGPIPE are blocked in every thread and taken by one
// thread of their own with sigwait, so their work (log lines, reopening the
// log, leaving the process) runs as ordinary code: it can never deadlock with
// a thread that holds the log lock. The fatal signals (SIGSEGV, SIGBUS,
// SIGABRT) cannot wait; their handlers write one line with the log's
// lock-free emergency writer and end the process at once.
#pragma once

namespace signals {

// Blocks SIGHUP, SIGTERM and SIGPIPE in the calling thread; threads created
// afterwards inherit the mask. Call first thing in main.
void blockAsyncSignals();

// Installs the fatal-signal handlers and starts a thread that takes SIGTERM
// alone, before the port is bound, so that SIGTERM ends a start-up that
// still waits for its port. SIGHUP and SIGPIPE stay pending until
// install(): their log lines need the log.
void handleTermination();

// Starts the signal thread for SIGHUP, SIGPIPE and SIGTERM (once the log is
// open and the services run). SIGTERM, on either thread, removes the pid
// file (PidFile::remove) before the process ends.
void install();

}  // namespace signals
