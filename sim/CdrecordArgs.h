// The command line of the simulated cdrecord, parsed the way the real tool
// reads it: options in any order, "name=value" settings, and every other
// word a track (a file, or "-" for standard input). Settings that belong to
// one track (tsize=, padsize=, -isosize) apply to the next track only; track
// types (-audio, -data, -xa) and -pad apply to all tracks that follow.
#pragma once

#include <string>
#include <vector>

namespace sim {

struct CdrecordTrack {
  std::string path;  // "-" for standard input
  bool audio = false;
  bool pad = false;        // -pad in effect
  long long tsize = -1;    // bytes, -1 when not given
  long long padBytes = 0;  // padsize=
  bool isoSize = false;    // -isosize
  int mode = 1;            // 1, or 2 for XA
};

struct CdrecordArgs {
  std::string dev;  // dev= (empty when not given)
  bool version = false, help = false, scanbus = false, inq = false, toc = false, atip = false;
  bool msinfo = false, eject = false, load = false, dummy = false, multi = false, waiti = false;
  bool overburn = false, dao = false, tao = false, raw = false, explicitData = false;
  bool blankHelp = false;
  int verbose = 0;      // -v
  int scsiVerbose = 0;  // -V
  int speed = -1;
  int gracetime = -1;
  std::string blank;  // blank= mode
  std::string driveropts;
  long long fifoBytes = -1;  // fs= (-1: cdrecord's default)
  std::vector<CdrecordTrack> tracks;
  std::string error;  // a word that could not be read: "Bad Option: ..."

  // Parses argv[1..argc-1].
  static CdrecordArgs parse(int argc, const char* const* argv);
  // driveropts= names burnfree (or its older name burnproof).
  bool burnFree() const;
};

// A size argument: a number with an optional unit, "s" sectors of 2048
// bytes, "b" 512, "k", "m", "g"; -1 when it is not such a text.
long long parseSize(const std::string& text);

}  // namespace sim
