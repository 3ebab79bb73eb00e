// `lumbrin burn`: upload a project (files and directories, audio tracks or
// an ISO image) into a new session, set its options and burn it, following
// the job to its end, or handing it to the server with --offline.
#pragma once

#include "client/Subcommand.h"

class BurnCommand : public Subcommand {
 public:
  const char* name() const override { return "burn"; }
  const char* summary() const override {
    return "upload files, audio tracks or an image and burn them";
  }
  const char* synopsis() const override {
    return "burn [options] PATH...\n       lumbrin burn --audio [options] TRACK...\n       lumbrin "
           "burn --image [options] FILE.iso";
  }
  const char* description() const override;
  unsigned groups() const override { return kGlobal | kMedium | kWrite | kBurn; }
  int run(const Options& options) override;
};
