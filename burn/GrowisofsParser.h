// The parser of growisofs's output (dvd+rw-tools 7.1, which also relays its
// image tool's lines), and of dvd+rw-format's progress, fed one line at a
// time. It runs nothing and throws nothing: it classifies the line and
// keeps the progress state of one run, and the DVD writing run acts on the
// result.
//
// Progress comes from two sources that interleave: growisofs's own lines
// "   4538368/4704960 (96.5%) @3.2x, ..." (bytes on the disc, counted from
// its start) and the image tool's " 48.71% done, estimate finish ..." lines
// (also counted from the disc's start). When a further session is written,
// growisofs first announces the image tool with
// "Executing 'genisoimage -C first,next ..." ("mkisofs" on other systems);
// from then on both sources are rebased to the new session: the image
// tool's first value becomes 0 percent, and growisofs's bytes count from
// the session's first block. The image tool runs ahead of the writer, so
// the percent handed out never goes below one handed out before.
#pragma once

#include <string>

class GrowisofsParser {
 public:
  struct Line {
    enum Kind {
      kOther,
      kOpenFailed,      // ":-( unable to open64(": the device could not be opened
      kFatal,           // an error line that ends the run: its text is the message
      kReloadingTray,   // "...: reloading tray"
      kSessionOffsets,  // "Executing '<tool> -C first,next": a further session
      kWriteProgress,   // "written/total" bytes
      kExtentsWritten,  // "N extents written": the image is complete
      kKByte,           // a leading number and a blank: N
      kImagePercent,    // " 12.34% done": the image tool's progress
    };
    Kind kind = kOther;
    long long first = 0, next = 0;     // kSessionOffsets, in blocks
    long long written = 0, total = 0;  // kWriteProgress, in bytes
    long long number = 0;              // kExtentsWritten, kKByte
    double percent = 0;                // kWriteProgress, kImagePercent: to be sent
  };

  Line parse(const std::string& line);

  // dvd+rw-format's "* formatting 12.3%": true and the value; false for
  // other lines and for a value that is no percent (outside 0..100).
  static bool parseFormatLine(const std::string& line, double& percent);

 private:
  double keepRising(double percent);

  bool rebaseArmed_ = false;
  double base_ = 0;                  // the image tool's percent at the session's start
  long long sessionStartBytes_ = 0;  // where the session begins on the disc
  double highest_ = 0;
};
