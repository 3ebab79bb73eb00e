// What the server said about itself when it greeted us: the INFO lines
// (product and version, the administrator's greeting) and the feature
// summary of HINT lines ("audioCDSupport", "maxCopies 3", "DVD+R DVD+RW",
// ...), collected by a pure function so it can be tested with real lines.
#pragma once

#include <string>
#include <vector>

struct ServerFeatures {
  std::string product;                // the first INFO line, "REDodorud Pro 2.6.0"
  std::vector<std::string> greeting;  // the other INFO lines
  bool anonymousUse = false, audioCD = false, cdrdao = false, copy = false;
  bool mp3 = false, ogg = false, overburn = false, verify = false, writeProtection = false;
  int defaultSpeed = 0, maxSpeed = 0;
  int maxCopies = 1;                  // no "maxCopies" line means 1
  std::vector<std::string> dvdMedia;  // "DVD-R", "DVD+RW", "BD-R", ...: all but CD media
  std::vector<std::string> other;     // HINT lines this client does not know

  // Feeds one greeting line ("INFO ...", "HINT ..."); the final line is
  // not passed here.
  void take(const std::string& line);
  // One line per item, for `lumbrin info`.
  std::vector<std::string> describe() const;
};
