/*
 * Turns a list of name=milliseconds entries into a complete set of deadlines and keeps one such
 * set for the whole process. get() passes the environment variable through parse() on its first
 * call and returns the same constant object from then on. answerLimit() works on whichever set it
 * is called on.
 */
#include "core/Timeouts.h"

#include <cstdlib>

Timeouts Timeouts::parse(const std::string& spec) {
  Timeouts t;
  size_t begin = 0;
  while (begin < spec.size()) {
    size_t end = spec.find(',', begin);
    if (end == std::string::npos) end = spec.size();
    std::string entry = spec.substr(begin, end - begin);
    // Moved on before the checks below, so an entry they skip cannot stall the loop.
    begin = end + 1;
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq + 1 >= entry.size()) continue;
    std::string name = entry.substr(0, eq), value = entry.substr(eq + 1);
    char* rest = nullptr;
    long long millis = std::strtoll(value.c_str(), &rest, 10);
    // strtoll stops at the first character it cannot use, so "5s" leaves "s" and is dropped whole.
    if (*rest != '\0' || millis <= 0) continue;
    ms wait{millis};
    if (name == "decision")
      t.decision = wait;
    else if (name == "requestLine")
      t.requestLine = wait;
    else if (name == "httpRequest")
      t.httpRequest = wait;
    else if (name == "drainSilence")
      t.drainSilence = wait;
    else if (name == "drainTotal")
      t.drainTotal = wait;
    else if (name == "upload")
      t.upload = wait;
    else if (name == "idle")
      t.idle = wait;
    else if (name == "write")
      t.write = wait;
    else if (name == "answer")
      t.answer = wait;
    else if (name == "answerPerMiB")
      t.answerPerMiB = wait;
    else if (name == "parked")
      t.parked = wait;
    else if (name == "refusalLog")
      t.refusalLog = wait;
    else if (name == "emptyProject")
      t.emptyProject = wait;
    else if (name == "uploadWindow")
      t.uploadWindow = wait;
    else if (name == "streamKeepAlive")
      t.streamKeepAlive = wait;
    else if (name == "streamStall")
      t.streamStall = wait;
    else if (name == "bindPause")
      t.bindPause = wait;
  }
  return t;
}

Timeouts::ms Timeouts::answerLimit(long long bytes) const {
  constexpr long long kMiB = 1 << 20;
  // Rounds up without adding to bytes first, which could overflow: 1048576 gives 0 + 1, 1048577
  // gives 1 + 1.
  long long mebibytes = bytes <= 0 ? 0 : (bytes - 1) / kMiB + 1;
  return answer + answerPerMiB * mebibytes;
}

const Timeouts& Timeouts::get() {
  // Initialised once even when several threads call first; later changes to the environment have
  // no effect.
  static const Timeouts timeouts = [] {
    const char* spec = std::getenv("REDodorudTimeouts");
    return parse(spec ? spec : "");
  }();
  return timeouts;
}
