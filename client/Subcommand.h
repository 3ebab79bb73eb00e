// One subcommand of lumbrin (burn, blank, copy, list, sessions, info,
// account, passwd): its help and its run. The base holds what they share:
// finding the server, connecting and logging in, the display, and the
// options every writing job sends.
#pragma once

#include <memory>
#include <string>

#include "client/Client.h"
#include "client/Options.h"
#include "client/ProgressDisplay.h"

class Subcommand {
 public:
  virtual ~Subcommand() = default;
  virtual const char* name() const = 0;
  virtual const char* summary() const = 0;   // one line for `lumbrin --help`
  virtual const char* synopsis() const = 0;  // "burn [options] PATH..."
  virtual const char* description() const = 0;
  virtual unsigned groups() const { return kGlobal; }
  // Returns the exit status; failures are thrown as ClientFailure.
  virtual int run(const Options& options) = 0;

  std::string help() const;

 protected:
  // --server, else LUMBRIN_SERVER, else localhost:12411.
  static ServerAddress serverAddress(const Options& options);
  // --user, else LUMBRIN_USER, else "" (anonymous).
  static std::string userName(const Options& options);
  // Connects; with `start` also setProtocol, identity and login (when a
  // user is known; the password is asked for only then).
  static std::unique_ptr<Client> connect(const Options& options, bool start = true);
  // Refuses early, with a hint, when the server wants a login we lack.
  static void requireAccess(const Client& client);
  // The display on standard output: a terminal gets bars.
  static std::unique_ptr<ProgressDisplay> display();
  // --medium, --speed, --copies, --verify, --blank-toc, --laser-off as the
  // server's set commands; each refusal names its option.
  static void applyWriteOptions(Client& client, const Options& options);
  // The last line of a job run with --laser-off: the writer only simulated
  // the write, so nothing may read as if a disc had been written.
  // "Done: test write with the laser off (1 medium): nothing was written,
  // the disc stays as it was (cdrecord success)".
  static std::string testWriteDone(int copies, const std::string& replyText);
};
