// Black-box tests of the activity logs under logDir (connects, sessions,
// CDinfos), the notice mailed on a failed medium, and the status page's
// recent sessions and totals that the sessions log feeds, also across a
// restart.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "os/TestLoopback.h"
#include "tests/DaemonHarness.h"

namespace {

namespace fs = std::filesystem;

std::string get(int port, const std::string& uri) {
  std::string answer = loopback::talk(port, "GET " + uri + " HTTP/1.0\r\nHost: burner\r\n\r\n");
  size_t body = answer.find("\r\n\r\n");
  return body == std::string::npos ? "" : answer.substr(body + 4);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> all;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) all.push_back(line);
  return all;
}

// The cells' texts of the table that follows `heading` on the page.
std::vector<std::string> cells(const std::string& page, const std::string& heading) {
  std::vector<std::string> texts;
  size_t start = page.find(heading);
  size_t end = page.find("</table>", start);
  if (start == std::string::npos || end == std::string::npos) return texts;
  std::string table = page.substr(start, end - start);
  std::regex cell("<td[^>]*>([^<]*)</td>");
  for (std::sregex_iterator it(table.begin(), table.end(), cell), stop; it != stop; ++it)
    texts.push_back((*it)[1]);
  return texts;
}

class ActivityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy((fs::path(__FILE__).parent_path().parent_path() / "www").string(),
             daemon_.path("http"),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    daemon_.set("ejectOnReservation", "off");
    daemon_.set("eMailOnError", "admin@example.org");
    daemon_.installFakeMail();
  }
  // One burnSession of a small data session; the final reply.
  std::string burn(ProtocolClient& client) {
    EXPECT_EQ(client.command("newSession").final, "OK ");
    client.command("setRockRidge");
    std::string data(200000, 'd');
    client.sendRaw("putFile data.bin " + std::to_string(data.size()) + " 644 1300000000\n" + data);
    EXPECT_EQ(client.readReply().final, "OK file stored");
    client.sendRaw("burnSession\n");
    for (std::string line = client.readLine(60000); !line.empty(); line = client.readLine(60000))
      if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0) return line;
    return "";
  }
  // Waits until the log file `name` has `count` lines.
  std::vector<std::string> waitForLines(const std::string& name, size_t count) {
    for (int i = 0; i < 500; ++i) {
      std::vector<std::string> all = lines(DaemonHarness::readFile(daemon_.path("log/" + name)));
      if (all.size() >= count) return all;
      usleep(20000);
    }
    return lines(DaemonHarness::readFile(daemon_.path("log/" + name)));
  }

  DaemonHarness daemon_;
};

TEST_F(ActivityTest, TwoBurnsAndAFailureInLogsMailAndStatusPage) {
  daemon_.start();
  std::string failure;
  {
    ProtocolClient client(daemon_.port());
    ASSERT_EQ(client.greeting().final, "OK connected") << daemon_.log();
    ASSERT_EQ(client.command("setProtocol 4").final, "OK ");
    ASSERT_EQ(client.command("user 1000 alice").final, "OK ");
    ASSERT_EQ(burn(client), "OK cdrecord success") << daemon_.log();
    daemon_.simdrive("insert 0 CD-R");
    ASSERT_EQ(burn(client), "OK cdrecord success") << daemon_.log();
    daemon_.simdrive("insert 0 CD-R");
    daemon_.simdrive("fault 0 medium-error 1");
    failure = burn(client);
    ASSERT_EQ(failure.rfind("ERR ", 0), 0u) << failure;
    failure = failure.substr(4);
    ASSERT_NE(failure.find(' '), std::string::npos) << "a result with a blank: " << failure;
    client.command("quit");
  }

  // sessions: start time, the login name padded to 20, the preparation and
  // burn durations, the bytes, the kind and the result with underscores.
  std::vector<std::string> sessions = waitForLines("sessions", 3);
  ASSERT_EQ(sessions.size(), 3u);
  std::regex form(
      "\\d{8} \\d\\d:\\d\\d:\\d\\d (.{20,}) \\d\\d:\\d\\d:\\d\\d \\d\\d:\\d\\d:\\d\\d (\\d+) (\\S) "
      "(\\S+)");
  std::string login;
  for (size_t i = 0; i < 3; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(sessions[i], m, form)) << sessions[i];
    if (i == 0) login = m[1];
    EXPECT_EQ(m[1], login) << "one connection, one start and name";
    EXPECT_EQ(m[3], "S") << sessions[i];
    EXPECT_EQ(m[4], i < 2 ? "OK" : std::regex_replace(failure, std::regex(" "), "_"));
    if (i < 2) {
      EXPECT_GT(std::stoll(m[2]), 200000) << sessions[i];
    }
  }
  EXPECT_EQ(login.substr(0, 20), "unknown-1000-alice  ") << "padded to 20";

  std::vector<std::string> infos = waitForLines("CDinfos", 3);
  ASSERT_EQ(infos.size(), 3u);
  std::regex info("-?\\d+ +-1 +-1 +unknown +R +\\d+ +\\d+ +\\d+ +\\d+ (\\S+)");
  for (size_t i = 0; i < 3; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(infos[i], m, info)) << infos[i];
    EXPECT_EQ(m[1], sessions[i].substr(sessions[i].rfind(' ') + 1));
  }

  // One mail, for the failure, with the result as it was.
  EXPECT_EQ(DaemonHarness::readFile(daemon_.path("mail.args")),
            "-s CD-Writer-Error -- admin@example.org\n");
  std::string body = DaemonHarness::readFile(daemon_.path("mail.body"));
  EXPECT_EQ(body, sessions[2].substr(0, 17) + " unknown-1000-alice S " + failure + "\n");

  // connects: the ended connection with its duration and bytes received.
  std::vector<std::string> connects = waitForLines("connects", 1);
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(connects[0], std::regex("\\d{8} \\d\\d:\\d\\d:\\d\\d unknown-1000-alice   "
                                               "\\d\\d:\\d\\d:\\d\\d     600000")))
      << connects[0];

  // The status page: three sessions listed, newest first; two counted.
  auto expectPage = [&](const char* when, const std::vector<std::string>& statistics) {
    std::string page = get(daemon_.port(), "/status.html");
    std::vector<std::string> recent = cells(page, "Recent sessions");
    ASSERT_EQ(recent.size(), 18u) << when << page;
    for (int row = 0; row < 3; ++row) {
      EXPECT_EQ(recent[row * 6], std::to_string(3 - row)) << when;
      // The date in the page's language (ISO 8601 in English).
      const std::string& date = sessions[2 - row];
      EXPECT_EQ(recent[row * 6 + 1],
                date.substr(0, 4) + "-" + date.substr(4, 2) + "-" + date.substr(6, 2))
          << when;
      EXPECT_EQ(recent[row * 6 + 5], row == 0 ? failure : "OK") << when;
    }
    EXPECT_EQ(cells(page, "Statistics"), statistics) << when;
  };
  expectPage("before the restart", {"Sessions", "2", "2", "Written", "2 MB", "2 MB"});
  // The user column shows who burnt: the account (as the sessions log has
  // it) at the peer, "@" written as its character reference.
  EXPECT_NE(get(daemon_.port(), "/status.html").find(">unknown-1000-alice&#64;127.0.0.1<"),
            std::string::npos);

  // After a restart the totals come from the sessions log.
  daemon_.stop();
  daemon_.start();
  std::string page = get(daemon_.port(), "/status.html");
  EXPECT_EQ(cells(page, "Statistics"),
            (std::vector<std::string>{"Sessions", "0", "2", "Written", "0 MB", "2 MB"}));
  EXPECT_EQ(cells(page, "Recent sessions").size(), 18u) << page;
}

// A sessions log that cannot be opened (here a directory in its place, which
// not even root can append to) costs the job nothing: it succeeds, and
// neither the status page nor the CDinfos file gains an entry.
TEST_F(ActivityTest, UnopenableSessionsLogChangesNothing) {
  fs::create_directories(daemon_.path("log/sessions"));
  daemon_.start();
  ProtocolClient client(daemon_.port());
  ASSERT_EQ(client.greeting().final, "OK connected") << daemon_.log();
  client.command("setProtocol 4");
  EXPECT_EQ(burn(client), "OK cdrecord success") << daemon_.log();
  EXPECT_EQ(cells(get(daemon_.port(), "/status.html"), "Recent sessions").size(), 0u);
  EXPECT_FALSE(fs::exists(daemon_.path("log/CDinfos")));
}

}  // namespace

// A log directory on a file system that fills up: every line in the
// activity logs is whole, the lines that did not fit are counted and the
// count is logged once a line fits again, the status page says that the
// log directory is full while it is, and the jobs and their totals go on.
TEST_F(ActivityTest, AFullLogDirectoryCutsNoLine) {
  const std::string logDir = daemon_.path("log");
  fs::create_directories(logDir);
  if (mount("tmpfs", logDir.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs on the log directory (needs root): "
                 << strerror(errno);
  struct Unmount {
    std::string dir;
    ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
  } unmount{logDir};
  // Earlier lines that leave the sessions file's last page almost full:
  // the next line has room for its start only (tmpfs gives whole pages).
  const std::string earlier =
      "20270101 10:00:00 earlier              00:00:00 00:00:01 1024 S OK\n";
  std::string old;
  while (old.size() + 2 * earlier.size() <= 4096 - 30) old += earlier;
  // The last of them, its name padded, ends 30 bytes before the page does.
  std::string last = earlier;
  last.insert(last.find("earlier") + 7, 4096 - 30 - old.size() - earlier.size(), 'x');
  old += last;
  DaemonHarness::writeFile(logDir + "/sessions", old);
  daemon_.start();
  ProtocolClient client(daemon_.port());
  ASSERT_EQ(client.greeting().final, "OK connected") << daemon_.log();
  client.command("setProtocol 4");
  {
    std::ofstream filler(logDir + "/filler", std::ios::binary);
    std::string block(1024, 'f');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  }
  for (int i = 0; i < 3; ++i) {
    daemon_.simdrive("insert 0 CD-R");
    EXPECT_EQ(burn(client), "OK cdrecord success") << daemon_.log();
  }
  EXPECT_EQ(DaemonHarness::readFile(logDir + "/sessions"), old) << "nothing of the lines went in";
  std::string page = get(daemon_.port(), "/status.html");
  EXPECT_NE(page.find("Log directory full"), std::string::npos) << page;
  EXPECT_NE(get(daemon_.port(), "/status.json").find("\"logDirectory\":{\"full\":true"),
            std::string::npos);

  fs::remove(logDir + "/filler");
  daemon_.simdrive("insert 0 CD-R");
  EXPECT_EQ(burn(client), "OK cdrecord success") << daemon_.log();
  const size_t oldLines = std::count(old.begin(), old.end(), '\n');
  std::vector<std::string> sessions = waitForLines("sessions", oldLines + 1);
  std::regex whole(R"(\d{8} \d\d:\d\d:\d\d \S+ +\d\d:\d\d:\d\d \d\d:\d\d:\d\d \d+ [SIC] OK)");
  for (const std::string& line : sessions)
    EXPECT_TRUE(std::regex_match(line, whole)) << "a cut line: " << line;
  EXPECT_EQ(sessions.size(), oldLines + 1);
  for (const std::string& line : lines(DaemonHarness::readFile(logDir + "/CDinfos")))
    EXPECT_NE(line.find(" OK"), std::string::npos) << "a cut line: " << line;
  const char* counted = "ActivityLog: 3 records of sessions could not be written since";
  for (int i = 0; i < 500 && daemon_.log().find(counted) == std::string::npos; ++i) usleep(20000);
  EXPECT_NE(daemon_.log().find(counted), std::string::npos) << daemon_.log();
  client.command("quit");
  // The last of the three files to take a line again is connects, when the
  // connection ends.
  for (int i = 0; i < 500 && !DaemonHarness::readFile(logDir + "/connects").size(); ++i)
    usleep(20000);
  EXPECT_EQ(get(daemon_.port(), "/status.html").find("Log directory full"), std::string::npos)
      << "every file took a line again";
  // The status page counted every job, written to the log or not.
  EXPECT_NE(get(daemon_.port(), "/status.json").find("\"logDirectory\":{\"full\":false"),
            std::string::npos);
}
