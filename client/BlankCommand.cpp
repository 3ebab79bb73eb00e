/*
 * Checks the blanking mode, connects, sends the write options, then lets the monitor follow the
 * job to its final reply.
 */
#include "client/BlankCommand.h"

#include "client/ClientFailure.h"
#include "client/JobMonitor.h"

int BlankCommand::run(const Options& given) {
  if (given.args.size() > 1)
    throw new ClientFailure(exitcode::kUsage, "blank takes one mode: fast, all or session");
  std::string mode = given.args.empty() ? "fast" : given.args[0];
  // Only these three words pass, so the mode needs no encoding when it is put into the command
  // below.
  if (mode != "fast" && mode != "all" && mode != "session")
    throw new ClientFailure(exitcode::kUsage,
                            "unknown blank mode \"" + mode + "\" (fast, all or session)");
  Options o = given;
  // The given options are const, so the default goes into a copy; a type the user named is kept.
  if (o.medium.empty()) o.medium = "CD-RW";

  std::unique_ptr<Client> client = connect(o);
  requireAccess(*client);
  auto shown = display();
  applyWriteOptions(*client, o);
  JobMonitor monitor(*client, *shown, JobMonitor::Job::kBlank, 1, o.verbose);
  Reply reply = monitor.run("blank " + mode);
  if (!reply.ok) throw new ClientFailure(exitcode::kServer, reply.text);
  shown->line("Done: the medium is blank (" + reply.text + ")");
  client->quit();
  return exitcode::kOK;
}
