// The emulated-drive mode: while `simulation` is on and the root
// configuration file names the preload library of the emulated drives
// ("emulatedDrives = /path/libmmcdrive.so"), every tool the server starts
// gets it in LD_PRELOAD, so the real wodim, growisofs, dvd+rw-format, cdrdao
// and the verify tool (named by the ...SimulationPath items) write to the
// drives of REDodorudSimulation. The loader ignores LD_PRELOAD for
// set-user-id programs, so the tools must be the Debian programs
// themselves, never the installation's set-user-id helpers: an emulated
// drive needs no root.
#pragma once

#include <string>

class EmulatedDrives {
 public:
  // Why `library` may not be preloaded, or "" when it may: an absolute path
  // that passes the rule of every program the server runs
  // (os/TrustedProgram.h: owned by a trusted owner, it and every directory
  // on its way writable by no one else).
  static std::string refusal(const std::string& library);

  // Sets the children's LD_PRELOAD for the configuration just loaded, or
  // gives them back the server's own when the mode is off. Logs a library
  // that is refused and leaves the mode off. Thread-safe.
  static void apply(bool simulation, const std::string& library);
  // True while the last load turned the mode on: the drives are then the
  // library's "/dev/srN", not the device files of the simulation directory.
  static bool inUse();
};
