// `lumbrin blank [fast|all|session]`: blank a rewritable medium.
#pragma once

#include "client/Subcommand.h"

// Supplies the help texts and option groups for blanking; the work is in run, which checks the
// mode argument itself.
class BlankCommand : public Subcommand {
 public:
  const char* name() const override { return "blank"; }
  const char* summary() const override {
    return "blank a rewritable medium (fast, all or session)";
  }
  const char* synopsis() const override { return "blank [options] [fast|all|session]"; }
  const char* description() const override {
    return "Blanks the medium in a writer: \"fast\" (the default) erases the table of\n"
           "contents, \"all\" the whole medium, \"session\" the last session.\n"
           "The medium type defaults to CD-RW.\n";
  }
  // No kWrite here, unlike burn and copy, although run also calls applyWriteOptions.
  unsigned groups() const override { return kGlobal | kMedium; }
  int run(const Options& options) override;
};
