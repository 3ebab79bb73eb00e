/*
 * Gives the subcommands their common steps: find the server and user, open a client, and pass on
 * the writing options. Options win over environment variables, and those over defaults. connect()
 * builds on the two lookups and gathers the login data before it creates the client;
 * requireAccess() and applyWriteOptions() then work on a client and its features, and report
 * refusals by throwing.
 */
#include "client/Subcommand.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

#include "client/ArgumentEncoder.h"
#include "client/ClientFailure.h"
#include "client/Password.h"

std::string Subcommand::help() const {
  return std::string("Usage: lumbrin ") + synopsis() + "\n\n" + description() + "\nOptions:\n" +
         CommandLine::describe(groups());
}

ServerAddress Subcommand::serverAddress(const Options& options) {
  if (!options.server.empty()) return ServerAddress::parse(options.server);
  const char* env = std::getenv("LUMBRIN_SERVER");
  // A variable that is set but empty counts as unset, so the default address applies instead of a
  // parse failure.
  if (env != nullptr && *env != '\0') return ServerAddress::parse(env);
  return ServerAddress();
}

std::string Subcommand::userName(const Options& options) {
  if (!options.user.empty()) return options.user;
  const char* env = std::getenv("LUMBRIN_USER");
  return env != nullptr ? env : "";
}

std::unique_ptr<Client> Subcommand::connect(const Options& options, bool start) {
  ServerAddress address = serverAddress(options);
  LoginData login;
  login.user = userName(options);
  // Ask for the password before connecting, so the server does not wait
  // for a user who is typing.
  if (start && !login.user.empty()) {
    login.password = Password::forLogin(options.passwordFile, login.user);
    // A password typed at the prompt may be mistyped: ask again.
    const char* env = std::getenv("LUMBRIN_PASSWORD");
    // A password from a file or the environment would be the same on a second try, so askAgain is
    // set only without them. The test is for presence: an empty LUMBRIN_PASSWORD also rules the
    // new prompt out.
    if (options.passwordFile.empty() && env == nullptr) {
      // The lambda holds its own copy of the name, so it does not depend on `login` staying in
      // place.
      std::string user = login.user;
      login.askAgain = [user] {
        std::string answer;
        if (!Password::prompt("Wrong password. Password for " + user + ": ", answer))
          return std::string();
        return answer;
      };
    }
  }
  auto client = std::make_unique<Client>(address);
  if (start) client->start(login);
  return client;
}

void Subcommand::requireAccess(const Client& client) {
  if (!client.features().anonymousUse && !client.loggedIn())
    throw new ClientFailure(exitcode::kServer,
                            "this server does not allow anonymous use: log in with --user NAME");
}

std::unique_ptr<ProgressDisplay> Subcommand::display() {
  bool terminal = isatty(STDOUT_FILENO) == 1;
  // Kept when the output is no terminal, the size query fails or it reports 0 columns.
  int width = 80;
  winsize size = {};
  if (terminal && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
    width = size.ws_col;
  return std::make_unique<ProgressDisplay>(stdout, terminal, width);
}

void Subcommand::applyWriteOptions(Client& client, const Options& o) {
  // Checked before the first set command goes out, so too many copies leave the job settings
  // untouched.
  if (o.copies > client.features().maxCopies)
    throw new ClientFailure(exitcode::kServer, "--copies " + std::to_string(o.copies) +
                                                   ": this server writes at most " +
                                                   std::to_string(client.features().maxCopies) +
                                                   " per job");
  if (!o.medium.empty())
    client.expectOK("setMedium " + ArgumentEncoder::encode(o.medium), "--medium " + o.medium);
  // A speed of 0 is sent; only a negative one means not given. For copies, 0 already means that.
  if (o.speed >= 0) client.expectOK("setSpeed " + std::to_string(o.speed), "--speed");
  if (o.copies > 0) client.expectOK("setCopies " + std::to_string(o.copies), "--copies");
  if (o.verify) client.expectOK("setVerify", "--verify");
  if (o.blankToc) client.expectOK("setBlankTOC", "--blank-toc");
  if (o.laserOff) client.expectOK("setLaserOff", "--laser-off");
}

std::string Subcommand::testWriteDone(int copies, const std::string& replyText) {
  return "Done: test write with the laser off (" +
         (copies == 1 ? std::string("1 medium") : std::to_string(copies) + " media") +
         "): nothing was written, the " + (copies == 1 ? "disc stays" : "discs stay") + " as " +
         (copies == 1 ? "it was" : "they were") + " (" + replyText + ")";
}
