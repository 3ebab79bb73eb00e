/*
 * Keeps two states under one mutex, the one being recorded and the one shown during a reload, so
 * that recording can start afresh without readers noticing before finishReload.
 */
#include "config/ReloadStatus.h"

namespace {
constexpr const char* kPending = "Reload config pending";
constexpr const char* kPendingHint = "Close all connections to REDodorud!";
}  // namespace

ReloadStatus::State ReloadStatus::get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reloading_ ? shown_ : state_;
}

void ReloadStatus::setPending() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Covers 100 as well as 95, so a pending step does not hide a recorded error.
  if (state_.state >= 95) return;
  state_.state = 95;
  state_.status = kPending;
  state_.hint = kPendingHint;
}

void ReloadStatus::clearForReload() {
  std::lock_guard<std::mutex> lock(mutex_);
  shown_ = state_;
  reloading_ = true;
  // A pending state has the number 95 and fails the first test, so the word in its status
  // identifies it.
  if (state_.state > 99 || state_.status.find("pending") != std::string::npos) state_ = State();
}

void ReloadStatus::finishReload() {
  std::lock_guard<std::mutex> lock(mutex_);
  reloading_ = false;
}

bool ReloadStatus::recordError(const std::string& status, const std::string& hint) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_.state >= 100) return false;
  state_.state = 100;
  state_.status = status;
  state_.hint = hint;
  return true;
}

bool ReloadStatus::recordLineError(const std::string& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_.state >= 100) return false;
  state_.state = 100;
  state_.status = status;
  return true;
}
