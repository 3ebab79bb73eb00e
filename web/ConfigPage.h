// The page "/config.html": the settings listing of the configuration writer
// (the values in force, in the file's seven sections) as HTML.
#pragma once

#include <string>

class Config;

class ConfigPage {
 public:
  // A whole HTML document: <h2> section titles, "key = value<br>" lines,
  // keys and values HTML-escaped.
  static std::string render(const Config& config);
};
