// The configuration's state as the pages and the admission of clients see
// it: 0 normal, 95 a reload pending, 100 a configuration error, with the
// status line and the hint that go with it.
//
// One mutex guards it. The first failure of a load or reload wins: later
// ones leave the recorded error as it is. While a reload runs, readers keep
// seeing the state from before it: the reload starts from a cleared state and
// records its first failure only when a check fails, which can take seconds
// (the checks run tools), and a page served meanwhile must not show a broken
// installation as sound.
#pragma once

#include <mutex>
#include <string>

class ReloadStatus {
 public:
  struct State {
    int state = 0;
    std::string status;
    std::string hint;
  };

  State get() const;
  bool inError() const { return get().state >= 100; }
  // The editor's pending step: when the state is below 95, status
  // "Reload config pending", hint "Close all connections to REDodorud!", 95.
  void setPending();
  // A reload starts afresh after an error or a pending step; until
  // finishReload, get() still answers the state from before.
  void clearForReload();
  // The reload's outcome becomes what readers see.
  void finishReload();
  // The first failure becomes the error (state 100) with its hint; false
  // when an error was recorded already.
  bool recordError(const std::string& status, const std::string& hint);
  // The same for a bad line of a file: the status only, the hint stays.
  bool recordLineError(const std::string& status);

 private:
  mutable std::mutex mutex_;  // guards state_, shown_ and reloading_
  State state_;
  State shown_;  // what get() answers while reloading_
  bool reloading_ = false;
};
