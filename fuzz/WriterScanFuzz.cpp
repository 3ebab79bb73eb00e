// cdrecord's "-scanbus" and "-inq" lines through the drive detection's line
// readers. A drive's key becomes the name of configuration items that are
// written to the configuration file, so it must stay one word there: no
// blank, no control character, no "=".
#include <cstdint>
#include <string>

#include "config/WriterDetection.h"
#include "fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string inquiry;
  for (const std::string& line : fuzz::lines(data, size)) {
    for (const char* prefix : {"", "ATAPI"}) {
      WriterDetection::ScanEntry entry;
      if (!WriterDetection::parseScanLine(line, prefix, entry)) continue;
      fuzz::check(entry.key.rfind("device.", 0) == 0);
      for (char c : entry.key) fuzz::check(static_cast<unsigned char>(c) > ' ' && c != '=');
      fuzz::check(entry.model.find('\'') == std::string::npos);
      fuzz::check(!entry.id.empty());
      (void)WriterDetection::isCDWriter(entry.model);
    }
    size_t before = inquiry.size();
    WriterDetection::addInquiryLine(line, inquiry);
    fuzz::check(inquiry.size() <= before + line.size() + 1);
    fuzz::check(inquiry.empty() || inquiry.back() != ' ');
  }
  return 0;
}
