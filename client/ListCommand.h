// `lumbrin list [DIR]`: the server's export directory (files that lie on
// the server and can be burnt without an upload).
#pragma once

#include <string>
#include <vector>

#include "client/Subcommand.h"

class ListCommand : public Subcommand {
 public:
  const char* name() const override { return "list"; }
  const char* summary() const override { return "list the server's export directory"; }
  const char* synopsis() const override { return "list [options] [DIR]"; }
  const char* description() const override {
    return "Lists a directory below the server's export directory: kind, size,\n"
           "name, and the playing time of audio files, sorted by name.\n";
  }
  int run(const Options& options) override;
  // One listing line of the server ("f 1234 My%20Song.mp3 MP3 215") as shown.
  static std::string format(const std::string& hintText);
  // Listing lines (as the server sends them, "HINT " off) in the order of
  // their decoded names.
  static void sortByName(std::vector<std::string>& hintTexts);
};
