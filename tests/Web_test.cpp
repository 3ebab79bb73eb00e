// Black-box tests of the web side: the built daemon serving the shipped web
// directory (www/) over HTTP on its main port, and the status port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "os/TestLoopback.h"
#include "tests/DaemonHarness.h"

namespace {

namespace fs = std::filesystem;

// The web directory of the source tree, beside this file's folder.
std::string sourceWww() {
  return (fs::path(__FILE__).parent_path().parent_path() / "www").string();
}

// One HTTP exchange: sends `request` and reads until the server closes.
std::string talk(int port, const std::string& request) { return loopback::talk(port, request); }

std::string get(int port, const std::string& uri, const std::string& headers = "") {
  return talk(port, "GET " + uri + " HTTP/1.0\r\nHost: burner\r\n" + headers + "\r\n");
}

std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string body(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}
bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class WebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(sourceWww(), daemon_.path("http"),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
  DaemonHarness daemon_;
};

TEST_F(WebTest, StatusPageAndRewrites) {
  daemon_.start();
  std::string root = get(daemon_.port(), "/");
  ASSERT_EQ(statusLine(root), "HTTP/1.0 200 OK") << root << daemon_.log();
  EXPECT_TRUE(has(root, "Content-Type: text/html\r\n"));
  EXPECT_TRUE(has(root, "Server: REDodorud/2.6.0\r\nConnection: close\r\n"));
  std::string page = body(root);
  EXPECT_TRUE(has(page, "<h1>Server status</h1>"));
  EXPECT_FALSE(has(page, "<i18n>"));
  EXPECT_FALSE(has(page, "<!-- connects -->"));
  EXPECT_FALSE(has(page, "@PRODUCT@"));
  EXPECT_TRUE(has(page, "http://burner:" + std::to_string(daemon_.port()) + "/penguin.png"));
  EXPECT_TRUE(has(page, "Content-Length: " + std::to_string(page.size()) + "\r\n") ||
              has(root, "Content-Length: " + std::to_string(page.size()) + "\r\n"));

  // The applet pages fall back to the page about the command-line client.
  std::string applet = get(daemon_.port(), "/Lumbrin/4netscape.html");
  EXPECT_EQ(statusLine(applet), "HTTP/1.0 200 OK");
  EXPECT_TRUE(has(applet, "lumbrin burn FILES..."));
  EXPECT_TRUE(has(body(get(daemon_.port(), "/Lumbrin/4pluginRSA.html")), "lumbrin --help"));

  std::string logo = get(daemon_.port(), "/penguin.png");
  EXPECT_TRUE(has(logo, "Content-Type: image/png\r\n"));
  EXPECT_EQ(body(logo).substr(1, 3), "PNG");
}

TEST_F(WebTest, HelpPagesNamedByTheInstallationChecks) {
  daemon_.start();
  for (const char* page : {"help", "resmgrPatch", "dvd+rw-tools", "mpg123", "ogg123", "sox"}) {
    std::string answer = get(daemon_.port(), std::string("/config/error/") + page + ".html");
    EXPECT_EQ(statusLine(answer), "HTTP/1.0 200 OK") << page << "\n" << body(answer);
    EXPECT_FALSE(has(answer, "<i18n>")) << page;
  }
}

TEST_F(WebTest, ErrorsAndHead) {
  daemon_.start();
  std::string missing = get(daemon_.port(), "/nothing.html");
  EXPECT_EQ(statusLine(missing), "HTTP/1.0 404 Not Found");
  EXPECT_TRUE(has(body(missing), "<h1>Error 404: Not Found</h1>"));
  EXPECT_EQ(statusLine(get(daemon_.port(), "/../etc/passwd")), "HTTP/1.0 404 Not Found");
  EXPECT_EQ(statusLine(talk(daemon_.port(), "PUT /status.html HTTP/1.0\r\n\r\n")),
            "HTTP/1.0 501 Not Implemented");
  EXPECT_EQ(statusLine(
                talk(daemon_.port(), "POST /status.html HTTP/1.0\r\nContent-Length: 3\r\n\r\na=1")),
            "HTTP/1.0 501 Not Implemented");

  std::string getAbout = get(daemon_.port(), "/about.html");
  std::string head = talk(daemon_.port(), "HEAD /about.html HTTP/1.0\r\nHost: burner\r\n\r\n");
  EXPECT_EQ(head, getAbout.substr(0, getAbout.find("\r\n\r\n") + 4));
  std::string about = body(getAbout);
  EXPECT_TRUE(has(about, "REDodorud 2.6.0"));

  // The access lines: the GET with the page's bytes, the HEAD with 0.
  std::string bytes = std::to_string(about.size());
  EXPECT_TRUE(daemon_.waitForLog("\"GET /about.html HTTP/1.0\" 200 " + bytes + "\n"))
      << daemon_.log();
  EXPECT_TRUE(daemon_.waitForLog("\"HEAD /about.html HTTP/1.0\" 200 0\n"));
  std::regex access(
      "127\\.0\\.0\\.1 - - \\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] "
      "\"GET /nothing.html HTTP/1.0\" 404 \\d+");
  EXPECT_TRUE(std::regex_search(daemon_.log(), access));
}

// An error page wears the site's header and menu, in the browser's
// language; the pieces of pages (includes, message tables) are no pages.
TEST_F(WebTest, ErrorPagesInTheSiteDressAndFragmentsAreNotServed) {
  daemon_.start();
  std::string missing = body(get(daemon_.port(), "/config/nothing.html"));
  for (const char* part :
       {"<title>REDodorud - Error 404: Not Found</title>", "<h1>Error 404: Not Found</h1>",
        "There is no such page on this server.", "<a href=\"/config/\">Settings</a>",
        "<a href=\"/about.html\">About</a>", "<div class=\"nav\">",
        "<a href=\"/status.html\">Back to the status page</a>"})
    EXPECT_TRUE(has(missing, part)) << part << "\n" << missing;
  EXPECT_FALSE(has(missing, "<i18n>"));
  std::string german = body(get(daemon_.port(), "/nothing.html", "Accept-Language: de\r\n"));
  EXPECT_TRUE(has(german, "Diese Seite gibt es auf dem Server nicht.")) << german;
  std::string notImplemented = talk(daemon_.port(), "PUT /status.html HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(has(body(notImplemented), "<h1>Error 501: Not Implemented</h1>"));
  EXPECT_TRUE(has(body(notImplemented), "<div class=\"nav\">"));

  for (const char* fragment : {"/header", "/head", "/footer", "/messages", "/messages_de",
                               "/config/menu", "/config/writeBox"}) {
    std::string answer = get(daemon_.port(), fragment);
    EXPECT_EQ(statusLine(answer), "HTTP/1.0 404 Not Found") << fragment;
    EXPECT_FALSE(has(body(answer), "tagline = ")) << fragment;
  }
  // The spool table has its column labels; the about page no link to a
  // home page that does not exist.
  std::string status = body(get(daemon_.port(), "/status.html"));
  size_t spool = status.find("<h2>Spool directory</h2>");
  ASSERT_NE(spool, std::string::npos);
  EXPECT_EQ(status.find("<th>now</th><th>maximum</th>", spool), status.find("<th>", spool))
      << status.substr(spool, 400);
  EXPECT_FALSE(has(body(get(daemon_.port(), "/about.html")), "localhost/REDodorud"));
}

TEST_F(WebTest, LanguageTranslationAndRefresh) {
  daemon_.start();
  std::string german =
      body(get(daemon_.port(), "/status.html", "Accept-Language: de-DE,de;q=0.9,en;q=0.5\r\n"));
  EXPECT_TRUE(has(german, "<h1>Serverstatus</h1>")) << german;
  EXPECT_TRUE(has(german, "Verbindungen"));
  EXPECT_TRUE(has(german, "Ihre Sprachen: de_DE, de, en"));
  std::string english = body(get(daemon_.port(), "/status.html", "Accept-Language: en, de\r\n"));
  EXPECT_TRUE(has(english, "<h1>Server status</h1>"));

  std::string refreshing = body(get(daemon_.port(), "/status.html?interval=30"));
  std::string port = std::to_string(daemon_.port());
  EXPECT_TRUE(has(refreshing,
                  "<head>\n<meta http-equiv=\"Refresh\" content=\"30; url=http://burner:" + port +
                      "/status.html?interval=30\">"))
      << refreshing;
  EXPECT_FALSE(has(english, "http-equiv=\"Refresh\""));
}

TEST_F(WebTest, StatusPortRedirectsToTheMainPort) {
  int statusPort = DaemonHarness::freeLoopbackPort();
  daemon_.set("statusPortNo", std::to_string(statusPort));
  daemon_.start();
  std::string answer;
  // The status thread binds its port shortly after start-up.
  for (int i = 0; i < 100 && answer.rfind("HTTP/1.0", 0) != 0; ++i) {
    answer =
        talk(statusPort, "GET /status.html HTTP/1.0\r\nHost: burner:" + std::to_string(statusPort) +
                             "\r\n\r\n");
    if (answer.rfind("HTTP/1.0", 0) != 0) usleep(50000);
  }
  EXPECT_EQ(statusLine(answer), "HTTP/1.0 301 Moved Permanently") << answer << daemon_.log();
  EXPECT_TRUE(has(answer, "Location: http://burner:" + std::to_string(daemon_.port()) + "\r\n"));
}

// Texts that reach the status page from clients and tools are escaped: a
// user name sent with the "user" command by a connection that holds the
// writer, the user and result of a sessions log line read at start-up, and
// the drive model the detection reports. The tables' own markup stays.
TEST_F(WebTest, TextsFromOutsideAreEscapedOnTheStatusPage) {
  daemon_.writeFile(daemon_.path("log/sessions"),
                    "2024-05-01 12:00:00 <b>eve</b> - - 3145728 - OK <script>alert(1)</script>\n"
                    "20240502 12:00:00 @CONFIGDIR@/x - - 1024 - OK @VERSION@\n");
  daemon_.simdrive("set 0 'model=CD-R <i>X</i>&Co'");
  daemon_.simdrive("remove 0");  // the job below then holds the writer, waiting for a medium
  daemon_.set("ejectOnReservation", "off");
  daemon_.start();

  ProtocolClient client(daemon_.port());
  ASSERT_EQ(client.greeting().final, "OK connected") << daemon_.log();
  ASSERT_EQ(client.command("setProtocol 4").final, "OK ");
  ASSERT_TRUE(client.command("user 1000 <img/src=x/onerror=alert(2)>").ok());
  ASSERT_EQ(client.command("newSession").final, "OK ");
  client.command("setRockRidge");
  client.sendRaw("putFile a.txt 2 644 1300000000\na\n");
  ASSERT_EQ(client.readReply().final, "OK file stored");
  client.sendRaw("burnSession\n");
  ASSERT_EQ(client.readLine(20000).rfind("INFO", 0), 0u) << daemon_.log();  // reserved

  std::string page = body(get(daemon_.port(), "/status.html"));
  // The reserved writer's owner: the client's identity (its login name,
  // "/" made "_") at its address.
  EXPECT_TRUE(has(page, "unknown-1000-&lt;img_src=x_onerror=alert(2)&gt;&#64;127.0.0.1")) << page;
  // Text from outside cannot spell the page's placeholders, which are
  // replaced after the tables are in place.
  EXPECT_TRUE(has(page, ">&#64;CONFIGDIR&#64;/x<")) << page;
  EXPECT_TRUE(has(page, ">OK &#64;VERSION&#64;<")) << page;
  EXPECT_FALSE(has(page, daemon_.path("etc"))) << page;
  EXPECT_TRUE(has(page, "&lt;b&gt;eve&lt;/b&gt;"));
  EXPECT_TRUE(has(page, "OK &lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_TRUE(has(page, "CD-R &lt;i&gt;X&lt;/i&gt;&amp;Co"));
  for (const char* raw : {"<img/src", "<script", "<b>eve", "<i>X"})
    EXPECT_FALSE(has(page, raw)) << raw << " in: "
                                 << page.substr(page.find(raw) > 300 ? page.find(raw) - 300 : 0,
                                                500);
  // The tables themselves are still markup.
  EXPECT_TRUE(has(page, "<td bgcolor="));
  client.close();
}

namespace {

// Sends `bytes` (the server may stop reading part-way) and reads what comes
// back until the server closes; "" when it closes without an answer.
std::string pushAndRead(int port, const std::string& bytes) {
  int fd = DaemonHarness::connectLoopback(port);
  if (fd < 0) return "connect failed";
  std::thread writer([fd, &bytes] {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += n;
    }
  });
  std::string answer;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) answer.append(chunk, n);
  shutdown(fd, SHUT_RDWR);
  writer.join();
  ::close(fd);
  return answer;
}

}  // namespace

// Hostile and broken requests: each gets its answer (or none), the daemon
// stays up, and the next request is served. A stalled client is dropped at
// the request time-out while others are served meanwhile; one that stops
// reading a long answer holds only its own thread.
TEST_F(WebTest, BadInputLeavesTheServerServing) {
  // A file larger than the socket buffers, for the client that stops reading.
  daemon_.writeFile(daemon_.path("http/big.bin"), std::string(32 << 20, 'b'));
  daemon_.start();
  const int port = daemon_.port();
  auto serving = [&] { return statusLine(get(port, "/status.html")) == "HTTP/1.0 200 OK"; };

  // Started first: sends half a header and stalls.
  auto stalledSince = std::chrono::steady_clock::now();
  int stalled = DaemonHarness::connectLoopback(port);
  ASSERT_GE(stalled, 0);
  std::string part = "GET /status.html HTTP/1.0\r\nHost: bur";
  ASSERT_EQ(::write(stalled, part.data(), part.size()), static_cast<ssize_t>(part.size()));
  // Requests a long answer and never reads it.
  int deaf = DaemonHarness::connectLoopback(port);
  ASSERT_GE(deaf, 0);
  std::string bigRequest = "GET /big.bin HTTP/1.0\r\n\r\n";
  ASSERT_EQ(::write(deaf, bigRequest.data(), bigRequest.size()),
            static_cast<ssize_t>(bigRequest.size()));

  std::string headers10000;
  for (int i = 0; i < 10000; ++i) headers10000 += "X-Header-" + std::to_string(i) + ": value\r\n";
  struct Case {
    const char* what;
    std::string request;
    std::string status;  // "" for no answer at all
  } cases[] = {
      {"endless request line", "GET /" + std::string(300000, 'a'), ""},
      {"endless blanks", "GET / HTTP/1.0\r\n" + std::string(300000, ' '), ""},
      {"long header line", "GET / HTTP/1.0\r\nCookie: " + std::string(20000, 'c') + "\r\n\r\n", ""},
      {"10,000 header lines", "GET / HTTP/1.0\r\n" + headers10000 + "\r\n", ""},
      {"negative length", "POST /config/x.html HTTP/1.0\r\nContent-Length: -1\r\n\r\n",
       "HTTP/1.0 501 Not Implemented"},
      {"huge length", "POST /config/x.html HTTP/1.0\r\nContent-Length: 2000000000\r\n\r\na=1",
       "HTTP/1.0 501 Not Implemented"},
      {"just over the cap",
       "POST /config/x.html HTTP/1.0\r\nContent-Length: 1048577\r\n\r\n" +
           std::string(1048577, 'a'),
       "HTTP/1.0 501 Not Implemented"},
      {"beyond 32 bits", "POST /config/x.html HTTP/1.0\r\nContent-Length: 99999999999\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusLine(pushAndRead(port, c.request)), c.status) << c.what;
    EXPECT_TRUE(serving()) << "after " << c.what << "\n" << daemon_.log();
  }

  // The stalled client is dropped by the request time-out (20 s), not held.
  pollfd p = {stalled, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 30000), 1) << "the stalled client was never dropped";
  char byte;
  EXPECT_EQ(::read(stalled, &byte, 1), 0);  // closed without an answer
  auto held = std::chrono::steady_clock::now() - stalledSince;
  EXPECT_GE(held, std::chrono::seconds(19));
  EXPECT_LT(held, std::chrono::seconds(29));
  ::close(stalled);
  ::close(deaf);
  EXPECT_TRUE(serving());
  EXPECT_EQ(::kill(daemon_.pid(), 0), 0);
}

// Every "<i18n>" key of the shipped pages and of the web code's tables has a
// line in the English and in the German message table.
TEST(WebDirectory, MessageTablesCoverEveryKey) {
  fs::path root = fs::path(__FILE__).parent_path().parent_path();
  auto slurp = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  };
  std::set<std::string> keys;
  std::regex tag("<i18n>([^<]*)</i18n>");
  auto collect = [&](const fs::path& path) {
    std::string text = slurp(path);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), tag);
         it != std::sregex_iterator(); ++it)
      keys.insert((*it)[1]);
  };
  for (const auto& entry : fs::recursive_directory_iterator(root / "www"))
    if (entry.is_regular_file() && entry.path().filename().string().rfind("messages", 0) != 0)
      collect(entry.path());
  // The code that writes keys into pages: the status tables, the engine and
  // the editor's verdicts.
  for (const char* source : {"Status.h", "Status.cpp", "PageBuilder.cpp", "ConfigEditor.cpp"})
    collect(root / "web" / source);
  ASSERT_GT(keys.size(), 40u);
  for (const char* table : {"messages", "messages_de"}) {
    std::string text = "\n" + slurp(root / "www" / table);
    for (const std::string& key : keys)
      EXPECT_TRUE(std::regex_search(
          text, std::regex("\n" + std::regex_replace(key, std::regex("[()+.]"), "\\$&") + " *=")))
          << table << " lacks " << key;
  }
}

}  // namespace
