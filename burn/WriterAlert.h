// Alerts to the operators about the writers, at most one per cause and
// hour: today a writer that went out of service (WriterHealth). The
// process-wide object mails the `eMailOnError` address through the mail
// program, as the notices of failed burns go; without an address nothing
// is sent.
//
// Thread safety: the record of sent alerts is guarded by a mutex; the
// sending itself runs outside it, so a mail program that hangs holds up
// only the job that raised the alert.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

class WriterAlert {
 public:
  static constexpr long long kQuietSeconds = 3600;  // one alert per cause within this

  using Sender = std::function<void(const std::string& subject, const std::string& text)>;
  explicit WriterAlert(Sender send);

  static WriterAlert& instance();

  // Sends `text` under `subject` unless an alert for `cause` went out less
  // than kQuietSeconds before `now`. Returns whether it was sent.
  bool raise(const std::string& cause, const std::string& subject, const std::string& text,
             long long now);

 private:
  Sender send_;
  std::mutex mutex_;
  std::map<std::string, long long> sent_;  // guarded by mutex_: cause -> when
};
