// cdrecord's output, line by line, through the parser the writing and
// inspection runs use, with a medium status record attached.
#include <cstdint>
#include <string>

#include "burn/CdrecordParser.h"
#include "burn/MediumStatus.h"
#include "fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MediumStatus status;
  CdrecordParser parser(&status);
  parser.setOverburn(size % 2 == 1);
  for (const std::string& line : fuzz::lines(data, size)) {
    CdrecordParser::Verdict verdict = parser.parse(line);
    fuzz::check(verdict.kind == CdrecordParser::Verdict::kContinue || verdict.message);
    (void)parser.writtenMB();
  }
  std::string message = parser.errorText();
  for (int opcode = 0; opcode < 256; ++opcode)
    fuzz::check(parser.command(opcode).text.size() <= CdrecordParser::kMaxSenseText);
  return 0;
}
