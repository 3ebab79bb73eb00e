// The record of projects the spool store removed to make room: which
// project of which owner went, when, and how big it was. Owners hear of it
// from `listSessions` (protocol level 5) and the status page shows the
// latest; the activity log keeps every one for good (ActivityLog).
//
// Process-wide, so it outlives a store rebuilt by a configuration reload.
// Kept in memory only, the newest kLimit; an owner who makes a project of
// the same name again has its record taken away (the name stands for the
// new project now).
//
// Thread safety: every member takes the one mutex; nothing else is called
// under it.
#pragma once

#include <ctime>
#include <mutex>
#include <string>
#include <vector>

class Evictions {
 public:
  struct Entry {
    std::string owner;  // the owner part of the session ID ("ann", ":unknown")
    std::string name;   // the project name, as listSessions gives it
    time_t when = 0;
    long long kbytes = 0;
  };
  static constexpr size_t kLimit = 200;

  static Evictions& instance();

  // Records the removal of the session `id` ("owner-name").
  void add(const std::string& id, long long kbytes, time_t when);
  // The project `id` exists again: its record goes.
  void forget(const std::string& id);
  // The owner's records (by the owner part of the ID), oldest first.
  std::vector<Entry> ofOwner(const std::string& ownerPart) const;
  // The newest `count` records, newest first.
  std::vector<Entry> latest(size_t count) const;
  void clear();

  // Splits a session ID at its first "-" (the owner key never holds one).
  static Entry split(const std::string& id);
  // "YYYY-MM-DDTHH:MM:SSZ" (UTC), the form listSessions sends.
  static std::string timeText(time_t when);

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // oldest first; guarded by mutex_
};
