// Black-box tests of the configuration editor: the built daemon serving the
// shipped web directory, its editor pages fetched and submitted over HTTP
// as a browser sends them, and the configuration file and password file on
// disk looked at.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "tests/DaemonHarness.h"

namespace {

namespace fs = std::filesystem;

std::string talk(int port, const std::string& request) {
  int fd = DaemonHarness::connectLoopback(port);
  if (fd < 0) return "connect failed";
  ssize_t written = ::write(fd, request.data(), request.size());
  (void)written;
  std::string answer;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) answer.append(chunk, n);
  ::close(fd);
  return answer;
}

std::string get(int port, const std::string& uri, const std::string& languages = "en") {
  return talk(port, "GET " + uri + " HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept-Language: " + languages +
                        "\r\n\r\n");
}

// A form body as a browser encodes it: "%XX" for everything but letters,
// digits and "-_.~", "+" for blanks, pairs joined by "&".
std::string encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string body;
  auto add = [&body](const std::string& text) {
    for (unsigned char c : text) {
      if (isalnum(c) || strchr("-_.~", c) != nullptr) {
        body += static_cast<char>(c);
      } else if (c == ' ') {
        body += '+';
      } else {
        char escape[4];
        snprintf(escape, sizeof escape, "%%%02X", c);
        body += escape;
      }
    }
  };
  for (const auto& [name, value] : pairs) {
    if (!body.empty()) body += '&';
    add(name);
    body += '=';
    add(value);
  }
  return body;
}

std::string post(int port, const std::string& uri,
                 const std::vector<std::pair<std::string, std::string>>& pairs,
                 const std::string& languages = "") {
  std::string body = encode(pairs);
  std::string language = languages.empty() ? "" : "Accept-Language: " + languages + "\r\n";
  return talk(port, "POST " + uri + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + language +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class EditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy((fs::path(__FILE__).parent_path().parent_path() / "www").string(),
             daemon_.path("http"),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
  void start() {
    daemon_.start();
    password_ = DaemonHarness::readFile(daemon_.path("etc/password"));
  }
  std::string configFile() { return DaemonHarness::readFile(daemon_.path("etc/config")); }
  // Waits until the daemon has started its reload number `n` (the first is
  // the one at start-up).
  bool waitForReload(int n) {
    for (int i = 0; i < 500; ++i) {
      if (count(daemon_.log(), "Config::reload() started") >= n) return true;
      daemon_.waitForLog("Config::reload() started", 20);
    }
    return false;
  }
  DaemonHarness daemon_;
  std::string password_;
};

// Every setting the editor can change is on one of the pages the menu leads
// to, each page builds in English and German, and nothing of the template
// machinery is left in them.
TEST_F(EditorTest, MenuReachesEveryConfigurableItem) {
  start();
  std::string index = get(daemon_.port(), "/config/");
  ASSERT_TRUE(has(index, "200 OK")) << index;
  std::set<std::string> pages, names;
  std::regex link("href=\"(/config/[a-z]+\\.html)\"");
  for (auto it = std::sregex_iterator(index.begin(), index.end(), link);
       it != std::sregex_iterator(); ++it)
    pages.insert((*it)[1]);
  EXPECT_GE(pages.size(), 9u);
  std::regex field("name=\"([^\"]+)\"");
  for (const std::string& page : pages) {
    for (const char* languages : {"en", "de"}) {
      std::string answer = get(daemon_.port(), page, languages);
      EXPECT_TRUE(has(answer, "HTTP/1.0 200 OK")) << page << " " << languages << answer;
      for (const char* left : {"i18n", "@", "<!-- ", "does not exist"})
        EXPECT_FALSE(has(answer.substr(answer.find("<body")), left))
            << page << " " << languages << ": " << left;
      for (auto it = std::sregex_iterator(answer.begin(), answer.end(), field);
           it != std::sregex_iterator(); ++it)
        names.insert((*it)[1]);
    }
    // The password field is on every form, empty.
    std::string answer = get(daemon_.port(), page);
    EXPECT_EQ(count(answer, "<form "), count(answer, "name=\"password\" value=\"\"")) << page;
  }
  // The items of the registry that the file can set (the fixed tool paths
  // and the checks' gracetime excepted), and the drive's speed lists.
  for (const char* item : {"anonymousUse",
                           "audioCDSupport",
                           "BDDefectManagement",
                           "burnProof",
                           "cdrdao",
                           "cdrdaoArgs",
                           "cdrdaoSimulationPath",
                           "cdrecordSimulationPath",
                           "copySupport",
                           "debug",
                           "DVDplusRW_formatPath",
                           "DVDplusRW_formatSimulationPath",
                           "DVDSupport",
                           "ejectOnDone",
                           "ejectOnReservation",
                           "exportArchive",
                           "exportDir",
                           "growisofsPath",
                           "growisofsSimulationPath",
                           "httpDir",
                           "logDir",
                           "logLevel",
                           "logoURL",
                           "lumbrinDir",
                           "maxMBytesInSpoolDir",
                           "maxMBytesPerSession",
                           "maxOpenConnections",
                           "maxOpenSessions",
                           "MP3decoding",
                           "mpg123Path",
                           "ogg123Path",
                           "oggDecoding",
                           "overburnSupport",
                           "overburnSupportArgs",
                           "password",
                           "newPassword",
                           "newPassword2",
                           "portNo",
                           "reservedMBytes",
                           "setSchedulerPath",
                           "showUsers",
                           "simulation",
                           "soxPath",
                           "spoolDir",
                           "useUTF8",
                           "verify",
                           "verifyPath",
                           "verifySimulationPath",
                           "writeProtection"})
    EXPECT_EQ(names.count(item), 1u) << item;
  int speeds = 0;
  for (const std::string& name : names)
    if (name.rfind("device.", 0) == 0) ++speeds;
  EXPECT_EQ(speeds, 10);  // the simulated writer, one list per medium type
}

// A refused value is shown as it was typed, beside a message in the page's
// language; the pending reload's box speaks German too.
TEST_F(EditorTest, ARefusedValueInGerman) {
  start();
  std::string refused = post(daemon_.port(), "/config/server.html",
                             {{"maxOpenConnections", "abc"}, {"password", password_}}, "de");
  EXPECT_TRUE(has(refused, "name=\"maxOpenConnections\" value=\"abc\"")) << refused;
  EXPECT_TRUE(has(refused, "ungültige Zahl &lt;abc&gt;")) << refused;
  EXPECT_FALSE(has(refused, "invalid integer")) << refused;
  // The next page shows the value in force again.
  std::string later = get(daemon_.port(), "/config/server.html", "de");
  EXPECT_FALSE(has(later, "value=\"abc\"")) << later;

  ProtocolClient client(daemon_.port());
  ASSERT_TRUE(client.greeting().ok());
  std::string saved = post(daemon_.port(), "/config/server.html",
                           {{"maxOpenConnections", "9"}, {"password", password_}}, "de");
  EXPECT_TRUE(has(saved, "Neue Konfiguration wartet")) << saved;
  EXPECT_FALSE(has(saved, "Reload config pending")) << saved;
}

TEST_F(EditorTest, WrongPasswordChangesNothingRightPasswordWaitsForTheLastClient) {
  start();
  std::string before = configFile();
  std::string wrong = post(daemon_.port(), "/config/options.html",
                           {{"anonymousUse", "off"}, {"password", password_ + "x"}});
  EXPECT_TRUE(has(wrong, "<font color=\"#FF0000\">Invalid password</font>")) << wrong;
  // The page shows what was typed (the box unticked), and the file is as it was.
  EXPECT_TRUE(has(wrong, "name=\"anonymousUse\" value=\"on\"> anonymousUse")) << wrong;
  EXPECT_EQ(configFile(), before);

  {
    ProtocolClient client(daemon_.port());
    ASSERT_TRUE(client.greeting().ok());
    std::string saved = post(daemon_.port(), "/config/options.html",
                             {{"anonymousUse", "off"}, {"password", password_}});
    EXPECT_TRUE(has(saved, "Reload config pending")) << saved;
    EXPECT_TRUE(has(saved, "The new settings take effect when the last client has left."));
    EXPECT_TRUE(has(configFile(), "\nanonymousUse=off\n")) << configFile();
    // Still the old value for clients while one is connected.
    ProtocolClient second(daemon_.port());
    EXPECT_TRUE(second.greeting().has("HINT anonymousUse"));
    EXPECT_TRUE(has(get(daemon_.port(), "/status.html"), "Reload config pending"));
  }
  ASSERT_TRUE(waitForReload(2)) << daemon_.log();
  ProtocolClient after(daemon_.port());
  Reply greeting = after.greeting();
  EXPECT_TRUE(greeting.ok());
  EXPECT_FALSE(greeting.has("HINT anonymousUse"));
  after.close();
  EXPECT_FALSE(has(get(daemon_.port(), "/config/options.html"), "Reload config pending"));
  // The listing of the settings in force, which the editor's menu links to.
  std::string listing = get(daemon_.port(), "/config.html");
  EXPECT_TRUE(has(listing, "HTTP/1.0 200 OK")) << listing;
  EXPECT_TRUE(has(listing, "anonymousUse = off<br>")) << listing;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A wrong password is answered only after the login delay (3 s here), and
// that pause holds up nobody else: meanwhile the editor takes and answers
// another post.
TEST_F(EditorTest, AWrongPasswordsPauseHoldsUpNoOtherEditor) {
  daemon_.setEnv("REDodorudLoginDelayMillis", "3000");
  daemon_.set("logLevel", "5");
  start();
  auto begin = std::chrono::steady_clock::now();
  std::future<std::string> guess = std::async(std::launch::async, [&] {
    return post(daemon_.port(), "/config/options.html",
                {{"anonymousUse", "off"}, {"password", "WRONG"}});
  });
  // The guess has been judged and now waits out its pause.
  ASSERT_TRUE(daemon_.waitForLog("L5 Invalid password", 20000)) << daemon_.log();
  std::string saved = post(daemon_.port(), "/config/options.html",
                           {{"maxOpenConnections", "7"}, {"password", password_}});
  EXPECT_TRUE(has(saved, "Saved")) << saved;
  EXPECT_EQ(guess.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the other post waited for the guess's pause";
  std::string wrong = guess.get();
  EXPECT_GE(secondsSince(begin), 3.0);
  EXPECT_TRUE(has(wrong, "<font color=\"#FF0000\">Invalid password</font>")) << wrong;
  EXPECT_TRUE(has(configFile(), "maxOpenConnections=7\n")) << configFile();
}

// Ten wrong passwords within the window block the address (6 s here): then
// even the right password gets the page of a wrong one and saves nothing;
// pages are still served, and after the block the password works again.
TEST_F(EditorTest, TenWrongPasswordsBlockTheAddress) {
  daemon_.setEnv("REDodorudLoginDelayMillis", "50");
  daemon_.setEnv("REDodorudLoginBlockSeconds", "6");
  start();
  std::string before = configFile();
  for (int i = 1; i <= 10; ++i)
    EXPECT_TRUE(has(post(daemon_.port(), "/config/options.html",
                         {{"anonymousUse", "off"}, {"password", "GUESS" + std::to_string(i)}}),
                    "<font color=\"#FF0000\">Invalid password</font>"))
        << i;
  auto blockedAt = std::chrono::steady_clock::now();
  std::string refused = post(daemon_.port(), "/config/options.html",
                             {{"anonymousUse", "off"}, {"password", password_}});
  EXPECT_TRUE(has(refused, "<font color=\"#FF0000\">Invalid password</font>")) << refused;
  EXPECT_EQ(configFile(), before);
  EXPECT_TRUE(has(get(daemon_.port(), "/config/options.html"), "HTTP/1.0 200 OK"));
  std::string page;
  while (secondsSince(blockedAt) < 30) {
    page = post(daemon_.port(), "/config/options.html",
                {{"anonymousUse", "off"}, {"password", password_}});
    if (!has(page, "Invalid password")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(has(page, "Saved")) << page;
  EXPECT_GE(secondsSince(blockedAt), 5.5);
  EXPECT_TRUE(has(configFile(), "\nanonymousUse=off\n")) << configFile();
}

// Values are outside input: written back into the page they stay text (no
// markup, no template marker, no placeholder), and a line feed in one makes
// another pair, which must name an item like any other.
TEST_F(EditorTest, HostileValuesStayText) {
  start();
  std::string before = configFile();
  const std::string hostile = "\"><b>x</b> <!-- anonymousUse --> @portNo@ <i18n>Save</i18n>";
  std::string answer =
      post(daemon_.port(), "/config/options.html", {{"debug", hostile}, {"password", "wrong"}});
  ASSERT_TRUE(has(answer, "HTTP/1.0 200 OK")) << answer;
  EXPECT_TRUE(has(answer,
                  "value=\"&quot;&gt;&lt;b&gt;x&lt;/b&gt; &lt;!-- anonymousUse --&gt; "
                  "&#64;portNo&#64; &lt;i18n&gt;Save&lt;/i18n&gt;\""))
      << answer;
  EXPECT_TRUE(has(answer, "Invalid password"));

  answer = post(daemon_.port(), "/config/options.html",
                {{"debug", "x\nuser=root"}, {"password", password_}});
  EXPECT_TRUE(has(answer, "user does not exist")) << answer;
  answer = post(daemon_.port(), "/config/options.html",
                {{"debug", "x\rcdrecordArgs=-x"}, {"password", password_}});
  EXPECT_TRUE(has(answer, "control character in value")) << answer;
  EXPECT_EQ(configFile(), before);
}

// With no client connected the reload runs at once; a refused value names
// itself on the page; passwords reach neither a page nor the log nor the
// configuration file; the changed password works, the old one no longer.
TEST_F(EditorTest, IdleSaveRefusedValueAndPasswordChange) {
  daemon_.set("logLevel", "5");
  start();
  std::string saved = post(daemon_.port(), "/config/cache.html",
                           {{"maxOpenSessions", "5"}, {"password", password_}});
  EXPECT_TRUE(has(saved, "The new settings are in force.")) << saved;
  EXPECT_FALSE(has(saved, "Reload config pending"));
  EXPECT_TRUE(has(saved, "value=\"5\""));
  EXPECT_TRUE(has(get(daemon_.port(), "/status.html"), ">5</td></tr>"));  // projects maximum

  std::string before = configFile();
  std::string refused =
      post(daemon_.port(), "/config/cache.html",
           {{"maxOpenSessions", "7"}, {"reservedMBytes", "1O"}, {"password", password_}});
  EXPECT_TRUE(has(refused, "invalid integer &lt;1O&gt;")) << refused;
  EXPECT_EQ(configFile(), before);

  const std::string fresh = "Fresh pass 1";
  std::string changed =
      post(daemon_.port(), "/config/password.html",
           {{"newPassword", fresh}, {"newPassword2", fresh}, {"password", password_}});
  EXPECT_TRUE(has(changed, "Saved")) << changed;
  EXPECT_EQ(DaemonHarness::readFile(daemon_.path("etc/password")), fresh);
  struct stat info;
  ASSERT_EQ(stat(daemon_.path("etc/password").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(has(post(daemon_.port(), "/config/cache.html",
                       {{"maxOpenSessions", "6"}, {"password", password_}}),
                  "Invalid password"));
  EXPECT_TRUE(has(
      post(daemon_.port(), "/config/cache.html", {{"maxOpenSessions", "6"}, {"password", fresh}}),
      "The new settings are in force."));
  EXPECT_TRUE(has(configFile(), "\nmaxOpenSessions=6\n"));

  for (const std::string& secret : {password_, fresh}) {
    EXPECT_FALSE(has(configFile(), secret));
    EXPECT_FALSE(has(daemon_.log(), secret));
    EXPECT_FALSE(has(DaemonHarness::readFile(daemon_.path("log/log")), secret));
  }
  EXPECT_TRUE(has(daemon_.log(), "password=..."));  // the form was logged, masked
}

// The attack: a program of an unprivileged user, in a directory of its
// own, named as soxPath through the editor. The save is refused and the
// program never runs; named in the file by hand, the installation checks
// refuse it at the reload before running it, and the pages show why.
TEST_F(EditorTest, AProgramOfAnotherUserIsNeitherSavedNorRun) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  std::string own = daemon_.path("nobody");
  fs::create_directories(own);
  ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
  std::string planted = own + "/sox";
  DaemonHarness::writeFile(planted, "#!/bin/sh\ntouch " + daemon_.path("planted-ran") +
                                        "\necho 'sox:      SoX v14.4.2'\n");
  ASSERT_EQ(chmod(planted.c_str(), 0755), 0);
  ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
  start();
  std::string before = configFile();
  std::string refused = post(daemon_.port(), "/config/programs.html",
                             {{"soxPath", planted}, {"password", password_}});
  EXPECT_TRUE(has(refused, "Cannot trust " + planted + ": " + own + " belongs to user nobody"))
      << refused;
  EXPECT_EQ(configFile(), before);
  EXPECT_FALSE(has(get(daemon_.port(), "/status.html"), "Cannot trust"));
  EXPECT_FALSE(fs::exists(daemon_.path("planted-ran")));
  daemon_.stop();

  // Written into the file by hand: the reload refuses it, unrun.
  daemon_.set("soxPath", planted);
  daemon_.start();
  std::string status = get(daemon_.port(), "/status.html");
  EXPECT_TRUE(has(status, "Cannot trust " + planted)) << status;
  EXPECT_FALSE(fs::exists(daemon_.path("planted-ran")));
}

}  // namespace

namespace {

// A configuration file from before BD media (speed lines for the eight older
// types only) loads as it is; the writers page has the BD columns, and a
// saved BD speed is written back beside the old lines.
TEST_F(EditorTest, AnOldWritersTableGainsTheBdColumns) {
  const std::string drive = "device.PLEXTORCD-RPX-W1210A-1";
  daemon_.set(drive + ".CD-R", "12");
  daemon_.set(drive + ".DVD+RW", "0");
  start();
  EXPECT_EQ(daemon_.log().find("Error in"), std::string::npos) << daemon_.log();
  std::string page = get(daemon_.port(), "/config/writers.html");
  EXPECT_TRUE(has(page, "<th>BD-R</th><th>BD-RE</th>")) << page;
  EXPECT_TRUE(has(page, "<select name=\"" + drive + ".BD-RE\"")) << page;
  size_t list = page.find("<select name=\"" + drive + ".BD-RE\"");
  std::string bdList = page.substr(list, page.find("</select>", list) - list);
  EXPECT_TRUE(has(bdList, ">16x<") && !has(bdList, ">20x<")) << "BD speeds go up to 16: " << bdList;

  std::string saved = post(daemon_.port(), "/config/writers.html",
                           {{drive + ".BD-R", "6"}, {"password", password_}});
  EXPECT_FALSE(has(saved, "Error")) << saved;
  EXPECT_TRUE(has(configFile(), "\n" + drive + ".BD-R=6\n")) << configFile();
  EXPECT_TRUE(has(configFile(), "\n" + drive + ".CD-R=12\n")) << configFile();
}

}  // namespace
