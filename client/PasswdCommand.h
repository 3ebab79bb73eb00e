// `lumbrin passwd`: change the password of the account given with --user.
#pragma once

#include "client/Subcommand.h"

// Gives the command line what it needs to offer passwd: the name, the help texts and the accepted
// option groups, here the global options and --new-password-file. The work itself is in run().
class PasswdCommand : public Subcommand {
 public:
  const char* name() const override { return "passwd"; }
  const char* summary() const override { return "change your password"; }
  const char* synopsis() const override { return "passwd --user NAME [options]"; }
  const char* description() const override {
    return "Logs in and sets a new password, asked twice on the terminal. Only the\n"
           "first 8 characters of a password count on this server.\n";
  }
  unsigned groups() const override { return kGlobal | kPassword; }
  int run(const Options& options) override;
};
