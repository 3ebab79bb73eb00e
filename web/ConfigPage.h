// The page "/config.html": the settings listing of the configuration writer
// (the values in force, in the file's sections) as HTML. The page is public,
// so it leaves out paths (directories and programs), the server's user and
// group and the administrator's mail address: the editor shows those.
#pragma once

#include <string>

class Config;

class ConfigPage {
 public:
  // A whole HTML document: <h2> section titles (without the file's "# "),
  // "key = value<br>" lines, keys and values HTML-escaped; a section left
  // with no line is left out.
  static std::string render(const Config& config);
};
