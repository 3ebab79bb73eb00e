// The write-protection decision on a medium that is not blank: its key is
// the start of the preparer text of its volume header ("Key: <key>, ...",
// put there by the image of a job with a write-protection key). Pure, so
// the table of cases is tested without a drive.
#pragma once

#include <string>

class WriteProtection {
 public:
  struct Decision {
    bool accept = false;
    std::string logLine;  // level 5
    std::string hint;     // sent to the client when the medium is refused
  };

  // The preparer text with the key put in front ("Key: " key ", " text);
  // `text` unchanged when no key is set.
  static std::string decorate(const std::string& key, const std::string& text);
  // A protected medium is accepted when it carries `acceptKey`; a medium
  // without key unless `rejectUnprotected`.
  static Decision judge(const std::string& mediumText, const std::string& acceptKey,
                        bool rejectUnprotected);
};
