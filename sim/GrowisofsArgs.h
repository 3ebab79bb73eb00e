// The command line of the simulated growisofs, as growisofs 7.1 takes it:
//   growisofs [-dvd-compat] [-overburn] [-speed=N] -Z|-M /dev/dvd[=image]
//             [-use-the-force-luke[=...]] [-dry-run] [genisoimage options]
// Options of growisofs may stand anywhere; everything else goes to the image
// tool ("-dvd-video" to both, as growisofs passes it on).
#pragma once

#include <string>
#include <vector>

namespace sim {

struct GrowisofsArgs {
  bool version = false;
  bool help = false;
  char mode = 0;           // 'Z' (a new disc) or 'M' (a further session); 0 if none
  std::string device;      // the device file
  bool hasSource = false;  // "-Z /dev/dvd=image"
  std::string source;      // the image (or /dev/zero) after "="
  bool force = false;      // -use-the-force-luke (with no option, or others than spare)
  bool spareNone = false;  // -use-the-force-luke=spare:none: no spare areas on a blank BD
  bool dryRun = false;
  bool dvdCompat = false;  // close the disc
  bool overburn = false;
  double speed = 0;  // -speed=N, 0 when not given
  std::vector<std::string> imageArgs;
  std::string error;  // the complaint growisofs prints, "" when fine

  static GrowisofsArgs parse(const std::vector<std::string>& argv);
};

}  // namespace sim
