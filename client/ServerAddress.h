// Where the server is: "HOST[:PORT]" as the user writes it (--server or the
// environment variable LUMBRIN_SERVER), default localhost:12411.
#pragma once

#include <string>

struct ServerAddress {
  static constexpr int kDefaultPort = 12411;
  std::string host = "localhost";
  int port = kDefaultPort;

  // Throws ClientFailure (usage) for an empty host or a port outside 1..65535.
  static ServerAddress parse(const std::string& text);
  std::string text() const { return host + ":" + std::to_string(port); }
};
