/*
 * Checks the request, connects, sends the write options and lets JobMonitor follow burnCopy to its
 * final reply. No session is opened and nothing is uploaded here.
 */
#include "client/CopyCommand.h"

#include "client/ClientFailure.h"
#include "client/JobMonitor.h"

int CopyCommand::run(const Options& o) {
  if (!o.args.empty()) throw new ClientFailure(exitcode::kUsage, "copy takes no arguments");
  std::unique_ptr<Client> client = connect(o);
  requireAccess(*client);
  // Known from the greeting, so a server without this feature is turned down before any option is
  // sent.
  if (!client->features().copy)
    throw new ClientFailure(exitcode::kServer, "this server cannot copy CDs");
  auto shown = display();
  applyWriteOptions(*client, o);
  int copies = o.copies > 0 ? o.copies : 1;
  JobMonitor monitor(*client, *shown, JobMonitor::Job::kCopy, copies, o.verbose);
  Reply reply = monitor.run("burnCopy");
  if (!reply.ok) throw new ClientFailure(exitcode::kServer, reply.text);
  // Data copies are verified when asked; say so only for what the server did.
  bool verified = o.verify && monitor.verifications() >= copies;
  if (o.laserOff)
    shown->line(testWriteDone(copies, reply.text));
  else
    shown->line(std::string("Done: ") +
                (copies == 1 ? "1 copy" : std::to_string(copies) + " copies") +
                (verified ? " written and verified (" : " written (") + reply.text + ")");
  client->quit();
  return exitcode::kOK;
}
