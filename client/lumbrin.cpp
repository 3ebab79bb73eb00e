// lumbrin: the command-line client of the REDodorud CD and DVD writing
// server. `lumbrin --help` lists the subcommands.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "client/AccountCommand.h"
#include "client/BlankCommand.h"
#include "client/BurnCommand.h"
#include "client/ClientFailure.h"
#include "client/CopyCommand.h"
#include "client/InfoCommand.h"
#include "client/Interrupt.h"
#include "client/ListCommand.h"
#include "client/PasswdCommand.h"
#include "client/SessionsCommand.h"
#include "core/ProductInfo.h"

namespace {
// The list is built on the first call and lives until exit, so pointers handed out by find stay
// valid. Its order is the order in which usage prints the subcommands.
std::vector<std::unique_ptr<Subcommand>>& subcommands() {
  static std::vector<std::unique_ptr<Subcommand>> all = [] {
    std::vector<std::unique_ptr<Subcommand>> list;
    list.push_back(std::make_unique<BurnCommand>());
    list.push_back(std::make_unique<BlankCommand>());
    list.push_back(std::make_unique<CopyCommand>());
    list.push_back(std::make_unique<ListCommand>());
    list.push_back(std::make_unique<SessionsCommand>());
    list.push_back(std::make_unique<InfoCommand>());
    list.push_back(std::make_unique<AccountCommand>());
    list.push_back(std::make_unique<PasswdCommand>());
    return list;
  }();
  return all;
}

// Returns null for an unknown name; the list keeps ownership.
Subcommand* find(const std::string& name) {
  for (auto& s : subcommands())
    if (name == s->name()) return s.get();
  return nullptr;
}

// Tells the parser which option groups a subcommand takes. An unknown name gets the global group,
// which leaves the "unknown subcommand" message to main.
unsigned groupsOf(const std::string& name) {
  Subcommand* s = find(name);
  return s != nullptr ? s->groups() : kGlobal;
}

void usage(std::FILE* out) {
  std::fprintf(out, "%s %s: the command-line client of %s, the %s\n\n", product::kClientName,
               product::kVersion, product::kName, product::kDescription);
  std::fprintf(
      out,
      "Usage: lumbrin [--server HOST[:PORT]] [--user NAME] SUBCOMMAND [options] [arguments]\n\n");
  for (auto& s : subcommands()) std::fprintf(out, "  %-10s %s\n", s->name(), s->summary());
  std::fprintf(out, "\n%s", CommandLine::describe(kGlobal).c_str());
  std::fprintf(out,
               "\n'lumbrin SUBCOMMAND --help' shows the options of a subcommand.\n"
               "Exit status: 0 success, 1 the server refused or failed, 2 usage, 3 no\n"
               "connection, 4 a local file, 130 interrupted.\n");
}
}  // namespace

int main(int argc, char** argv) {
  Interrupt::install();
  try {
    // This scan comes before parsing, so --version works beside a subcommand or options the parser
    // would reject. Words after "--" are not looked at.
    for (int i = 1; i < argc; ++i) {
      std::string word = argv[i];
      if (word == "--") break;
      if (word == "--version") {
        std::printf("%s %s (%s %s)\n", product::kClientName, product::kVersion, product::kName,
                    product::kEdition);
        return exitcode::kOK;
      }
    }
    Options options = CommandLine::parse(argc, argv, groupsOf);
    if (options.command.empty() || options.command == "help") {
      // "lumbrin help burn" arrives with "help" as the command and "burn" as the first argument,
      // and prints the help of burn. An unknown name falls through to the general usage.
      Subcommand* about = options.args.empty() ? nullptr : find(options.args[0]);
      if (about != nullptr) {
        std::printf("%s", about->help().c_str());
        return exitcode::kOK;
      }
      // Help that was asked for goes to stdout with status 0; a missing subcommand gets the same
      // text on stderr with the usage status.
      usage(options.help || options.command == "help" ? stdout : stderr);
      return options.help || options.command == "help" ? exitcode::kOK : exitcode::kUsage;
    }
    Subcommand* command = find(options.command);
    if (command == nullptr) {
      std::fprintf(stderr, "lumbrin: unknown subcommand \"%s\" (see lumbrin --help)\n",
                   options.command.c_str());
      return exitcode::kUsage;
    }
    // Checked before run, so --help never starts the subcommand.
    if (options.help) {
      std::printf("%s", command->help().c_str());
      return exitcode::kOK;
    }
    return command->run(options);
  } catch (ClientFailure* e) {
    // Exceptions are thrown as heap pointers, so each handler takes ownership. A ClientFailure
    // brings its own exit status; another Exception ends with kServer.
    std::unique_ptr<ClientFailure> owned(e);
    // stdout may be buffered: flushing it keeps earlier output ahead of the message when both
    // streams go to one file.
    std::fflush(stdout);
    std::fprintf(stderr, "lumbrin: %s\n", e->what());
    return e->status();
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    std::fflush(stdout);
    std::fprintf(stderr, "lumbrin: %s\n", e->what());
    return exitcode::kServer;
  }
}
