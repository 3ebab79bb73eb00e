/*
 * Limits operator alerts by cause and hands those that pass to a sender, which for the shared
 * instance mails the configured address. raise decides and records the time under the mutex, then
 * logs and sends after releasing it. A mail that fails is only logged, so raise still returns
 * true.
 */
#include "burn/WriterAlert.h"

#include <memory>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "protocol/MailProgram.h"

namespace {

void mailOperators(const std::string& subject, const std::string& text) {
  std::string address;
  try {
    address = Config::get().plain().eMailOnError;
  } catch (Exception* e) {
    // Exceptions are thrown as pointers, so the handler takes ownership to free them. The address
    // stays empty here and no mail goes out.
    std::unique_ptr<Exception> owned(e);
  }
  if (address.empty()) return;
  // An address beginning with "-" would be read as one of mail's options.
  if (address[0] == '-') {
    theLog.printf(1, "WriterAlert: eMailOnError %s begins with '-': no mail sent", address.c_str());
    return;
  }
  try {
    int result = mailprogram::send("mail", subject, address, text).result;
    if (result != 0)
      theLog.printf3("WriterAlert: mail to %s ended with %d", address.c_str(), result);
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    LOG_PRINT(1, STR + "WriterAlert: " + e->getMessage());
  }
}

}  // namespace

WriterAlert::WriterAlert(Sender send) : send_(std::move(send)) {}

WriterAlert& WriterAlert::instance() {
  static WriterAlert alert(mailOperators);
  return alert;
}

bool WriterAlert::raise(const std::string& cause, const std::string& subject,
                        const std::string& text, long long now) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto last = sent_.find(cause);
    // With a last alert at 1001 and now at 10, the difference of -991 is below 3600, but the final
    // test still lets the alert through.
    if (last != sent_.end() && now - last->second < kQuietSeconds && now >= last->second)
      return false;
    // Recorded before sending, so a second thread with the same cause is held back while the first
    // is still sending.
    sent_[cause] = now;
  }
  LOG_PRINT(1, STR + "WriterAlert: " + cause);
  if (send_) send_(subject, text);
  return true;
}
