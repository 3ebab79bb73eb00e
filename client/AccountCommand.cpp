/*
 * Checks the arguments, connects without a user and sends one newAccount request, then reports
 * where the password went.
 */
#include "client/AccountCommand.h"

#include <cstdio>

#include "client/ArgumentEncoder.h"
#include "client/ClientFailure.h"

int AccountCommand::run(const Options& given) {
  if (given.args.size() != 3 || given.args[0] != "new")
    throw new ClientFailure(exitcode::kUsage, "usage: lumbrin account new NAME EMAIL");
  Options o = given;
  // The name is cleared in the options and in the environment, so neither supplies a login.
  o.user.clear();  // creating an account needs no login
  unsetenv("LUMBRIN_USER");
  std::unique_ptr<Client> client = connect(o);
  const std::string& name = o.args[1];
  const std::string& mail = o.args[2];
  // Encoding keeps a name with blanks one argument: "A B" is sent as A%20B.
  client->expectOK(
      "newAccount " + ArgumentEncoder::encode(name) + " " + ArgumentEncoder::encode(mail),
      "account " + name);
  std::printf("Account %s created; its password was mailed to %s.\n", name.c_str(), mail.c_str());
  client->quit();
  return exitcode::kOK;
}
