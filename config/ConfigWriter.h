// Writes the server's own files: the annotated default configuration, the
// settings listing (its text form; web/ConfigPage shows it as HTML), the in-place
// update of the configuration file after an editor save, the default
// greeting and reservation message files, and the editor password file.
//
// Every file is written to a new file beside the target and then renamed
// over it, so a failure (a full disk, a killed process) leaves the old file
// whole instead of truncated. The price: the directory that holds a file (the
// configuration directory) must be writable by the server's user, not only
// the file itself.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

class Config;
class ConfigItem;

class ConfigWriter {
 public:
  // One section of the settings listing: its title ("# 1. Features") and its
  // key/value lines, values as the file spells them ("on", "off", numbers).
  struct Section {
    std::string title;
    std::vector<std::pair<std::string, std::string>> entries;
  };
  // The seven sections from the values in force.
  static std::vector<Section> sections(const Config& config);
  // Their text form: "\n" + title + "\n\n", then key=value lines.
  static std::string listing(const Config& config);
  static void writeDefaultConfig(const Config& config);
  static void saveConfig(const Config& config);
  // The text of the configuration file after a save of `items` into `text`:
  // the pure part of saveConfig.
  static std::string updateText(std::string text, const std::vector<ConfigItem>& items);
  static void writeDefaultGreeting(const std::string& path);
  static void writeDefaultWaitMessage(const std::string& path);
  static void writePassword(const std::string& path, const std::string& password, uid_t user,
                            gid_t group);

  // Replaces `path` by a file holding `contents` with `mode` and owner
  // user/group (-1 keeps the creator's), by way of a temporary file in the
  // same directory and rename. False on any failure (the target unchanged).
  // When the directory takes no new file, the file is rewritten in place.
  static bool replaceFile(const std::string& path, const std::string& contents, mode_t mode,
                          uid_t user, gid_t group);

 private:
  static bool overwriteInPlace(const std::string& path, const std::string& contents);
};
