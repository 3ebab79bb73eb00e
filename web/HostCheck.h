// Which names a browser may use for this server when it talks to the
// browser API, and which pages may change anything through it.
//
// The API's header rule (ApiServer) keeps pages of other sites from sending
// it requests, but not a page that a browser believes to be of this server:
// a site whose name an attacker first points at his own server, to deliver
// the page, and then at this server's address ("DNS rebinding"). For the
// browser that page and the API are then one origin, so the page may send
// any header and read every answer. Such a request still names the
// attacker's site in its Host header, and that name is nothing this
// machine knows. So the API answers only requests whose Host is
//  - missing (no browser sends a request without one),
//  - an IP literal (an address names no site that could be re-pointed),
//  - a single label ("burner", "localhost": found through this network's
//    own resolver and search domains, never through a name the attacker
//    registered),
//  - a name under a suffix that is never delegated publicly (kLocalSuffixes:
//    "localhost", mDNS's "local", "home.arpa", "internal", and the home
//    routers' "lan" and "home"),
//  - this machine's host name, or a name in its hosts file (/etc/hosts):
//    the administrator's way of adding a public name the server is reached
//    by.
// and a request that changes something must, when it names its page's
// origin (Origin), come from a page of this same Host.
//
// The rules are pure functions of their texts, so tests give the names;
// `machineNames` reads the machine's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class HostCheck {
 public:
  static constexpr const char* kHostsFile = "/etc/hosts";
  static constexpr const char* kLocalSuffixes[] = {"localhost", "local", "home.arpa",
                                                   "internal",  "lan",   "home"};

  // The Host header's text as HTTPRequest keeps it (its words joined by
  // blanks, "name : port") made whole again: "name:port".
  static std::string hostPort(std::string_view kept);
  // The name of a "name[:port]" or "[v6]:port" text, in lower case and
  // without one trailing dot; "" when it is no well-formed host.
  static std::string hostName(std::string_view hostPort);

  // True when a request naming `hostPort` (hostPort(), "" when the header
  // was missing) may use the API; `known` are this machine's names
  // (machineNames).
  static bool acceptedHost(std::string_view hostPort, const std::vector<std::string>& known);
  // True when a page of `origin` (the Origin header made whole, hostPort())
  // belongs to the server that was asked as `hostPort`: the same host and
  // port, over http or https. "null" (an origin the browser keeps secret)
  // belongs to nobody.
  static bool sameOrigin(std::string_view origin, std::string_view hostPort);

  // The names of the lines of a hosts file's text (every word after the
  // address, up to a "#"), in lower case.
  static std::vector<std::string> namesInHostsFile(std::string_view text);
  // This machine's host name and the names of `hostsFile`; read at each
  // call, so a name added to the file counts at once.
  static std::vector<std::string> machineNames(const std::string& hostsFile = kHostsFile);
};
