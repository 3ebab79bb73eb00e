// growisofs's output (with the image tool's relayed lines) and dvd+rw-format's
// progress, line by line, through the parser the DVD writing run uses. The
// percent it hands out goes to the client and into the writer status table
// (as an int): it must stay within 0..100 and never fall.
#include <cmath>
#include <cstdint>
#include <string>

#include "burn/GrowisofsParser.h"
#include "fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  GrowisofsParser parser;
  double last = 0;
  for (const std::string& line : fuzz::lines(data, size)) {
    GrowisofsParser::Line out = parser.parse(line);
    switch (out.kind) {
      case GrowisofsParser::Line::kWriteProgress:
        fuzz::check(out.total > 0);
        [[fallthrough]];
      case GrowisofsParser::Line::kImagePercent:
      case GrowisofsParser::Line::kExtentsWritten:
        fuzz::check(out.percent >= 0 && out.percent <= 100);
        fuzz::check(out.percent >= last);
        last = out.percent;
        break;
      case GrowisofsParser::Line::kKByte:
        fuzz::check(out.number >= 0);
        break;
      default:
        break;
    }
    double percent = -1;
    if (GrowisofsParser::parseFormatLine(line, percent))
      fuzz::check(std::isfinite(percent) && percent >= 0 && percent <= 100);
  }
  return 0;
}
