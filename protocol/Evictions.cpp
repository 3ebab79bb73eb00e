/*
 * Keeps removal records in one vector in the order add was called, not sorted by their times, so
 * the front is the oldest and the back the newest. add and forget both key a record through split,
 * and the queries return copies made under the lock, which later changes cannot touch.
 */
#include "protocol/Evictions.h"

#include <algorithm>

Evictions& Evictions::instance() {
  static Evictions record;
  return record;
}

Evictions::Entry Evictions::split(const std::string& id) {
  Entry entry;
  size_t dash = id.find('-');
  // Without a dash the whole ID becomes the owner and the name stays empty; "ann-my-cd" gives
  // "ann" and "my-cd".
  entry.owner = id.substr(0, dash);
  if (dash != std::string::npos) entry.name = id.substr(dash + 1);
  return entry;
}

std::string Evictions::timeText(time_t when) {
  struct tm parts;
  gmtime_r(&when, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

void Evictions::add(const std::string& id, long long kbytes, time_t when) {
  Entry entry = split(id);
  entry.when = when;
  entry.kbytes = kbytes;
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.push_back(std::move(entry));
  // Each call adds one record, so dropping one keeps the limit: the 201st pushes out the first.
  if (entries_.size() > kLimit) entries_.erase(entries_.begin());
}

void Evictions::forget(const std::string& id) {
  Entry key = split(id);
  std::lock_guard<std::mutex> lock(mutex_);
  // Erases every match, since add does not check for duplicates.
  std::erase_if(entries_,
                [&](const Entry& e) { return e.owner == key.owner && e.name == key.name; });
}

std::vector<Evictions::Entry> Evictions::ofOwner(const std::string& ownerPart) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Entry> found;
  for (const Entry& e : entries_)
    if (e.owner == ownerPart) found.push_back(e);
  return found;
}

std::vector<Evictions::Entry> Evictions::latest(size_t count) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Entry> found;
  for (auto it = entries_.rbegin(); it != entries_.rend() && found.size() < count; ++it)
    found.push_back(*it);
  return found;
}

void Evictions::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}
