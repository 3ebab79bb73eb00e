// `lumbrin copy`: copy a CD that the user puts into the server's source
// drive onto blank media in a writer.
#pragma once

#include "client/Subcommand.h"

class CopyCommand : public Subcommand {
 public:
  const char* name() const override { return "copy"; }
  const char* summary() const override {
    return "copy a CD in the server's reader onto blank media";
  }
  const char* synopsis() const override { return "copy [options]"; }
  const char* description() const override {
    return "Copies a master CD: the server asks for the master in one drive and for\n"
           "blank media in a writer, one per copy.\n";
  }
  unsigned groups() const override { return kGlobal | kMedium | kWrite; }
  int run(const Options& options) override;
};
