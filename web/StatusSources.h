// What the status tables read from modules above and beside the web side:
// the live connection count, the spool store's counters and the state of
// each writer. The daemon installs the hooks once at start-up, before the
// first connection is accepted; an empty hook stands for "nothing to show"
// (0 connections, no spool store, every writer free), which is also what
// the unit tests start from.
//
// Every hook runs on an HTTP connection thread while a page is built and is
// called without any lock of the status object held, so it may take the
// connection mutex or read atomics as it likes.
#pragma once

#include <functional>
#include <optional>
#include <string>

struct StatusSources {
  // The spool store's counters; the hook returns nullopt while no store is
  // built (the tables then read "?").
  struct StoreCounters {
    int openSessions = 0;   // sessions open right now
    int sessionsTotal = 0;  // sessions in the spool directory
    long long sizeInKBytes = 0;
    long long maxSizeInKBytes = 0;
  };

  // One writer's entry of the writer status table, with the owner resolved.
  struct WriterState {
    int state = 0;           // the values of WriterStatus::State (0 free ... 7 reading)
    int percent = 0;         // progress of the current step
    long long deadline = 0;  // end of a reservation, epoch seconds; 0 when none
    std::string ownerUser;   // local user name of the connection holding it
    std::string ownerPeer;   // that connection's peer address
  };

  std::function<int()> connectionCount;                 // live client-protocol connections
  std::function<std::optional<StoreCounters>()> store;  // nullopt: no spool store
  std::function<WriterState(int index)> writer;         // index from 0, in writer-table order

  // The installed hooks (a copy, taken under a mutex) and their installer.
  static StatusSources get();
  static void install(StatusSources sources);
};
