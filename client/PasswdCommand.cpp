/*
 * Refuses wrong usage before any connection is made, then logs in, obtains the new password and
 * sends it in a single changePassword command.
 */
#include "client/PasswdCommand.h"

#include <cstdio>

#include "client/ArgumentEncoder.h"
#include "client/ClientFailure.h"
#include "client/Password.h"

int PasswdCommand::run(const Options& o) {
  if (!o.args.empty()) throw new ClientFailure(exitcode::kUsage, "passwd takes no arguments");
  if (userName(o).empty()) throw new ClientFailure(exitcode::kUsage, "passwd needs --user NAME");
  std::unique_ptr<Client> client = connect(o);
  // Comes after connect(), so a connection that fails with an exception asks for no new password.
  std::string password = Password::newPassword(o.newPasswordFile);
  if (password.empty())
    throw new ClientFailure(exitcode::kUsage, "the new password is empty; nothing was changed");
  // Only a note: the password is still sent whole, not cut to 8.
  if (password.size() > 8)
    std::fprintf(stderr, "lumbrin: note: only the first 8 characters of a password count\n");
  client->expectOK("changePassword " + ArgumentEncoder::encode(password), "passwd");
  std::printf("The password of %s was changed.\n", userName(o).c_str());
  client->quit();
  return exitcode::kOK;
}
