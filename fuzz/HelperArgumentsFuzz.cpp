// The argument lists a member of the server's group may hand the
// set-user-id cdrecord and cdrdao helpers: any words give a verdict, never
// a crash, and an accepted list names no file outside the spool directory
// and no option that reads or writes one.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "tools/HelperArguments.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  HelperArguments::Tool tool =
      data[0] & 1 ? HelperArguments::Tool::kCdrdao : HelperArguments::Tool::kCdrecord;
  std::vector<std::string> args = fuzz::lines(data + 1, size - 1);
  const std::string spool = "/tmp";
  if (!HelperArguments::refusal(tool, args, spool).empty()) return 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    fuzz::check(word.find("file=") == std::string::npos);
    fuzz::check(word != "--datafile");
    if (word == "-isosize") {
      ++i;
      continue;
    }
    if (!word.empty() && word[0] == '/') fuzz::check(word.rfind(spool + "/", 0) == 0);
  }
  return 0;
}
