// The configuration editor's form handler: applies a submission of the
// editor pages below "/config/" to the configuration, checks and changes
// the editor password, saves the configuration file and asks for the
// reload.
//
// A submission is a text of "name=value" lines (the HTTP server decodes the
// form body into it). Every value goes into its item's editor value first;
// only when all of them are good and the editor password is right are the
// editor values copied into the file values and the file updated in place.
// A bad pair anywhere, or a wrong password, saves nothing: the values stay
// in the editor values until the answer page has been built (so the page
// shows what was typed), and the reason is put beside the password field
// and beside the item that was refused.
//
// The editor password is the text of the password file ("password" in the
// configuration directory, mode 0600). The item `password` only carries
// what was typed, for the check; it is never saved, and neither it nor the
// new passwords reach a page, a log line or the configuration file. The
// comparison takes the same time wherever the texts differ.
//
// Wrong passwords are slowed and blocked per browser address as failed
// logins are (LoginThrottle, the same table): each one owes a pause before
// its answer, and an address with ten of them within a minute is refused
// for a minute whatever it sends, with the verdict of a wrong password, so
// the page reads as it always does. The pause is not taken here, under the
// editor mutex, where it would hold up every other editor: the HTTP server
// takes it (takePause) after releasing the mutex, on the connection's own
// thread.
//
// Handlers run one at a time under the HTTP server's editor mutex, and
// apply and save under the connection mutex (Connections::runWithoutReload):
// a reload started meanwhile by the last client's leaving would put the old
// file's values back into the values being saved, and the page would say
// "Saved" for a file without the change.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/String.h"

class LoginThrottle;

class ConfigEditor {
 public:
  // The messages beside the password field for the two password verdicts.
  static constexpr const char* kInvalidPassword = "<font color=\"#FF0000\">Invalid password</font>";
  static constexpr const char* kDoNotMatch = "<font color=\"#FF0000\">Do not match</font>";

  struct Pair {
    std::string name;
    std::string value;
  };
  // The pairs of a submission, in order: line feeds and blanks are skipped;
  // a name runs to the next line feed, blank or "="; blanks after it are
  // skipped; a "=" then starts the value, which runs to the next line feed.
  // A name without "=" is ignored (scanning goes on after it).
  static std::vector<Pair> splitPairs(std::string_view text);

  // Applies one submission (see above). Throws Exception* with the reason:
  // name + " does not exist", "invalid boolean", "invalid integer <" +
  // value + ">" (also for a number beyond 32 bits, which the file's rule
  // would wrap), a text value that would not stay one line of the file
  // ("value too long ...", "control character in value"), "Invalid
  // password", "Do not match", "Invalid new password", or the message of
  // writing the password or the configuration file.
  static void handleForm(const String& text);
  // The same for a submission from the browser at `peer`, throttled (see
  // above): a blocked address is answered "Invalid password" without its
  // password being looked at, and a wrong password is counted and owes
  // `throttle.delay()` before its answer.
  static void handleForm(const String& text, const String& peer);
  static void handleForm(const String& text, const String& peer, LoginThrottle& throttle);
  // The pause that the last submission handled on this thread owes before
  // its answer (zero for none), which is forgotten with it.
  static std::chrono::milliseconds takePause();
  // Sleeps takePause(): the HTTP server calls it once the editor mutex is
  // released and before it answers.
  static void pause();

  // Runs after the HTTP server has offered the reload for a submission that
  // handleForm accepted: puts the verdict beside the password field (saved,
  // and whether the new settings are in force or wait for the last client).
  // It runs after the reload because a reload empties every item's message.
  static void afterSave();

  // Installs handleForm and afterSave as the HTTP server's form handler.
  static void install();

  // True when the two texts are equal. Every byte of the longer one is
  // looked at, so the time taken does not tell where they differ.
  static bool samePassword(std::string_view typed, std::string_view stored);
};
