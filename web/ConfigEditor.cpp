#include "web/ConfigEditor.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "config/Config.h"
#include "config/ConfigReader.h"
#include "config/InstallationChecks.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "job/WriterHealth.h"
#include "protocol/Connections.h"
#include "protocol/LoginThrottle.h"
#include "web/EditorMarkup.h"
#include "web/HTTPServer.h"

namespace {

bool isBlank(char c) { return c == ' '; }

// The exception text of a wrong (or refused) editor password.
constexpr const char* kWrongPassword = "Invalid password";

// A red message beside a field; any outside text in `html` must come
// escaped (EditorMarkup::escape).
std::string red(const std::string& html) { return "<font color=\"#FF0000\">" + html + "</font>"; }

// An exception's text for the page: escaped, with the editor's own fixed
// words as message keys, so that a German page does not show them in
// English.
std::string shown(const Exception& e) {
  std::string text = EditorMarkup::escape(e.getMessage().view());
  const std::pair<const char*, const char*> fixed[] = {
      {"invalid integer value", "<i18n>invalid integer value</i18n>"},
      {"invalid integer", "<i18n>invalid integer</i18n>"},
  };
  for (const auto& [words, key] : fixed)
    if (text.rfind(words, 0) == 0) return key + text.substr(std::strlen(words));
  return text;
}

// The integer rule of the configuration file reads digits without a range
// check, so 4294967297 would be stored as 1. A value the editor would store
// as another number is refused instead.
bool fitsInteger(const std::string& value) {
  size_t at = 0;
  while (at < value.size() && value[at] == ' ') ++at;
  bool negative = at < value.size() && value[at] == '-';
  if (negative) ++at;
  uint64_t number = 0;
  for (; at < value.size(); ++at) {
    if (value[at] < '0' || value[at] > '9') return true;  // the parser names it
    number = number * 10 + static_cast<uint64_t>(value[at] - '0');
    if (number > 2147483648ull) return false;
  }
  return negative || number <= 2147483647ull;
}

// What the file reader would read back as another line: the reader takes
// at most kMaxLine characters as one line and the rest as a line of its
// own, with a key of its own, and it reads up to a NUL byte only. A text
// value is refused when its line would be longer, or when it holds a
// control character other than the tab.
void checkText(const std::string& name, const std::string& value) {
  if (name.size() + 1 + value.size() > static_cast<size_t>(ConfigReader::kMaxLine))
    throw new Exception("value too long for one line of the configuration file (%d characters)",
                        ConfigReader::kMaxLine);
  for (char c : value)
    if (static_cast<unsigned char>(c) < ' ' && c != '\t')
      throw new Exception("control character in value");
}

std::string message(const Config& config, const char* name) {
  int index = config.findItem(name);
  return index < 0 ? std::string() : config.itemCopy(index).message().str();
}

// Sets the editor value of item `name` from a submitted text by the item's
// type; a refusal is also put beside the item.
void setEditorValue(Config& config, const std::string& name, const std::string& value) {
  int index = config.findItem(name.c_str());
  if (index < 0) throw new Exception(STR + name + " does not exist");
  try {
    ConfigItem item = config.itemCopy(index);
    const Object& current = item.editorValue();
    if (current.instanceOf("Integer") && !fitsInteger(value))
      throw new Exception(STR + "invalid integer <" + value + ">");
    if (current.instanceOf("String")) checkText(name, value);
    config.setEditorValue(name.c_str(), String(value));
  } catch (Exception* e) {
    config.setMessage(name.c_str(), String(red(shown(*e))));
    EditorMarkup::rememberTyped(name, value);
    throw;
  }
}

// A changed path item names a program that the next reload runs (for its
// version) and the jobs after it: one that someone other than root could
// have put there or could change is refused before anything is written.
// Unchanged values are left to the installation checks, so that a page
// saved with a path that was already wrong still saves the rest. Judged
// only after the password, so that the verdicts tell nothing about the
// server's files to someone without it.
void refuseUntrustedPrograms(Config& config, const std::vector<ConfigEditor::Pair>& pairs) {
  for (const ConfigEditor::Pair& pair : pairs) {
    if (!InstallationChecks::namesProgram(pair.name)) continue;
    int index = config.findItem(pair.name.c_str());
    if (index < 0) continue;
    std::unique_ptr<String> saved(config.itemCopy(index).fileValue().toString());
    if (saved && saved->str() == pair.value) continue;
    std::string refusal = InstallationChecks::programRefusal(pair.value);
    if (refusal.empty()) continue;
    config.setMessage(pair.name.c_str(), String(red(EditorMarkup::escape(refusal))));
    throw plainException(refusal.c_str());
  }
}

// The password file's reader stops at the first character below the blank:
// a new password holding one would silently become a shorter one.
bool usablePassword(const std::string& password) {
  for (char c : password)
    if (static_cast<unsigned char>(c) < ' ') return false;
  return true;
}

// The pause owed by the last throttled submission of this thread.
thread_local std::chrono::milliseconds owedPause{0};

// `refused`: the sender is blocked, so the password counts as wrong
// whatever it is (and is not compared).
void applyForm(Config& config, const std::string& text, bool refused) {
  EditorMarkup::takeTyped();  // nothing of an earlier submission
  // Editor values are shared by every connection, and the one before may
  // have been refused (a wrong password, say) without its values being put
  // back yet: only what this submission sets may be committed.
  config.revertEditorValues();
  std::string newPassword, newPassword2;
  bool change = false;
  int returnedWriter = -1;  // index of the writer the operator returns to service
  std::vector<ConfigEditor::Pair> pairs = ConfigEditor::splitPairs(text);
  for (const ConfigEditor::Pair& pair : pairs) {
    if (pair.name == "newPassword" || pair.name == "newPassword2") {
      (pair.name == "newPassword" ? newPassword : newPassword2) = pair.value;
      // Empty new-password fields leave the password as it is.
      if (!pair.value.empty()) change = true;
      continue;
    }
    if (pair.name == "returnToService") {
      // The writers page's field: the number of a writer (from 1) that is
      // out of service; empty for none. No item: nothing of it is saved.
      if (pair.value.empty()) continue;
      char* end = nullptr;
      long number = std::strtol(pair.value.c_str(), &end, 10);
      if (*end != '\0' || number < 1 || number > static_cast<long>(config.writers().size())) {
        config.setMessage("password",
                          String(red("<i18n>Not saved</i18n>: <i18n>no such writer</i18n> " +
                                     EditorMarkup::escape(pair.value))));
        throw new Exception(STR + "no such writer " + pair.value);
      }
      returnedWriter = static_cast<int>(number - 1);
      continue;
    }
    setEditorValue(config, pair.name, pair.value);
  }

  // No password set (no file, or an empty one) matches nothing.
  std::string stored = config.getPassword();
  std::string typed = config.getEditorText("password").str();
  bool right = ConfigEditor::samePassword(typed, stored);
  if (refused || stored.empty() || !right) {
    config.setMessage("password", String(ConfigEditor::kInvalidPassword));
    throw new Exception(kWrongPassword);
  }
  refuseUntrustedPrograms(config, pairs);

  if (change) {
    if (!ConfigEditor::samePassword(newPassword, newPassword2)) {
      config.setMessage("password", String(ConfigEditor::kDoNotMatch));
      throw new Exception("Do not match");
    }
    if (!usablePassword(newPassword)) {
      config.setMessage("password",
                        String(red("<i18n>Not saved</i18n>: "
                                   "<i18n>New password with a control character</i18n>")));
      throw new Exception("Invalid new password");
    }
    config.writePassword(newPassword);
    theLog.print(2, "ConfigEditor: the editor password was changed");
  }

  if (returnedWriter >= 0 && WriterHealth::instance().returnToService(returnedWriter))
    theLog.printf(1, "ConfigEditor: writer %d was returned to service", returnedWriter + 1);

  config.commitEditorValues();
  config.saveConfig();
  config.setPending();
}

}  // namespace

std::vector<ConfigEditor::Pair> ConfigEditor::splitPairs(std::string_view text) {
  std::vector<Pair> pairs;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == '\n' || isBlank(text[at]))) ++at;
    if (at >= text.size()) break;
    size_t begin = at;
    while (at < text.size() && text[at] != '\n' && !isBlank(text[at]) && text[at] != '=') ++at;
    std::string name(text.substr(begin, at - begin));
    while (at < text.size() && isBlank(text[at])) ++at;
    if (at >= text.size() || text[at] != '=') continue;
    size_t value = ++at;
    while (at < text.size() && text[at] != '\n') ++at;
    pairs.push_back({std::move(name), std::string(text.substr(value, at - value))});
  }
  return pairs;
}

bool ConfigEditor::samePassword(std::string_view typed, std::string_view stored) {
  size_t length = typed.size() > stored.size() ? typed.size() : stored.size();
  unsigned difference = typed.size() == stored.size() ? 0u : 1u;
  for (size_t i = 0; i < length; ++i) {
    unsigned char a = i < typed.size() ? static_cast<unsigned char>(typed[i]) : 0;
    unsigned char b = i < stored.size() ? static_cast<unsigned char>(stored[i]) : 0;
    difference |= static_cast<unsigned>(a ^ b);
  }
  return difference == 0;
}

namespace {

void handle(const String& text, bool refused) {
  Config& config = Config::get();
  try {
    Connections::runWithoutReload([&] { applyForm(config, text.str(), refused); });
  } catch (Exception* e) {
    // The verdict beside the password field, unless a password step gave it.
    if (message(config, "password").empty())
      config.setMessage("password", String(red("<i18n>Not saved</i18n>: " + shown(*e))));
    throw;
  }
}

}  // namespace

void ConfigEditor::handleForm(const String& text) { handle(text, false); }

void ConfigEditor::handleForm(const String& text, const String& peer) {
  handleForm(text, peer, LoginThrottle::instance());
}

void ConfigEditor::handleForm(const String& text, const String& peer, LoginThrottle& throttle) {
  owedPause = std::chrono::milliseconds(0);
  bool blocked = throttle.blocked(peer.str());
  if (blocked)
    LOG_PRINT(2, STR + "ConfigEditor: " + peer +
                     " is blocked after too many wrong passwords; the submission is refused");
  try {
    handle(text, blocked);
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    // Only a password that was compared and found wrong counts: a blocked
    // sender's submissions do not lengthen its block.
    if (!blocked && e->getMessage().equals(kWrongPassword)) {
      throttle.failed(peer.str());
      owedPause = throttle.delay();
    }
    throw owned.release();
  }
}

std::chrono::milliseconds ConfigEditor::takePause() {
  std::chrono::milliseconds pause = owedPause;
  owedPause = std::chrono::milliseconds(0);
  return pause;
}

void ConfigEditor::pause() { std::this_thread::sleep_for(takePause()); }

void ConfigEditor::afterSave() {
  Config& config = Config::get();
  Config::ReloadState reload = config.reloadState();
  std::string verdict = "<font color=\"#008000\"><i18n>Saved</i18n>.</font> ";
  if (reload.state >= 100)
    verdict += "<i18n>Saved with a configuration error</i18n>";
  else if (reload.state >= 95)
    verdict += "<i18n>Saved and pending</i18n>";
  else
    verdict += "<i18n>Saved and in force</i18n>";
  config.setMessage("password", String(verdict));
}

void ConfigEditor::install() {
  HTTPServer::setFormHandler([](const String& text, const String& peer) { handleForm(text, peer); },
                             &ConfigEditor::afterSave, &ConfigEditor::pause);
}
