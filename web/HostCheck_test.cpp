/*
 * Checks the host rules with tables of texts and expected verdicts, then the reading of machine
 * names with a temporary hosts file. The first tests pass their names in and do not depend on the
 * machine; the last one also asks the system for its host name and feeds the collected names back
 * into `acceptedHost`, the way the two functions are meant to be chained.
 */
#include "web/HostCheck.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/TempDir.h"

namespace {

TEST(HostCheck, HostsTheApiAnswers) {
  // "burner.example.org" is the entry that lets a public name through; without it, that name would
  // be refused like the other public names below.
  const std::vector<std::string> known = {"burner.example.org", "vm"};
  const std::pair<const char*, bool> table[] = {
      // reached by address or a name of this network
      {"", true},
      {"127.0.0.1:12411", true},
      {"192.168.1.20", true},
      {"[::1]:12411", true},
      {"[FE80::1]", true},
      {"localhost:12411", true},
      {"LocalHost.:12411", true},
      {"burner:12411", true},
      {"burner.local:12411", true},
      {"printer.home.arpa", true},
      {"a.b.internal", true},
      {"burner.lan:12411", true},
      {"Burner.Example.ORG:12411", true},
      {"burner.example.org.", true},
      // a public name this machine does not know: the rebinding attack
      {"evil.example:12411", false},
      {"burner.example.org.evil.example", false},
      {"localhost.evil.example", false},
      {"evillan", true},  // one label: still a local name
      {"evil.lan.example", false},
      {"evil.local.", true},
      // no well-formed host at all
      {"burner:", false},
      {"burner:12411:1", false},
      {"burner:port", false},
      {"[::1", false},
      {"[not:v6]", false},
      {"a/b", false},
      {"user@burner", false},
      {":12411", false},
  };
  // The host is printed on a failure because the table rows share this one check.
  for (const auto& [host, accepted] : table)
    EXPECT_EQ(HostCheck::acceptedHost(host, known), accepted) << host;
}

// The row with an empty host is false although acceptedHost lets a missing header pass: an origin
// needs a well-formed host to be compared with.
TEST(HostCheck, OriginMustBeThisServer) {
  struct Case {
    const char* origin;
    const char* host;
    bool same;
  } cases[] = {
      {"http://127.0.0.1:12411", "127.0.0.1:12411", true},
      {"HTTP://Burner:12411", "burner:12411", true},
      {"http://burner", "burner", true},
      {"http://burner", "burner:80", true},
      {"https://burner", "burner", true},  // behind a proxy that speaks TLS
      {"https://burner:443", "burner", true},
      {"http://[::1]:12411", "[::1]:12411", true},
      {"http://evil.example:12411", "127.0.0.1:12411", false},
      {"http://127.0.0.1:8080", "127.0.0.1:12411", false},  // another site of the machine
      {"http://127.0.0.1", "127.0.0.1:12411", false},
      {"https://burner", "burner:80", false},
      {"null", "127.0.0.1:12411", false},
      {"file://", "127.0.0.1:12411", false},
      {"http://127.0.0.1:12411", "", false},
      {"http://127.0.0.1:12411/burn.html", "127.0.0.1:12411", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(HostCheck::sameOrigin(c.origin, c.host), c.same) << c.origin << " / " << c.host;
}

TEST(HostCheck, HeaderWordsAreJoinedAgain) {
  // HTTPRequest keeps a header's words joined by blanks, ":" being a word.
  EXPECT_EQ(HostCheck::hostPort("burner : 12411"), "burner:12411");
  // The colons inside the brackets are split into words too, so removing the blanks has to restore
  // the address as well as the port.
  EXPECT_EQ(HostCheck::hostPort("[ : : 1] : 12411"), "[::1]:12411");
  // The Origin header is kept in the same form and is joined by the same function.
  EXPECT_EQ(HostCheck::hostPort("http : //a : 1"), "http://a:1");
  EXPECT_EQ(HostCheck::hostName("Burner.Lan.:12411"), "burner.lan");
}

TEST(HostCheck, NamesOfTheMachine) {
  // The third line covers capitals, a final dot and a trailing comment at once. The last line has
  // an address without names and adds nothing.
  EXPECT_EQ(HostCheck::namesInHostsFile("# the machine\n"
                                        "127.0.0.1\tlocalhost\n"
                                        "127.0.1.1 Burner.Example.ORG. burner  # Debian's line\n"
                                        "\n"
                                        "::1 ip6-localhost ip6-loopback\n"
                                        "10.0.0.9\n"),
            (std::vector<std::string>{"localhost", "burner.example.org", "burner", "ip6-localhost",
                                      "ip6-loopback"}));
  TempDir dir;
  std::string hosts = dir.path() + "/hosts";
  FILE* file = fopen(hosts.c_str(), "w");
  ASSERT_NE(file, nullptr);
  fputs("10.1.2.3 cd.burner.example\n", file);
  // Closing writes out the buffered text; before that, machineNames could find the file empty.
  fclose(file);
  std::vector<std::string> names = HostCheck::machineNames(hosts);
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  // One name comes from the file and one is the system's host name, in that order.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "cd.burner.example");
  // Holds whatever the machine is called: a host name without a dot is accepted as a single label,
  // one with a dot because it is among `names`.
  EXPECT_TRUE(HostCheck::acceptedHost(std::string(host) + ":12411", names));
  EXPECT_TRUE(HostCheck::acceptedHost("CD.burner.example:12411", names));
  // A known name counts only as a whole, not as the beginning of a longer one.
  EXPECT_FALSE(HostCheck::acceptedHost("cd.burner.example.evil:12411", names));
  // A missing hosts file leaves the host name.
  EXPECT_EQ(HostCheck::machineNames(dir.path() + "/none").size(), 1u);
}

}  // namespace
