/*
 * Lists an account's stored projects, or deletes one when a session is named for it. Both paths
 * check the arguments and the user name before connecting, raise the protocol level, and then send
 * their command. Listing takes two passes: the first gathers names and removal notices from one
 * reply, the second asks for the counts of each name.
 */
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
      // The raw text is compared before decoding, so that a server lacking the command gets an
      // explanation of its own.
      std::string why = reply.text == "unknown command"
                            ? "this server cannot delete sessions (it is older than lumbrin)"
                            : ArgumentEncoder::decode(reply.text);
      throw new ClientFailure(exitcode::kServer, "--delete " + o.deleteSession + ": " + why);
    }
    std::printf("Session %s deleted.\n", o.deleteSession.c_str());
    client->quit();
    return exitcode::kOK;
  }
  // Level 5 adds the projects the server removed to make room; a server of
  // an older level answers as before.
  client->expectOK("setProtocol " + std::to_string(kDeleteSessionLevel), "setProtocol");
  std::vector<std::string> names, removed;
  client->expectOK("listSessions", "listSessions", [&](const std::string& line) {
    if (line.rfind("HINT ", 0) != 0) return;
    std::string text = line.substr(5);
    // "removed TIME NAME": a session name never holds a "-", the time does.
    size_t blank = text.find(' ', 8);
    // 8 is the length of "removed ", so the time runs from there to the next blank. The "-" has to
    // lie within it: a session called "removed a b" has none there and stays an ordinary name.
    if (text.rfind("removed ", 0) == 0 && blank != std::string::npos && text.find('-', 8) < blank) {
      std::string when = text.substr(8, blank - 8);
      for (char& c : when)
        if (c == 'T') c = ' ';
      if (!when.empty() && when.back() == 'Z') when.replace(when.size() - 1, 1, " UTC");
      removed.push_back(text.substr(blank + 1) + " (removed to make room on " + when + ")");
      return;
    }
    names.push_back(text);
  });
  for (const std::string& name : names) {
    // The "?" stays when the reply brings no such line; the result of call() is not looked at, so
    // a refusal for one session does not end the list.
    std::string files = "?", tracks = "?";
    client->call("getSessionInfo " + ArgumentEncoder::encode(name), [&](const std::string& line) {
      if (line.rfind("HINT files ", 0) == 0) files = line.substr(11);
      if (line.rfind("HINT tracks ", 0) == 0) tracks = line.substr(12);
    });
    std::printf("%-32s files: %-6s tracks: %s\n", name.c_str(), files.c_str(), tracks.c_str());
  }
  if (names.empty()) std::printf("(no sessions)\n");
  for (const std::string& line : removed) std::printf("%s\n", line.c_str());
  client->quit();
  return exitcode::kOK;
}
