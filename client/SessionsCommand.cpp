#include "client/SessionsCommand.h"

#include <cstdio>
#include <vector>

#include "client/ArgumentEncoder.h"
#include "client/ClientFailure.h"

namespace {
// The server level that brought deleteSession.
constexpr int kDeleteSessionLevel = 5;
}  // namespace

int SessionsCommand::run(const Options& o) {
  if (!o.args.empty()) throw new ClientFailure(exitcode::kUsage, "sessions takes no arguments");
  if (userName(o).empty())
    throw new ClientFailure(exitcode::kUsage, "sessions belong to an account: give --user NAME");
  std::unique_ptr<Client> client = connect(o);
  if (!o.deleteSession.empty()) {
    client->expectOK("setProtocol " + std::to_string(kDeleteSessionLevel), "setProtocol");
    Reply reply = client->call("deleteSession " + ArgumentEncoder::encode(o.deleteSession));
    if (!reply.ok) {
      std::string why = reply.text == "unknown command"
                            ? "this server cannot delete sessions (it is older than lumbrin)"
                            : ArgumentEncoder::decode(reply.text);
      throw new ClientFailure(exitcode::kServer, "--delete " + o.deleteSession + ": " + why);
    }
    std::printf("Session %s deleted.\n", o.deleteSession.c_str());
    client->quit();
    return exitcode::kOK;
  }
  std::vector<std::string> names;
  client->expectOK("listSessions", "listSessions", [&](const std::string& line) {
    if (line.rfind("HINT ", 0) == 0) names.push_back(line.substr(5));
  });
  for (const std::string& name : names) {
    std::string files = "?", tracks = "?";
    client->call("getSessionInfo " + ArgumentEncoder::encode(name), [&](const std::string& line) {
      if (line.rfind("HINT files ", 0) == 0) files = line.substr(11);
      if (line.rfind("HINT tracks ", 0) == 0) tracks = line.substr(12);
    });
    std::printf("%-32s files: %-6s tracks: %s\n", name.c_str(), files.c_str(), tracks.c_str());
  }
  if (names.empty()) std::printf("(no sessions)\n");
  client->quit();
  return exitcode::kOK;
}
