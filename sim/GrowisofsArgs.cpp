/*
 * Turns the command words into one GrowisofsArgs record in a single left-to-right pass, then
 * checks the combination. A complaint ends up in the error field and nothing is printed here.
 * Errors in a single word stop the pass at once, while those about mode, source and image options
 * wait until every word is read, since the order is free.
 */
#include "sim/GrowisofsArgs.h"

#include <cstdlib>

namespace sim {

GrowisofsArgs GrowisofsArgs::parse(const std::vector<std::string>& argv) {
  GrowisofsArgs a;
  const std::string program = argv.empty() ? "growisofs" : argv[0];
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "-version" || arg == "--version") {
      a.version = true;
    } else if (arg == "-help" || arg == "--help" || arg == "-h" || arg == "-?") {
      a.help = true;
    } else if (arg == "-Z" || arg == "-M" || arg.rfind("-Z", 0) == 0 || arg.rfind("-M", 0) == 0) {
      // "-Z /dev/dvd" or "-Z/dev/dvd"; "-M" the same.
      std::string target = arg.size() > 2 ? arg.substr(2) : "";
      if (target.empty()) {
        if (i + 1 >= argv.size()) {
          a.error =
              program + ": previous \"session\" device is not specified, do use -M or -Z option";
          return a;
        }
        // Advancing i consumes the device word, so the next pass does not take it for an image
        // option.
        target = argv[++i];
      }
      a.mode = arg[1];
      // Only the first "=" splits: "/dev/sr0=/tmp/a=b.iso" gives device "/dev/sr0" and source
      // "/tmp/a=b.iso".
      size_t eq = target.find('=');
      if (eq != std::string::npos) {
        a.hasSource = true;
        a.source = target.substr(eq + 1);
        target = target.substr(0, eq);
      }
      a.device = target;
    } else if (arg.rfind("-use-the-force-luke", 0) == 0) {
      // "-use-the-force-luke=opt,opt": "spare:none" (or "spare=none")
      // alone only leaves the spare areas out.
      std::string opts = arg.size() > 19 && arg[19] == '=' ? arg.substr(20) : "";
      // The bare option has no list to scan, so it counts as force straight away.
      bool other = opts.empty();
      size_t at = 0;
      while (at <= opts.size() && !opts.empty()) {
        size_t end = opts.find(',', at);
        if (end == std::string::npos) end = opts.size();
        std::string opt = opts.substr(at, end - at);
        if (opt == "spare:none" || opt == "spare=none")
          a.spareNone = true;
        else if (opt.rfind("spare", 0) != 0)
          other = true;
        // Stepping past the comma also ends the loop: for "spare:none,tty" (14 characters) at goes
        // 0, 11, 15.
        at = end + 1;
      }
      if (other) a.force = true;
    } else if (arg == "-dry-run") {
      a.dryRun = true;
    } else if (arg == "-dvd-compat") {
      a.dvdCompat = true;
    } else if (arg == "-overburn") {
      a.overburn = true;
    } else if (arg.rfind("-speed=", 0) == 0) {
      a.speed = std::atof(arg.c_str() + 7);
      // atof yields 0 for text without a number, so "-speed=fast" is refused too and 0 keeps
      // meaning "not given".
      if (a.speed <= 0) {
        a.error = arg + ": insane speed factor.";
        return a;
      }
    } else if (arg == "-dvd-video") {
      a.dvdCompat = true;
      // Being in imageArgs, it satisfies the check for image options below, but is refused
      // together with "=image".
      a.imageArgs.push_back(arg);
    } else if (arg == "-o" || arg == "-output") {
      a.error = program + ": -o[utput] option is not permitted.";
      return a;
    } else {
      a.imageArgs.push_back(arg);
    }
  }
  // These two need no device, so they skip the checks below.
  if (a.version || a.help) return a;
  if (a.mode == 0) {
    a.error = program + ": previous \"session\" device is not specified, do use -M or -Z option";
  } else if (a.hasSource && !a.imageArgs.empty()) {
    a.error = program + ": no genisoimage options are permitted with =, aborting...";
  } else if (!a.hasSource && a.imageArgs.empty()) {
    a.error = program + ": no genisoimage options specified, aborting...";
  } else if (a.hasSource && a.mode == 'M') {
    // growisofs appends only what it builds itself.
    a.error = program + ": no genisoimage options are permitted with =, aborting...";
  }
  return a;
}

}  // namespace sim
