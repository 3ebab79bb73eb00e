/*
 * Prints one line per session of a named account. The session names are gathered first, and each
 * is then queried over the same connection for its file and track counts.
 */
#include "client/SessionsCommand.h"

#include <cstdio>
#include <vector>

#include "client/ArgumentEncoder.h"
#include "client/ClientFailure.h"

int SessionsCommand::run(const Options& o) {
  if (!o.args.empty()) throw new ClientFailure(exitcode::kUsage, "sessions takes no arguments");
  if (userName(o).empty())
    throw new ClientFailure(exitcode::kUsage, "sessions belong to an account: give --user NAME");
  std::unique_ptr<Client> client = connect(o);
  std::vector<std::string> names;
  client->expectOK("listSessions", "listSessions", [&](const std::string& line) {
    if (line.rfind("HINT ", 0) == 0) names.push_back(line.substr(5));
  });
  // The queries wait until the listing is complete, so no new command goes out while its reply is
  // still being read. A count stays "?" when the server sends no line for it.
  for (const std::string& name : names) {
    std::string files = "?", tracks = "?";
    Reply reply = client->call("getSessionInfo " + ArgumentEncoder::encode(name),
                               [&](const std::string& line) {
                                 if (line.rfind("HINT files ", 0) == 0) files = line.substr(11);
                                 if (line.rfind("HINT tracks ", 0) == 0) tracks = line.substr(12);
                               });
    std::printf("%-32s files: %-6s tracks: %s\n", name.c_str(), files.c_str(), tracks.c_str());
  }
  if (names.empty()) std::printf("(no sessions)\n");
  client->quit();
  return exitcode::kOK;
}
