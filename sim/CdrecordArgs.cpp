/*
 * Reads the argument vector in one left-to-right pass. Words with a leading dash set flags, words
 * holding an equals sign set values, and other words become tracks that copy the settings in force
 * at that moment, so an option placed after a track no longer affects it. An unreadable word does
 * not stop the pass: the first one is kept in error, and a caller has to look there before
 * trusting the other fields. Sizes go through parseSize, while driveropts is stored as plain text
 * and taken apart later by burnFree.
 */
#include "sim/CdrecordArgs.h"

#include <cctype>
#include <cstdlib>

namespace sim {

// The first character must be a digit because strtoll would skip blanks and accept a sign; "-5"
// and " 5" both give -1 here. Whatever strtoll leaves over is the unit: "300s" leaves "s" and
// gives 300 * 2048 = 614400, while "1ss" leaves two characters and gives -1.
long long parseSize(const std::string& text) {
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return -1;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  std::string unit(end);
  if (unit.empty()) return value;
  if (unit.size() != 1) return -1;
  switch (std::tolower(static_cast<unsigned char>(unit[0]))) {
    case 's':
      return value * 2048;
    case 'b':
      return value * 512;
    case 'k':
      return value * 1024;
    case 'm':
      return value * 1024 * 1024;
    case 'g':
      return value * 1024 * 1024 * 1024;
    default:
      return -1;
  }
}

namespace {

// Only text is folded to lower case, so suffix must be passed in lower case. The length check
// comes first because the subtraction below is unsigned and would wrap. "b/TRACK2.WAV" against
// ".wav" is compared from index 8.
bool endsWithNoCase(const std::string& text, const std::string& suffix) {
  if (text.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[text.size() - suffix.size() + i])) !=
        suffix[i])
      return false;
  return true;
}

// On failure value keeps what it had, so "speed=fast" leaves the default of -1 in place. Unlike
// parseSize this accepts a sign, which is why the callers test for negative numbers themselves.
bool parseInt(const std::string& text, int& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0') return false;
  value = static_cast<int>(v);
  return true;
}

}  // namespace

CdrecordArgs CdrecordArgs::parse(int argc, const char* const* argv) {
  CdrecordArgs args;
  // typeGiven records that a track type was named; until then the file extension decides between
  // audio and data.
  bool audio = false, pad = false, typeGiven = false;
  int mode = 1;
  long long nextTsize = -1, nextPad = 0;
  bool nextIso = false;
  // Keeps the first complaint, so a later bad word cannot hide the one that came before it.
  auto bad = [&](const std::string& word) {
    if (args.error.empty()) args.error = "Bad Option: " + word + ".";
  };
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    // A lone "-" has to fall through to the track code, since it stands for standard input. One or
    // two leading dashes are stripped, so "--toc" equals "-toc".
    if (word != "-" && word.size() > 1 && word[0] == '-') {
      std::string name = word.substr(word[1] == '-' ? 2 : 1);
      // A run of the same letter counts its length: "-vv" adds 2. Names such as "version" contain
      // other letters and go on to the comparisons below.
      if (name.find_first_not_of('v') == std::string::npos) {
        args.verbose += static_cast<int>(name.size());
      } else if (name.find_first_not_of('V') == std::string::npos) {
        args.scsiVerbose += static_cast<int>(name.size());
      } else if (name == "verbose") {
        args.verbose++;
      } else if (name == "Verbose") {
        args.scsiVerbose++;
      } else if (name == "version") {
        args.version = true;
      } else if (name == "help") {
        args.help = true;
      } else if (name == "scanbus") {
        args.scanbus = true;
      } else if (name == "inq") {
        args.inq = true;
      } else if (name == "toc") {
        args.toc = true;
      } else if (name == "atip") {
        args.atip = true;
      } else if (name == "msinfo") {
        args.msinfo = true;
      } else if (name == "eject") {
        args.eject = true;
      } else if (name == "load") {
        args.load = true;
      } else if (name == "dummy") {
        args.dummy = true;
      } else if (name == "multi") {
        args.multi = true;
        // An explicit type wins in either order: after "-data" this is skipped, and a later
        // "-data" sets the mode back to 1.
        if (!typeGiven) mode = 2;
      } else if (name == "waiti") {
        args.waiti = true;
      } else if (name == "overburn") {
        args.overburn = true;
      } else if (name == "dao" || name == "sao") {
        args.dao = true;
      } else if (name == "tao") {
        args.tao = true;
      } else if (name == "raw" || name == "raw96r" || name == "raw96p" || name == "raw16") {
        args.raw = true;
      } else if (name == "audio") {
        audio = true;
        typeGiven = true;
      } else if (name == "data" || name == "xa" || name == "xa1" || name == "mode2") {
        audio = false;
        typeGiven = true;
        args.explicitData = true;
        mode = name == "data" ? 1 : 2;
      } else if (name == "pad") {
        pad = true;
      } else if (name == "nopad") {
        pad = false;
      } else if (name == "isosize") {
        nextIso = true;
      } else if (name == "ignsize" || name == "immed" || name == "force" || name == "nofix" ||
                 name == "swab" || name == "preemp" || name == "nopreemp" || name == "copy" ||
                 name == "nocopy" || name == "text" || name == "shorttrack" ||
                 name == "noshorttrack" || name == "s" || name == "silent" ||
                 name == "checkdrive" || name == "prcap") {
        // Accepted, with no effect on the simulated drive.
      } else {
        bad(word);
      }
      continue;
    }
    // The split is at the first equals sign, so further ones stay in the value. A file name that
    // contains one is read as a setting, not as a track.
    size_t eq = word.find('=');
    if (eq != std::string::npos && word != "-") {
      std::string key = word.substr(0, eq), value = word.substr(eq + 1);
      if (key == "dev") {
        args.dev = value;
      } else if (key == "speed") {
        if (!parseInt(value, args.speed) || args.speed < 0) bad(word);
      } else if (key == "gracetime") {
        if (!parseInt(value, args.gracetime) || args.gracetime < 0) bad(word);
      } else if (key == "blank") {
        if (value == "help")
          args.blankHelp = true;
        else
          args.blank = value;
      } else if (key == "driveropts") {
        args.driveropts = value;
      } else if (key == "tsize") {
        nextTsize = parseSize(value);
        if (nextTsize < 0) bad(word);
      } else if (key == "padsize") {
        nextPad = parseSize(value);
        if (nextPad < 0) bad(word);
      } else if (key == "fs") {
        args.fifoBytes = parseSize(value);
        if (args.fifoBytes < 0) bad(word);
      } else if (key == "ts" || key == "timeout" || key == "driver" || key == "debug" ||
                 key == "minbuf" || key == "pregap" || key == "defpregap" || key == "mcn" ||
                 key == "isrc" || key == "index" || key == "textfile" || key == "cuefile") {
        // Accepted, with no effect on the simulated drive.
      } else {
        bad(word);
      }
      continue;
    }
    CdrecordTrack track;
    track.path = word;
    // With no type option "x.wav" becomes audio; after "-data" the same name is a data track.
    track.audio =
        audio || (!typeGiven && (endsWithNoCase(word, ".wav") || endsWithNoCase(word, ".au")));
    track.pad = pad;
    track.tsize = nextTsize;
    track.padBytes = nextPad;
    track.isoSize = nextIso;
    track.mode = track.audio ? 0 : mode;
    args.tracks.push_back(track);
    // The per-track settings are used up here, so with "tsize=1000 a.wav b.wav" the second track
    // has tsize -1 again.
    nextTsize = -1;
    nextPad = 0;
    nextIso = false;
  }
  return args;
}

// Compares whole comma-separated options, so a longer word that merely contains burnfree does not
// count. The last option has no comma and ends at the text's size; from then becomes size + 1,
// which ends the loop.
bool CdrecordArgs::burnFree() const {
  size_t from = 0;
  while (from <= driveropts.size()) {
    size_t comma = driveropts.find(',', from);
    if (comma == std::string::npos) comma = driveropts.size();
    std::string option = driveropts.substr(from, comma - from);
    if (option == "burnfree" || option == "burnproof") return true;
    from = comma + 1;
  }
  return false;
}

}  // namespace sim
