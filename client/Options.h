// The command line of lumbrin: `lumbrin [global options] SUBCOMMAND
// [options] [arguments]`. Options may stand anywhere after the program name;
// each subcommand accepts the global options and those of its groups.
#pragma once

#include <string>
#include <vector>

// Groups of options; a subcommand names the groups it accepts.
enum OptionGroup : unsigned {
  kGlobal = 1,     // --server, --user, --password-file, --verbose, --help
  kMedium = 2,     // --medium, --speed
  kWrite = 4,      // --copies, --verify, --blank-toc, --laser-off
  kBurn = 8,       // every other burn option
  kPassword = 16,  // --new-password-file
  kSessions = 32,  // --delete
};

struct Options {
  std::string command;
  std::vector<std::string> args;
  bool help = false;

  // Server and login.
  std::string server;        // empty: LUMBRIN_SERVER or localhost:12411
  std::string user;          // empty: LUMBRIN_USER or anonymous
  std::string passwordFile;  // first line is the password
  std::string newPasswordFile;
  bool verbose = false;

  // What to burn.
  bool audio = false;
  bool image = false;
  std::string session;  // keep the project on the server under this name

  // Burn options; -1 / empty means "not given".
  int copies = -1;
  int speed = -1;
  std::string medium;
  bool verify = false, joliet = true, rockRidge = true, hfs = false;
  std::string volumeId, boot, writeProtection, acceptKey;
  bool multi = false, dao = false, overburn = false, laserOff = false, blankToc = false;
  bool offline = false, hideContents = false, rejectEmpty = false, rejectUnprotected = false;
  bool dvdVideo = false, format = false;
  bool skipUnreadable = false;  // burn without unreadable files and dangling links

  // sessions: the session to delete ("" lists them).
  std::string deleteSession;
};

class CommandLine {
 public:
  // Parses argv. The subcommand is the first word that is not an option;
  // `groupsOf` tells which option groups it accepts. Throws ClientFailure
  // (usage) for an unknown option, a missing or bad value.
  using GroupsOf = unsigned (*)(const std::string& command);
  static Options parse(int argc, const char* const* argv, GroupsOf groupsOf);
  // Help lines of the options of the given groups.
  static std::string describe(unsigned groups);
};
