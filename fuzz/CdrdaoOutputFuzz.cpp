// cdrdao's output during an on-the-fly copy, line by line, through the
// parser the copy run uses; and its scanner against the C library's sscanf,
// which it stands in for, on the lines where sscanf is well defined.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "burn/CdrdaoParser.h"
#include "burn/MediumStatus.h"
#include "fuzz/FuzzInput.h"

namespace {

// sscanf's "%d" is undefined for a value beyond an int: compare only lines
// whose digit runs are short, cut at the first NUL as sscanf sees them.
bool comparable(const std::string& line) {
  int run = 0;
  for (char c : line) {
    run = (c >= '0' && c <= '9') ? run + 1 : 0;
    if (run > 9) return false;
  }
  return true;
}

void compareWithSscanf(const std::string& whole) {
  std::string line = whole.substr(0, whole.find('\0'));
  if (!comparable(line)) return;
  static const char* const kFormats[] = {"%d DATA %d", "Wrote %d of %d MB (Buffer %d",
                                         "Wrote %d blocks."};
  for (const char* format : kFormats) {
    long mine[3] = {0, 0, 0};
    int theirs[3] = {0, 0, 0};
    int n = CdrdaoParser::scan(line, format, mine, 3);
    int m = sscanf(line.c_str(), format, &theirs[0], &theirs[1], &theirs[2]);
    if (m == EOF) m = 0;  // an input that ends before the first directive
    fuzz::check(n == m);
    for (int i = 0; i < n; ++i) fuzz::check(mine[i] == theirs[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MediumStatus status;
  CdrdaoParser parser(&status);
  for (const std::string& line : fuzz::lines(data, size)) {
    parser.parse(line);
    fuzz::check(parser.buffer() >= 0 && parser.buffer() <= 100);
    fuzz::check(parser.writtenMB() >= 0 && parser.totalMB() >= 0);
    fuzz::check(parser.blocksWritten() >= 0);
    fuzz::check(parser.errorText().size() <= 200);
    compareWithSscanf(line);
  }
  return 0;
}
