/*
 * Fetches one directory listing from the server, sorts it by name and prints a formatted line per
 * entry. The run method gathers the lines through listing, which strips their "HINT " prefix;
 * sortByName and format then work on that bare text and need no connection. When the server
 * refuses the directory, a second listing, that of its parent, can make the error message more
 * exact.
 */
#include "client/ListCommand.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <vector>

#include "client/ArgumentEncoder.h"
#include "client/ClientFailure.h"

namespace {

// The decoded name of a listing line ("f 1234 My%20Song.mp3 MP3 215").
std::string nameOf(const std::string& hintText) {
  // Splitting at blanks works because the name travels encoded: a space in it arrives as %20.
  std::istringstream words(hintText);
  std::string kind, size, name;
  words >> kind >> size >> name;
  return ArgumentEncoder::decode(name);
}

// The listing lines of `dir` ("HINT " taken off), and the server's reply.
Reply listing(Client& client, const std::string& dir, std::vector<std::string>& lines) {
  return client.call("list " + ArgumentEncoder::encode(dir), [&](const std::string& line) {
    if (line.rfind("HINT ", 0) == 0) lines.push_back(line.substr(5));
  });
}

}  // namespace

std::string ListCommand::format(const std::string& text) {
  std::istringstream words(text);
  std::string kind, size, name, audio;
  // Stays -1 when the line ends before a playing time, and then no time is shown.
  long long seconds = -1;
  // "f 1234 My%20Song.mp3 MP3 215" becomes "-    1.2 KiB  My Song.mp3  (MP3, 3:35)".
  words >> kind >> size >> name >> audio >> seconds;
  std::string shown = ArgumentEncoder::decode(name) + (kind == "d" ? "/" : "");
  std::string sizeText = kind == "d" ? "-" : ProgressDisplay::bytes(std::atof(size.c_str()));
  char line[64];
  std::snprintf(line, sizeof line, "%s %10s  ", kind == "d" ? "d" : "-", sizeText.c_str());
  std::string result = line + shown;
  if (!audio.empty() && seconds >= 0)
    result += "  (" + audio + ", " + ProgressDisplay::duration(seconds) + ")";
  return result;
}

// Compares decoded names byte by byte, so capitals come before small letters; entries with equal
// names keep the server's order.
void ListCommand::sortByName(std::vector<std::string>& hintTexts) {
  std::stable_sort(
      hintTexts.begin(), hintTexts.end(),
      [](const std::string& a, const std::string& b) { return nameOf(a) < nameOf(b); });
}

int ListCommand::run(const Options& o) {
  if (o.args.size() > 1) throw new ClientFailure(exitcode::kUsage, "list takes one directory");
  std::string dir = o.args.empty() ? "." : o.args[0];
  std::unique_ptr<Client> client = connect(o);
  std::vector<std::string> lines;
  Reply reply = listing(*client, dir, lines);
  if (!reply.ok) {
    // The server says "not a directory" also for a name that does not
    // exist: its parent's listing tells which it is.
    std::string message = reply.text;
    if (reply.text == "not a directory") {
      std::string trimmed = dir;
      while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
      // "music/old" gives parent "music" and leaf "old"; "old" alone is looked up in "."; "/old"
      // leaves an empty parent, which is listed as "/".
      size_t slash = trimmed.rfind('/');
      std::string parent = slash == std::string::npos ? "." : trimmed.substr(0, slash);
      std::string leaf = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
      std::vector<std::string> siblings;
      bool found = false;
      if (listing(*client, parent.empty() ? "/" : parent, siblings).ok)
        for (const std::string& sibling : siblings) found = found || nameOf(sibling) == leaf;
      // A parent that cannot be listed either leaves found false, so the name is reported as
      // missing.
      message = found ? "not a directory" : "no such file or directory";
    }
    throw new ClientFailure(exitcode::kServer, "list " + dir + ": " + message);
  }
  sortByName(lines);
  for (const std::string& line : lines) std::printf("%s\n", format(line).c_str());
  if (lines.empty()) std::printf("(empty)\n");
  client->quit();
  return exitcode::kOK;
}
