// The pages in a real browser: headless Chromium loads "/status.html" and
// "/about.html" from the running daemon in English and in German, and the
// text of the document it parsed is checked. Skips when Chromium is not
// installed (Debian package "chromium").
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/DaemonHarness.h"

namespace {

namespace fs = std::filesystem;

// Returns the first candidate path that is executable, or an empty string, which SetUp() turns
// into a skipped test.
std::string findChromium() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (access(path, X_OK) == 0) return path;
  return "";
}

// Runs the browser on `url` with the Accept-Language `languages` and returns
// the document it built (--dump-dom); "" when it failed or took too long.
std::string dumpDom(const std::string& browser, const std::string& url,
                    const std::string& languages) {
  // mkdtemp() replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal. Each call gets its own profile, so no state carries over from one page load to the
  // next.
  char profile[] = "/tmp/redodorud-chromium-XXXXXX";
  if (mkdtemp(profile) == nullptr) return "";
  std::vector<std::string> args = {browser,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   std::string("--user-data-dir=") + profile,
                                   "--accept-lang=" + languages};
  if (geteuid() == 0) args.push_back("--no-sandbox");  // Chromium refuses root otherwise
  args.push_back("--dump-dom");
  args.push_back(url);

  int out[2];
  // Both pipe ends close on exec. The copy that dup2() makes on descriptor 1 doesn't inherit that
  // flag, so the browser keeps just its standard output.
  if (pipe2(out, O_CLOEXEC) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    // execv() wants a null-terminated array of mutable pointers. They point into the strings of
    // args, which must stay unchanged from here on.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv() failed. _exit() skips the exit handlers and stdio buffers copied
    // from the test process; the parent then reads end of file at once and returns an empty
    // document.
    _exit(127);
  }
  // The parent has to drop its own write end, or read() would never report end of file after the
  // browser exits.
  close(out[1]);
  std::string dom;
  // One deadline covers the whole page load: each round polls only for the time still left, so
  // output that trickles in can't extend it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p = {out[0], POLLIN, 0};
    // Time-out and poll error are treated alike: the browser is killed and the partial text is
    // dropped, so callers never check half a document.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      kill(pid, SIGKILL);
      dom.clear();
      break;
    }
    char chunk[8192];
    ssize_t n = read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    dom.append(chunk, n);
  }
  close(out[0]);
  int status = 0;
  // Reaps the child before its profile directory is removed. The exit status is not looked at; an
  // empty document is what signals failure.
  waitpid(pid, &status, 0);
  fs::remove_all(profile);
  return dom;
}

// The visible text of a document: the body without tags, blanks collapsed.
std::string text(const std::string& dom) {
  // Matches without the closing bracket, as the tag may carry attributes; a document without a
  // body is taken whole. Each tag becomes a blank rather than nothing, so neighbouring cells stay
  // apart: "<td>1</td><td>OK</td>" ends up as " 1 OK ".
  size_t body = dom.find("<body");
  std::string t = std::regex_replace(dom.substr(body == std::string::npos ? 0 : body),
                                     std::regex("<[^>]*>"), " ");
  t = std::regex_replace(t, std::regex("&nbsp;"), " ");
  return std::regex_replace(t, std::regex("\\s+"), " ");
}

class WebBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    browser_ = findChromium();
    if (browser_.empty())
      GTEST_SKIP()
          << "chromium is not installed (Debian package \"chromium\"): browser test skipped";
    // The shipped pages must be in the daemon's web directory before it starts. When the browser
    // is missing, GTEST_SKIP() has already returned, so no daemon is started.
    fs::copy((fs::path(__FILE__).parent_path().parent_path() / "www").string(),
             daemon_.path("http"),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    daemon_.start();
  }
  std::string page(const std::string& uri, const std::string& languages) {
    std::string dom =
        dumpDom(browser_, "http://127.0.0.1:" + std::to_string(daemon_.port()) + uri, languages);
    // These checks run on the raw document, because text() would strip leftover tags and comments
    // and so hide them.
    EXPECT_FALSE(dom.empty()) << "chromium gave no document for " << uri;
    // Nothing of the template machinery may reach the browser.
    for (const char* left : {"i18n", "@PRODUCT@", "@VERSION@", "@SERVER@", "<!-- writers"})
      EXPECT_EQ(dom.find(left), std::string::npos) << uri << " " << languages << ": " << left;
    return text(dom);
  }
  std::string browser_;
  DaemonHarness daemon_;
};

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(WebBrowserTest, StatusPageInEnglishAndGerman) {
  struct Case {
    const char* languages;
    std::vector<std::string> shown;
  } cases[] = {
      {"en-US,en",
       {"Server status", "Writers", "free", "Connections", "Spool directory", "Recent sessions",
        "Statistics", "Your languages: en_US, en"}},
      {"de-DE,de",
       {"Serverstatus", "Brenner", "frei", "Verbindungen", "Spool-Verzeichnis", "Letzte Sitzungen",
        "Statistik", "Ihre Sprachen: de_DE, de"}},
  };
  for (const Case& c : cases) {
    std::string shown = page("/status.html", c.languages);
    for (const std::string& part : c.shown)
      EXPECT_TRUE(has(shown, part)) << c.languages << " lacks \"" << part << "\":\n" << shown;
    EXPECT_TRUE(has(shown, "PLEXTOR")) << shown;  // the simulated writer's row
  }
}

// A burnt and a failed medium appear in the recent sessions table, newest
// first, and only the burnt one counts in the statistics.
TEST_F(WebBrowserTest, RecentSessionsTableWithItsRows) {
  ProtocolClient client(daemon_.port());
  ASSERT_EQ(client.greeting().final, "OK connected");
  client.command("setProtocol 4");
  client.command("user 1000 carol");
  auto burn = [&] {
    client.command("newSession");
    client.command("setRockRidge");
    client.sendRaw("putFile a.txt 2 644 1300000000\na\n");
    client.readReply();
    client.sendRaw("burnSession\n");
    for (std::string line = client.readLine(60000); !line.empty(); line = client.readLine(60000)) {
      // The tray was opened for the medium: a blank one goes in.
      if (line == "HINT writer reserved") daemon_.simdrive("insert 0 CD-R");
      if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0) return line;
    }
    return std::string();
  };
  ASSERT_EQ(burn(), "OK cdrecord success") << daemon_.log();
  daemon_.simdrive("fault 0 medium-error 1");
  std::string failed = burn();
  ASSERT_EQ(failed.rfind("ERR ", 0), 0u) << failed;

  std::string shown = page("/status.html", "en");
  size_t recent = shown.find("Recent sessions"), stats = shown.find("Statistics");
  ASSERT_TRUE(recent != std::string::npos && stats != std::string::npos) << shown;
  std::string table = shown.substr(recent, stats - recent);
  // The account at the peer, the date in the page's language.
  std::regex row2(
      " 2 \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d unknown-1000-carol@127\\.0\\.0\\.1 \\d+ "
      "[KM]B " +
      std::regex_replace(failed.substr(4), std::regex("[.()]"), "\\$&") + " ");
  std::regex row1(
      " 1 \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d unknown-1000-carol@127\\.0\\.0\\.1 \\d+ [KM]B "
      "OK ");
  std::smatch second, first;
  EXPECT_TRUE(std::regex_search(table, second, row2)) << table;
  EXPECT_TRUE(std::regex_search(table, first, row1)) << table;
  EXPECT_LT(second.position(), first.position()) << "newest first: " << table;
  EXPECT_TRUE(has(shown.substr(stats), "Sessions 1 1 Written 1 MB 1 MB")) << shown.substr(stats);
}

// The German word is split after its first letter because a hex escape takes in every hex digit
// that follows: the "be" of "bersetzung" would otherwise become part of \x9C.
TEST_F(WebBrowserTest, AboutPageInEnglishAndGerman) {
  struct Case {
    const char* languages;
    std::vector<std::string> shown;
  } cases[] = {
      {"en", {"REDodorud 2.6.0", "Translation", "English", "Tools the server uses", "cdrdao"}},
      // UTF-8 umlauts decoded by the browser as they are meant.
      {"de",
       {"REDodorud 2.6.0",
        "\xC3\x9C"
        "bersetzung",
        "Deutsch", "Verwendete Programme"}},
  };
  for (const Case& c : cases) {
    std::string shown = page("/about.html", c.languages);
    for (const std::string& part : c.shown)
      EXPECT_TRUE(has(shown, part)) << c.languages << " lacks \"" << part << "\":\n" << shown;
  }
}

}  // namespace
