// `lumbrin info`: who the server is and what it offers.
#pragma once

#include "client/Subcommand.h"

// Supplies the texts and the entry point of the info subcommand; run() takes no arguments beyond
// options and returns an exit status, or throws ClientFailure when arguments are given.
class InfoCommand : public Subcommand {
 public:
  const char* name() const override { return "info"; }
  const char* summary() const override { return "show the server's greeting and features"; }
  const char* synopsis() const override { return "info [options]"; }
  const char* description() const override {
    return "Connects, shows the server's greeting and its feature summary, and\n"
           "whether it accepted the connection.\n";
  }
  int run(const Options& options) override;
};
