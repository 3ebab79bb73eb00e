// `lumbrin sessions`: the projects the user keeps on the server.
#pragma once

#include "client/Subcommand.h"

// Supplies the texts and option groups that the base class turns into help, and a run() that
// either lists or deletes. The account comes from --user or LUMBRIN_USER, and the global options
// are accepted besides those for sessions.
class SessionsCommand : public Subcommand {
 public:
  const char* name() const override { return "sessions"; }
  const char* summary() const override {
    return "list your sessions (projects kept on the server)";
  }
  const char* synopsis() const override {
    return "sessions --user NAME [--delete SESSION] [options]";
  }
  const char* description() const override {
    return "Lists the sessions of your account with their file and track counts\n"
           "(a data session is one track, an audio session has one per title).\n"
           "Burn one again with: lumbrin burn --session NAME\n"
           "Delete one with: lumbrin sessions --delete NAME (not while it is burnt)\n";
  }
  unsigned groups() const override { return kGlobal | kSessions; }
  int run(const Options& options) override;
};
