#include "config/SystemAccounts.h"

#include <sstream>

#include "config/ConfigReader.h"
#include "core/Exception.h"
#include "core/Util.h"
#include "os/Io.h"

namespace {

// Fields 0 and 2 of a colon-separated line; false when it has fewer than three.
bool fields(const std::string& line, std::string& name, std::string& id) {
  size_t first = line.find(':');
  if (first == std::string::npos) return false;
  size_t second = line.find(':', first + 1);
  if (second == std::string::npos) return false;
  size_t third = line.find(':', second + 1);
  name = line.substr(0, first);
  id = line.substr(second + 1, third == std::string::npos ? std::string::npos : third - second - 1);
  return true;
}

// The whole file as text; empty when it cannot be read. (os::readFile opens
// with close-on-exec, which an ifstream would not.)
std::string contents(const std::string& file) {
  try {
    return std::string(os::readFile(file).view());
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    return std::string();
  }
}

}  // namespace

int SystemAccounts::idOf(const std::string& file, const std::string& name,
                         const char* unknownPrefix) {
  std::istringstream in(contents(file));
  std::string line, field0, field2;
  while (in && std::getline(in, line)) {
    if (fields(line, field0, field2) && field0 == name) return ConfigReader::parseInteger(field2);
  }
  throw new Exception(STR + unknownPrefix + name);
}

std::string SystemAccounts::nameOf(const std::string& file, int id) {
  std::string wanted = std::to_string(id);
  std::istringstream in(contents(file));
  std::string line, field0, field2;
  while (in && std::getline(in, line)) {
    if (fields(line, field0, field2) && field2 == wanted) return field0;
  }
  return wanted;
}
