// A line of the configuration files: the split into key and value and the
// conversion rules of the values (the seeds hold one line each).
#include <cstdint>
#include <memory>
#include <string>

#include "config/ConfigReader.h"
#include "core/Exception.h"
#include "fuzz/FuzzInput.h"

namespace {

template <typename Action>
void tolerate(Action action) {
  try {
    action();
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One line of a file: the reader takes it in pieces of at most kMaxLine
  // characters, each with its line feed when it has one.
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\n'));
  for (size_t at = 0; at == 0 || at < text.size(); at += ConfigReader::kMaxLine) {
    std::string line = text.substr(at, ConfigReader::kMaxLine) + "\n";
    std::string key, value;
    if (!ConfigReader::splitLine(line, key, value)) continue;
    fuzz::check(key.find_first_of(" \t=\n") == std::string::npos);
    fuzz::check(value.find('\n') == std::string::npos);
    fuzz::check(value.empty() || (value.back() != ' ' && value.back() != '\t'));
    tolerate([&] { ConfigReader::parseBoolean(value); });
    tolerate([&] { ConfigReader::parseInteger(value); });
    tolerate([&] { ConfigReader::parseDecimal(value); });
  }
  return 0;
}
