/*
 * Decides on Host and Origin texts by taking them apart with one parser and comparing the
 * resulting names. `split` lowers, checks and divides a text; `hostName`, `acceptedHost` and
 * `sameOrigin` all rely on it, so they agree on what a well-formed host is. Malformed text becomes
 * an empty name or false and is refused. The known names that `acceptedHost` compares with are
 * passed in; `machineNames` collects them from the hosts file and the system.
 */
#include "web/HostCheck.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

// Changes ASCII letters only, whatever the locale; other bytes pass unchanged and are refused
// later by nameCharacter.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// The limit of five digits keeps the std::stol calls in sameOrigin from overflowing. Empty text is
// refused, so "burner:" is no valid host.
bool allDigits(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Expects text already in lower case; a capital letter is refused.
bool nameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// The size is compared first because the subtraction would wrap around for a text shorter than
// `end`.
bool endsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Splits "host[:port]" / "[v6][:port]" into its name (hostName) and the
// port's digits ("" when none). False when it is no well-formed host.
bool split(std::string_view hostPort, std::string& name, std::string& port) {
  // On false the outputs may be partly filled: "burner:port" sets the name before the port fails.
  // Callers use them only after true.
  name.clear();
  port.clear();
  std::string_view rest;
  if (!hostPort.empty() && hostPort.front() == '[') {
    size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return false;
    std::string inside = lowered(hostPort.substr(1, close - 1));
    unsigned char address[16];
    // The parsed address is thrown away; the call only checks the form.
    if (inet_pton(AF_INET6, inside.c_str(), address) != 1) return false;
    // The brackets stay in the name, and acceptedHost recognizes an IPv6 literal by them.
    name = "[" + inside + "]";
    rest = hostPort.substr(close + 1);
  } else {
    size_t colon = hostPort.find(':');
    std::string candidate = lowered(hostPort.substr(0, colon));
    // Drops one dot only. A lone "." becomes empty here and is refused by the next line.
    if (!candidate.empty() && candidate.back() == '.') candidate.pop_back();
    if (candidate.empty()) return false;
    for (char c : candidate)
      if (!nameCharacter(c)) return false;
    name = candidate;
    rest = colon == std::string_view::npos ? std::string_view() : hostPort.substr(colon);
  }
  if (rest.empty()) return true;
  // For "burner:12411:1" the rest is ":12411:1", whose second colon is no digit, so it fails here.
  if (rest.front() != ':' || !allDigits(rest.substr(1))) return false;
  port = std::string(rest.substr(1));
  return true;
}

}  // namespace

std::string HostCheck::hostPort(std::string_view kept) {
  std::string out;
  out.reserve(kept.size());
  for (char c : kept)
    if (c != ' ') out += c;
  return out;
}

std::string HostCheck::hostName(std::string_view hostPort) {
  std::string name, port;
  return split(hostPort, name, port) ? name : std::string();
}

bool HostCheck::acceptedHost(std::string_view hostPort, const std::vector<std::string>& known) {
  // Must come before hostName, which gives "" for malformed text too; afterwards a missing header
  // could not be told from a bad one.
  if (hostPort.empty()) return true;
  std::string name = hostName(hostPort);
  if (name.empty()) return false;
  if (name.front() == '[') return true;  // an IPv6 literal, checked by split
  unsigned char address[4];
  if (inet_pton(AF_INET, name.c_str(), address) == 1) return true;
  if (name.find('.') == std::string::npos) return true;
  // The added dot makes the suffix match whole labels: "a.lan" is accepted, "a.evillan" is not.
  for (const char* suffix : kLocalSuffixes)
    if (name == suffix || endsWith(name, std::string(".") + suffix)) return true;
  for (const std::string& mine : known)
    if (name == hostName(mine)) return true;
  return false;
}

bool HostCheck::sameOrigin(std::string_view origin, std::string_view hostPort) {
  std::string text = lowered(origin);
  std::string defaultPort;
  if (text.rfind("http://", 0) == 0) {
    // Only the scheme is cut off. A path left behind makes split fail, as "/" is neither a name
    // character nor a digit.
    text.erase(0, 7);
    defaultPort = "80";
  } else if (text.rfind("https://", 0) == 0) {
    text.erase(0, 8);
    defaultPort = "443";
  } else {
    return false;  // "null", and every scheme this server does not speak
  }
  std::string originName, originPort, askedName, askedPort;
  if (!split(text, originName, originPort) || !split(hostPort, askedName, askedPort)) return false;
  if (originPort.empty()) originPort = defaultPort;
  if (askedPort.empty()) askedPort = defaultPort;
  // Ports of at most five digits: "080" is 80.
  return originName == askedName && std::stol(originPort) == std::stol(askedPort);
}

std::vector<std::string> HostCheck::namesInHostsFile(std::string_view text) {
  std::vector<std::string> names;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    // Without a "#" find gives npos, and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string word;
    if (!(words >> word)) continue;  // the address
    while (words >> word) {
      std::string name = lowered(word);
      if (!name.empty() && name.back() == '.') name.pop_back();
      if (!name.empty()) names.push_back(name);
    }
  }
  return names;
}

std::vector<std::string> HostCheck::machineNames(const std::string& hostsFile) {
  std::vector<std::string> names;
  std::ifstream file(hostsFile);
  if (file) {
    // A hosts file is a few lines; a huge one is read in part.
    std::string text(64 * 1024, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer sets the stream's fail state, but gcount still tells how many
    // bytes came.
    text.resize(static_cast<size_t>(file.gcount()));
    names = namesInHostsFile(text);
  }
  // One byte less than the size is offered, so the zeroed last byte ends the string even if the
  // name is cut.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') names.push_back(lowered(host));
  return names;
}
