/*
 * Asks the server for one directory, turns each HINT line into a row of the listing and counts the
 * rows, so that an empty directory prints "(empty)".
 */
#include "client/ListCommand.h"

#include <cstdio>
#include <sstream>

#include "client/ArgumentEncoder.h"
#include "client/ClientFailure.h"

std::string ListCommand::format(const std::string& text) {
  std::istringstream words(text);
  std::string kind, size, name, audio;
  long long seconds = -1;
  // Splitting at blanks works because the name arrives encoded: "My%20Song.mp3" is one word.
  // Without the audio fields, audio stays empty and seconds stays -1.
  words >> kind >> size >> name >> audio >> seconds;
  std::string shown = ArgumentEncoder::decode(name) + (kind == "d" ? "/" : "");
  std::string sizeText = kind == "d" ? "-" : ProgressDisplay::bytes(std::atof(size.c_str()));
  char line[64];
  // The fixed buffer holds just the kind and the size column; the name is appended afterwards as a
  // string, so a long one isn't cut.
  std::snprintf(line, sizeof line, "%s %10s  ", kind == "d" ? "d" : "-", sizeText.c_str());
  std::string result = line + shown;
  if (!audio.empty() && seconds >= 0)
    result += "  (" + audio + ", " + ProgressDisplay::duration(seconds) + ")";
  return result;
}

int ListCommand::run(const Options& o) {
  if (o.args.size() > 1) throw new ClientFailure(exitcode::kUsage, "list takes one directory");
  std::string dir = o.args.empty() ? "." : o.args[0];
  std::unique_ptr<Client> client = connect(o);
  int entries = 0;
  client->expectOK("list " + ArgumentEncoder::encode(dir), "list " + dir,
                   [&](const std::string& line) {
                     if (line.rfind("HINT ", 0) != 0) return;
                     std::printf("%s\n", format(line.substr(5)).c_str());
                     ++entries;
                   });
  if (entries == 0) std::printf("(empty)\n");
  client->quit();
  return exitcode::kOK;
}
