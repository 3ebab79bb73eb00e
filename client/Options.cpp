/*
 * Turns argv into an Options record and produces the help text, both from one table that holds
 * each option's name, value placeholder, group, help and setter. Parsing takes two passes: the
 * first sorts the words into command, arguments and options, the second applies the options,
 * because the groups a command accepts are known only once the command has been found. The setters
 * write straight into the record, and some check their value first.
 */
#include "client/Options.h"

#include <cstdlib>
#include <functional>

#include "client/ClientFailure.h"

namespace {
// One row of the option table. A new option needs a row here and a field in Options for its setter
// to fill; parser and help pick it up from the table.
struct Spec {
  // Matched exactly, dashes included; abbreviated names are not recognised.
  const char* name;
  const char* value;  // nullptr: a flag
  // An OptionGroup bit, tested with & against the mask of groups a command accepts.
  unsigned group;
  // Text for the help column. Continuation lines carry their own 24 blanks, to match the column
  // width in describe.
  const char* help;
  // Runs in the second pass of parse. For a flag the string is empty and ignored.
  std::function<void(Options&, const std::string&)> set;
};

// Reads a whole number from lowest to 1000. Zero passes when lowest is 0, as for --speed, while
// --copies starts at 1.
int positive(const std::string& option, const std::string& text, int lowest) {
  char* end = nullptr;
  long n = std::strtol(text.c_str(), &end, 10);
  // The empty text needs its own test: strtol returns 0 for it and leaves end on the terminating
  // zero, so it would pass as a 0. The test of *end refuses trailing characters, as in "4x". A
  // number too big for long comes back as the largest or smallest long and fails the range test.
  if (text.empty() || *end != '\0' || n < lowest || n > 1000)
    throw new ClientFailure(exitcode::kUsage, option + " needs a number from " +
                                                  std::to_string(lowest) + " to 1000, not \"" +
                                                  text + "\"");
  // The range test above has bounded n, so the narrowing loses nothing.
  return static_cast<int>(n);
}

// The rows stand in the order in which the help prints them. The table is built at the first call
// and not changed afterwards, so the pointers that find returns into it stay valid.
const std::vector<Spec>& specs() {
  static const std::vector<Spec> table = {
      {"--server", "HOST[:PORT]", kGlobal, "server (default $LUMBRIN_SERVER or localhost:12411)",
       [](Options& o, const std::string& v) { o.server = v; }},
      {"--user", "NAME", kGlobal,
       "log in with this account (default $LUMBRIN_USER; else anonymous)",
       [](Options& o, const std::string& v) { o.user = v; }},
      {"--password-file", "FILE", kGlobal,
       "read the password from the first line of FILE\n"
       "                        (else $LUMBRIN_PASSWORD, else a prompt)",
       [](Options& o, const std::string& v) { o.passwordFile = v; }},
      {"--verbose", nullptr, kGlobal, "show the server's tool output (cdrecord, mkisofs, verify)",
       [](Options& o, const std::string&) { o.verbose = true; }},
      {"--help", nullptr, kGlobal, "show this help",
       [](Options& o, const std::string&) { o.help = true; }},
      {"--version", nullptr, kGlobal, "print lumbrin's version",
       [](Options&, const std::string&) {}},
      {"--delete", "NAME", kSessions, "delete your session NAME from the server",
       [](Options& o, const std::string& v) { o.deleteSession = v; }},
      {"--new-password-file", "FILE", kPassword,
       "read the new password from FILE instead of a prompt",
       [](Options& o, const std::string& v) { o.newPasswordFile = v; }},
      {"--medium", "TYPE", kMedium,
       "CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW, BD-R or BD-RE\n"
       "                        (burn and copy: CD-R; blank: CD-RW)",
       [](Options& o, const std::string& v) {
         // The same names are spelled out in the error message below and in the help text above; a
         // new type belongs in all three.
         static const char* const kTypes[] = {"CD-R",  "CD-RW",  "DVD-R", "DVD-RW",
                                              "DVD+R", "DVD+RW", "BD-R",  "BD-RE"};
         // The comparison is exact, so "cd-r" is refused.
         for (const char* type : kTypes)
           if (v == type) {
             o.medium = v;
             return;
           }
         throw new ClientFailure(exitcode::kUsage,
                                 "--medium " + v +
                                     ": not a medium type (CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, "
                                     "DVD+RW, BD-R or BD-RE)");
       }},
      {"--speed", "N", kMedium, "writing speed (default: the server's)",
       [](Options& o, const std::string& v) { o.speed = positive("--speed", v, 0); }},
      {"--copies", "N", kWrite, "number of media to write (one after the other)",
       [](Options& o, const std::string& v) { o.copies = positive("--copies", v, 1); }},
      {"--verify", nullptr, kWrite, "compare each written medium with its source",
       [](Options& o, const std::string&) { o.verify = true; }},
      {"--blank-toc", nullptr, kWrite, "fast-blank a rewritable medium before writing",
       [](Options& o, const std::string&) { o.blankToc = true; }},
      {"--laser-off", nullptr, kWrite, "simulate: run the writer with the laser off",
       [](Options& o, const std::string&) { o.laserOff = true; }},
      {"--audio", nullptr, kBurn, "the files are audio tracks (WAV, MP3, Ogg Vorbis), in order",
       [](Options& o, const std::string&) { o.audio = true; }},
      {"--skip-unreadable", nullptr, kBurn,
       "leave out unreadable files and dangling links (named)\n"
       "                        instead of refusing the project",
       [](Options& o, const std::string&) { o.skipUnreadable = true; }},
      {"--image", nullptr, kBurn, "the file is an ISO 9660 or UDF image, written as it is",
       [](Options& o, const std::string&) { o.image = true; }},
      {"--session", "NAME", kBurn,
       "keep the project on the server under NAME (without files:\n"
       "                        burn the stored project NAME)",
       [](Options& o, const std::string& v) { o.session = v; }},
      {"--joliet", nullptr, kBurn, "Joliet names for Windows (on by default)",
       [](Options& o, const std::string&) { o.joliet = true; }},
      {"--no-joliet", nullptr, kBurn, "no Joliet names",
       [](Options& o, const std::string&) { o.joliet = false; }},
      {"--rock-ridge", nullptr, kBurn, "Rock Ridge names and modes for Unix (on by default)",
       [](Options& o, const std::string&) { o.rockRidge = true; }},
      {"--no-rock-ridge", nullptr, kBurn, "no Rock Ridge",
       [](Options& o, const std::string&) { o.rockRidge = false; }},
      {"--hfs", nullptr, kBurn, "add an HFS file system for Macs",
       [](Options& o, const std::string&) { o.hfs = true; }},
      {"--volume-id", "ID", kBurn, "volume name of the disc (at most 32 bytes)",
       [](Options& o, const std::string& v) { o.volumeId = v; }},
      {"--boot", "FILE", kBurn, "make the disc bootable with FILE (a path inside the disc)",
       [](Options& o, const std::string& v) { o.boot = v; }},
      {"--multi", nullptr, kBurn, "leave the disc open for further sessions",
       [](Options& o, const std::string&) { o.multi = true; }},
      {"--close", nullptr, kBurn, "close the disc (the default unless --multi)",
       [](Options& o, const std::string&) { o.multi = false; }},
      {"--dao", nullptr, kBurn, "write audio disc-at-once (no gaps)",
       [](Options& o, const std::string&) { o.dao = true; }},
      {"--overburn", nullptr, kBurn, "write beyond the official capacity",
       [](Options& o, const std::string&) { o.overburn = true; }},
      {"--offline", nullptr, kBurn, "hand the job to the server and return at once",
       [](Options& o, const std::string&) { o.offline = true; }},
      {"--write-protection", "KEY", kBurn, "mark the written media with KEY",
       [](Options& o, const std::string& v) { o.writeProtection = v; }},
      {"--accept-key", "KEY", kBurn, "write only on media marked with KEY (or blank ones)",
       [](Options& o, const std::string& v) { o.acceptKey = v; }},
      {"--hide-contents", nullptr, kBurn, "a new session does not show the earlier ones",
       [](Options& o, const std::string&) { o.hideContents = true; }},
      {"--reject-empty", nullptr, kBurn, "refuse blank media",
       [](Options& o, const std::string&) { o.rejectEmpty = true; }},
      {"--reject-unprotected", nullptr, kBurn, "refuse written media without a key",
       [](Options& o, const std::string&) { o.rejectUnprotected = true; }},
      {"--dvd-video", nullptr, kBurn, "write a DVD-Video file system",
       [](Options& o, const std::string&) { o.dvdVideo = true; }},
      {"--format", nullptr, kBurn, "format a DVD+RW before writing",
       [](Options& o, const std::string&) { o.format = true; }},
  };
  return table;
}

// Returns the row for a long option name, or nullptr when there is none. Short forms must be
// rewritten to long ones before the call.
const Spec* find(const std::string& name) {
  for (const Spec& s : specs())
    if (name == s.name) return &s;
  return nullptr;
}
}  // namespace

// For "--copies 2 burn a.iso" the first pass stores the pair (--copies, 2), takes "burn" as the
// command and "a.iso" as its argument. Only then is groupsOf asked about "burn", and --copies is
// checked against its answer. The command itself is not checked here: whatever word comes first is
// handed to groupsOf.
Options CommandLine::parse(int argc, const char* const* argv, GroupsOf groupsOf) {
  Options options;
  std::vector<std::pair<std::string, std::string>> given;  // applied once the command is known
  bool onlyArguments = false;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    // A lone "-" is shorter than two characters and so counts as an ordinary word. After "--"
    // words that start with a dash land here too, and the first of them becomes the command if
    // none was given before.
    if (onlyArguments || word.size() < 2 || word[0] != '-') {
      if (options.command.empty())
        options.command = word;
      else
        options.args.push_back(word);
      continue;
    }
    // Only the first "--" gets here; a later one is taken as an argument by the branch above.
    if (word == "--") {
      onlyArguments = true;
      continue;
    }
    // Rewritten before the lookup, so the table, the stored pairs and the error messages deal with
    // long names only.
    if (word == "-h") word = "--help";
    if (word == "-v") word = "--verbose";
    std::string value;
    // Splits at the first equals sign, so "--volume-id=a=b" gives the value "a=b".
    size_t equals = word.find('=');
    // Kept apart from the value, because "--session=" gives an empty value that still counts as
    // given and must not swallow the next word.
    bool inlineValue = equals != std::string::npos;
    if (inlineValue) {
      value = word.substr(equals + 1);
      word = word.substr(0, equals);
    }
    const Spec* spec = find(word);
    if (spec == nullptr) throw new ClientFailure(exitcode::kUsage, "unknown option " + word);
    if (spec->value != nullptr && !inlineValue) {
      if (i + 1 >= argc)
        throw new ClientFailure(exitcode::kUsage, word + " needs a value (" + spec->value + ")");
      // Takes the next word whatever it looks like, even one that starts with a dash, and moves i
      // past it so that the loop does not read it again as an option or argument.
      value = argv[++i];
    } else if (spec->value == nullptr && inlineValue) {
      throw new ClientFailure(exitcode::kUsage, word + " takes no value");
    }
    // By now word is the bare long name, known to the table, which is why the second pass uses the
    // result of find without a null test.
    given.emplace_back(word, value);
  }
  // Without a command only the global options are accepted, as in "lumbrin --help".
  unsigned groups = options.command.empty() ? kGlobal : groupsOf(options.command);
  for (const auto& [name, value] : given) {
    const Spec* spec = find(name);
    // Once --help has been applied, options after it are no longer held to the command's groups.
    if ((spec->group & groups) == 0 && !options.help)
      throw new ClientFailure(exitcode::kUsage,
                              "lumbrin " + options.command + " has no option " + name);
    // Options take effect in the order given, so the last one wins: "--joliet --no-joliet" leaves
    // joliet false, and "--copies 2 --copies 3" leaves 3. Checks of the value itself happen here,
    // after the group test.
    spec->set(options, value);
  }
  return options;
}

// Prints the rows whose group is in the mask, in table order; a mask of several groups gives one
// mixed list.
std::string CommandLine::describe(unsigned groups) {
  std::string text;
  for (const Spec& s : specs()) {
    if ((s.group & groups) == 0) continue;
    std::string left = std::string("  ") + s.name + (s.value ? std::string(" ") + s.value : "");
    // The help text starts in column 24. "  --speed N" is 11 characters and is padded; "
    // --new-password-file FILE" is 26, so its help goes on the next line behind 24 blanks. A left
    // part of exactly 24 also wraps, since no blank would separate it from the help.
    if (left.size() < 24)
      left.resize(24, ' ');
    else
      left += "\n" + std::string(24, ' ');
    text += left + s.help + "\n";
  }
  return text;
}
