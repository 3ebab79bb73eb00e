/*
 * Checks the command line before it opens a connection, prints what the client holds about the
 * server, then ends the session with quit().
 */
#include "client/InfoCommand.h"

#include <cstdio>

#include "client/ClientFailure.h"

int InfoCommand::run(const Options& o) {
  if (!o.args.empty()) throw new ClientFailure(exitcode::kUsage, "info takes no arguments");
  std::unique_ptr<Client> client = connect(o, /*start=*/false);
  const ServerFeatures& f = client->features();
  std::printf("server:           %s at %s\n", f.product.c_str(),
              client->connection().address().text().c_str());
  for (const std::string& line : f.greeting) std::printf("greeting:         %s\n", line.c_str());
  for (const std::string& line : f.describe()) std::printf("%s\n", line.c_str());
  const Connection& connection = client->connection();
  // The stronger answer is tested first: linksLocalFiles() wins over isLocal(), so the middle text
  // appears just for a local server whose files are not linked.
  std::printf("same machine:     %s\n",
              connection.linksLocalFiles() ? "yes (local files are linked)"
              : connection.isLocal() ? "yes (files are sent; through localhost they are linked)"
                                     : "no");
  std::printf("admission:        connected\n");
  client->quit();
  return exitcode::kOK;
}
