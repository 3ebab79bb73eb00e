/*
 * Splits the address at its last colon and checks both halves; without a colon the default port
 * stays.
 */
#include "client/ServerAddress.h"

#include <cstdlib>

#include "client/ClientFailure.h"

ServerAddress ServerAddress::parse(const std::string& text) {
  ServerAddress address;
  std::string host = text;
  size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    std::string port = text.substr(colon + 1);
    char* end = nullptr;
    long value = std::strtol(port.c_str(), &end, 10);
    // strtol stops at the first character that is no digit, so "12411x" is refused because end
    // does not reach the terminator.
    if (port.empty() || *end != '\0' || value < 1 || value > 65535)
      throw new ClientFailure(exitcode::kUsage, "invalid server port in \"" + text + "\"");
    address.port = static_cast<int>(value);
  }
  if (host.empty())
    throw new ClientFailure(exitcode::kUsage, "invalid server address \"" + text + "\"");
  address.host = host;
  return address;
}
