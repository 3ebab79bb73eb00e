/*
 * Turns cdrdao's output, one line at a time, into the state of a copy. A call of parse first
 * resets the line kind and the fill, then tries its patterns in turn through scan; the megabyte
 * figures, the block count and the first error text carry over from line to line. A data first
 * track is noted in the attached status record instead.
 */
#include "burn/CdrdaoParser.h"

#include <cctype>
#include <climits>

int CdrdaoParser::scan(const std::string& line, const char* format, long values[], int max) {
  size_t at = 0;
  int stored = 0;
  auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  for (const char* f = format; *f; ++f) {
    if (isSpace(*f)) {
      while (at < line.size() && isSpace(line[at])) ++at;
      continue;
    }
    if (f[0] == '%' && f[1] == 'd') {
      ++f;
      while (at < line.size() && isSpace(line[at])) ++at;
      bool negative = false;
      if (at < line.size() && (line[at] == '-' || line[at] == '+')) negative = line[at++] == '-';
      if (at >= line.size() || !std::isdigit(static_cast<unsigned char>(line[at]))) return stored;
      long value = 0;
      for (; at < line.size() && std::isdigit(static_cast<unsigned char>(line[at])); ++at) {
        int digit = line[at] - '0';
        // The test comes before the multiplication, so the signed value cannot overflow. Once it
        // is LONG_MAX, further digits leave it there.
        value = value > (LONG_MAX - digit) / 10 ? LONG_MAX : value * 10 + digit;
      }
      if (stored < max) values[stored] = negative ? -value : value;
      ++stored;
      continue;
    }
    if (at >= line.size() || line[at] != *f) return stored;
    ++at;
  }
  return stored;
}

void CdrdaoParser::parse(const std::string& line) {
  lineKind_ = kOther;
  buffer_ = 100;
  long v[3] = {0, 0, 0};
  if (scan(line, "%d DATA %d", v, 3) == 2) {
    if (v[0] == 1 && status_) status_->sourceIsData = true;
  } else if (int n = scan(line, "Wrote %d of %d MB (Buffer %d", v, 3); n >= 2) {
    // Figures beyond any medium are cut, so the percent stays computable.
    auto megabytes = [](long value) { return value < 0 ? 0 : value > INT_MAX ? INT_MAX : value; };
    writtenMB_ = megabytes(v[0]);
    totalMB_ = megabytes(v[1]);
    // For "(Buffers 100%" the pattern's blank matches nothing and %d then meets the "s", so n is 2
    // and the fill stays at 100.
    if (n >= 3) buffer_ = static_cast<int>(v[2] < 0 ? 0 : v[2] > 100 ? 100 : v[2]);
    lineKind_ = kProgress;
  } else if (scan(line, "Wrote %d blocks.", v, 1) == 1 &&
             line.find(" blocks.") != std::string::npos) {
    // scan returns 1 as soon as the number is read, whatever follows it, which is why " blocks."
    // is searched for separately.
    blocksWritten_ = v[0] < 0 ? 0 : v[0] > INT_MAX ? INT_MAX : v[0];
  } else if (errorText_.empty() && line.rfind("ERROR: ", 0) == 0 && line.size() > 7) {
    errorText_ = line.substr(7, 200);
  }
}
