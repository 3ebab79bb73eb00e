// A client-protocol command line as the connection reads it: the line
// reader, the cut at the line end, the split into words, and every argument
// decoded in both encodings (backslashes below protocol 4, percent escapes
// from 4 on, with and without UTF-8), then the name checks and the encoding
// of names sent back.
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "core/Exception.h"
#include "fuzz/FuzzInput.h"
#include "protocol/ArgumentCodec.h"
#include "protocol/CommandInput.h"

namespace {

void checkName(const std::string& name) {
  try {
    codec::checkFileName(name);
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A memory file: always readable, so no read ever waits for its deadline.
  static fuzz::MemoryFile file;
  CommandInput input(file.hold(data, size));
  const auto deadline = CommandInput::Clock::now() + std::chrono::hours(1);
  // A few lines are enough to reach the reader's limits (a line longer than
  // the 1023 bytes a command may have); each further line would only repeat
  // what the first ones exercise.
  char line[1024];
  for (int lines = 0; lines < 4; ++lines) {
    CommandInput::LineResult result = input.readLine(line, sizeof line, deadline);
    fuzz::check(result != CommandInput::LineResult::kTimeout);
    if (result == CommandInput::LineResult::kEnd) break;
    if (result == CommandInput::LineResult::kOverlong) continue;  // one ERR, never executed
    fuzz::check(std::strlen(line) < sizeof line);
    line[std::strcspn(line, "\r\n")] = '\0';
    bool control = false;
    for (const char* c = line; *c; ++c) control = control || (*c >= 1 && *c <= 31);
    if (control) break;  // refused, and the connection ends
    std::vector<std::string> words = codec::splitWords(line);
    fuzz::check(words.size() <= 5);
    for (size_t i = 1; i < words.size(); ++i) {
      const std::string& word = words[i];
      fuzz::check(!word.empty());
      for (char c : word) fuzz::check(!std::isspace(static_cast<unsigned char>(c)));
      // The backslash rule does not depend on UTF-8: three decodings in all.
      const std::pair<int, bool> encodings[] = {{1, false}, {4, false}, {4, true}};
      for (auto [protocol, utf8] : encodings) {
        std::string decoded = word;
        codec::decodeArgument(decoded, protocol, utf8);
        // What an escape stands for is never longer than the escape.
        fuzz::check(decoded.size() <= word.size());
        checkName(decoded);
        std::string encoded = codec::encodeName(decoded);
        // What the client is sent decodes to a name that encodes the same way.
        std::string again = encoded;
        codec::decodeArgument(again, 4, true);
        fuzz::check(codec::encodeName(again) == encoded);
      }
    }
  }
  return 0;
}
