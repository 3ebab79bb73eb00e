// `lumbrin account new NAME EMAIL`: create an account; the server mails
// its password to the address.
#pragma once

#include "client/Subcommand.h"

class AccountCommand : public Subcommand {
 public:
  const char* name() const override { return "account"; }
  const char* summary() const override { return "create an account: account new NAME EMAIL"; }
  const char* synopsis() const override { return "account new NAME EMAIL [options]"; }
  const char* description() const override {
    return "Creates an account on the server. The server mails the password to\n"
           "EMAIL; change it afterwards with lumbrin passwd.\n";
  }
  int run(const Options& options) override;
};
