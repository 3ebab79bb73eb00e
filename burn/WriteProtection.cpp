/*
 * Writes a key in front of the preparer text and later judges a medium by that same text. Both
 * directions depend on one layout, "Key: ", the key, then ", ", so a change to it would make media
 * already written unreadable to the test.
 */
#include "burn/WriteProtection.h"

namespace {
constexpr const char* kKeyPrefix = "Key: ";
}

std::string WriteProtection::decorate(const std::string& key, const std::string& text) {
  if (key.empty()) return text;
  return kKeyPrefix + key + ", " + text;
}

WriteProtection::Decision WriteProtection::judge(const std::string& mediumText,
                                                 const std::string& acceptKey,
                                                 bool rejectUnprotected) {
  Decision decision;
  if (mediumText.rfind(kKeyPrefix, 0) == 0) {
    // The closing ", " is part of the comparison, so an accepted key "ab" does not let "abc"
    // through.
    if (mediumText.rfind(kKeyPrefix + acceptKey + ", ", 0) == 0) {
      decision.accept = true;
      decision.logLine = "medium is protected";
      return decision;
    }
    decision.logLine = "invalid key -> eject";
    decision.hint = "invalid key";
    // The medium's key: between the first ": " and the ", " after it.
    size_t colon = mediumText.find(": ");
    // In "Key: abc, text" the colon is at 3 and the comma at 8, which cuts out "abc". Without a
    // comma the hint names no key.
    size_t comma = colon == std::string::npos ? colon : mediumText.find(", ", colon + 2);
    if (comma != std::string::npos)
      decision.hint += " \"" + mediumText.substr(colon + 2, comma - colon - 2) + "\"";
    decision.hint += " -> eject";
    return decision;
  }
  if (rejectUnprotected) {
    decision.logLine = "rejectUnprotectedCD is set -> eject";
    decision.hint = "no key -> eject";
    return decision;
  }
  decision.accept = true;
  decision.logLine = "medium is unprotected";
  return decision;
}
