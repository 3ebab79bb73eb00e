// The configuration editor in a real browser: headless Chromium, driven
// through its DevTools pipe, opens the editor pages of the running daemon,
// changes settings as a person would (a box unticked, a speed chosen, the
// password typed) and submits the forms; the test reads what the browser
// shows and what the daemon wrote to disk. Skips when Chromium is not
// installed (Debian package "chromium").
//
// With REDODORUD_SCREENSHOTS naming a directory, the pages are also saved
// there as PNG files, in English and German, for a person to look at.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "tests/BrowserSession.h"
#include "tests/DaemonHarness.h"

namespace {

namespace fs = std::filesystem;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A JavaScript text literal of `text`.
std::string js(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

class EditorBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    browser_ = BrowserSession::findChromium();
    if (browser_.empty())
      GTEST_SKIP() << "chromium is not installed (Debian package \"chromium\"): test skipped";
    fs::copy((fs::path(__FILE__).parent_path().parent_path() / "www").string(),
             daemon_.path("http"),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    daemon_.start();
    password_ = DaemonHarness::readFile(daemon_.path("etc/password"));
    ASSERT_EQ(password_.size(), 8u);
  }
  std::string url(const std::string& uri) {
    return "http://127.0.0.1:" + std::to_string(daemon_.port()) + uri;
  }
  std::string configFile() { return DaemonHarness::readFile(daemon_.path("etc/config")); }
  // Saves a screenshot when a directory for them is named.
  void keep(BrowserSession& browser, const std::string& name) {
    const char* dir = getenv("REDODORUD_SCREENSHOTS");
    std::string path =
        dir != nullptr ? std::string(dir) + "/" + name + ".png" : daemon_.path(name + ".png");
    if (dir != nullptr) fs::create_directories(dir);
    EXPECT_TRUE(browser.screenshot(path)) << name << ": " << browser.error();
  }
  // Types the password into the form's field and submits the form.
  bool submitWith(BrowserSession& browser, const std::string& password) {
    return browser.submitAndWait("document.forms[0].password.value = " + js(password) +
                                 "; document.forms[0].querySelector('input[type=submit]').click()");
  }
  bool waitForReload(int n) {
    for (int i = 0; i < 500; ++i) {
      if (count(daemon_.log(), "Config::reload() started") >= n) return true;
      daemon_.waitForLog("Config::reload() started", 20);
    }
    return false;
  }
  std::string browser_, password_;
  DaemonHarness daemon_;
};

TEST_F(EditorBrowserTest, UntickAFlagWithWrongThenRightPassword) {
  BrowserSession browser(browser_, "en-US,en");
  ASSERT_TRUE(browser.ok()) << browser.error();
  ASSERT_TRUE(browser.navigate(url("/config/options.html"))) << browser.error();
  EXPECT_EQ(browser.evaluate("String(document.querySelector('input[type=checkbox]"
                             "[name=anonymousUse]').checked)"),
            "true");
  keep(browser, "editor-options-en");
  std::string before = configFile();

  // Unticked, wrong password: refused in red, nothing written.
  browser.evaluate("document.querySelector('input[type=checkbox][name=anonymousUse]').click()");
  ASSERT_TRUE(submitWith(browser, password_ + "x")) << browser.error();
  EXPECT_TRUE(has(browser.shownText(), "Invalid password")) << browser.shownText();
  EXPECT_EQ(browser.evaluate("(() => { for (const f of document.querySelectorAll('font'))"
                             " if (f.textContent === 'Invalid password')"
                             " return getComputedStyle(f).color; return ''; })()"),
            "rgb(255, 0, 0)");
  EXPECT_EQ(browser.evaluate("document.forms[0].password.value"), "");  // not sent back
  keep(browser, "editor-wrong-password-en");
  EXPECT_EQ(configFile(), before);

  // Right password while a client is connected: saved, the reload waits.
  {
    ProtocolClient client(daemon_.port());
    ASSERT_TRUE(client.greeting().ok());
    // The page that came back still shows the unticked box as typed.
    EXPECT_EQ(browser.evaluate("String(document.querySelector('input[type=checkbox]"
                               "[name=anonymousUse]').checked)"),
              "false");
    ASSERT_TRUE(submitWith(browser, password_)) << browser.error();
    std::string shown = browser.shownText();
    EXPECT_TRUE(has(shown, "Reload config pending")) << shown;
    EXPECT_TRUE(has(shown, "The new settings take effect when the last client has left."));
    EXPECT_FALSE(has(shown, password_));
    keep(browser, "editor-pending-en");
    EXPECT_TRUE(has(configFile(), "\nanonymousUse=off\n")) << configFile();
    EXPECT_EQ(configFile().size(), before.size() + std::string("anonymousUse=off\n").size());
  }
  // The client left: the reload ran and the new value is in force.
  ASSERT_TRUE(waitForReload(2)) << daemon_.log();
  ProtocolClient after(daemon_.port());
  EXPECT_FALSE(after.greeting().has("HINT anonymousUse"));
  after.close();
  ASSERT_TRUE(browser.navigate(url("/config/options.html")));
  EXPECT_FALSE(has(browser.shownText(), "Reload config pending"));
  EXPECT_EQ(browser.evaluate("String(document.querySelector('input[type=checkbox]"
                             "[name=anonymousUse]').checked)"),
            "false");
}

TEST_F(EditorBrowserTest, DriveSpeedAndPassword) {
  BrowserSession browser(browser_, "de-DE,de");
  ASSERT_TRUE(browser.ok()) << browser.error();
  ASSERT_TRUE(browser.navigate(url("/config/writers.html"))) << browser.error();
  std::string shown = browser.shownText();
  EXPECT_TRUE(has(shown, "CD-ROM(s) und CD-Brenner")) << shown;
  EXPECT_TRUE(has(shown, "PLEXTOR")) << shown;
  std::string name = browser.evaluate("document.querySelector('select[name$=\".CD-R\"]').name");
  ASSERT_EQ(name.rfind("device.", 0), 0u) << name;
  EXPECT_EQ(browser.evaluate("document.querySelector('select[name$=\".CD-R\"]').value"), "8");
  keep(browser, "editor-writers-de");

  browser.evaluate("document.querySelector('select[name$=\".CD-R\"]').value = '24'");
  ASSERT_TRUE(submitWith(browser, password_)) << browser.error();
  EXPECT_TRUE(has(browser.shownText(), "Die neuen Einstellungen gelten.")) << browser.shownText();
  EXPECT_TRUE(has(configFile(), "\n" + name + "=24\n")) << configFile();
  EXPECT_EQ(browser.evaluate("document.querySelector('select[name$=\".CD-R\"]').value"), "24");
  // In force: the drives' highest CD-R speed is what clients are offered.
  ProtocolClient client(daemon_.port());
  EXPECT_TRUE(client.greeting().has("HINT maxSpeed 24"));
  client.close();

  // A new password, typed twice; then only the new one opens the editor.
  ASSERT_TRUE(browser.navigate(url("/config/password.html")));
  keep(browser, "editor-password-de");
  const std::string fresh = "Neu-2026 x";
  browser.evaluate("document.forms[0].newPassword.value = " + js(fresh) +
                   "; document.forms[0].newPassword2.value = " + js(fresh));
  ASSERT_TRUE(submitWith(browser, password_)) << browser.error();
  EXPECT_TRUE(has(browser.shownText(), "Gespeichert")) << browser.shownText();
  EXPECT_EQ(DaemonHarness::readFile(daemon_.path("etc/password")), fresh);
  EXPECT_EQ(browser.evaluate("document.forms[0].newPassword.value"), "");

  ASSERT_TRUE(browser.navigate(url("/config/cache.html")));
  browser.evaluate("document.forms[0].maxOpenSessions.value = '4'");
  ASSERT_TRUE(submitWith(browser, password_));
  EXPECT_TRUE(has(browser.shownText(), "Invalid password"));
  browser.evaluate("document.forms[0].maxOpenSessions.value = '4'");
  ASSERT_TRUE(submitWith(browser, fresh));
  EXPECT_TRUE(has(browser.shownText(), "Gespeichert")) << browser.shownText();
  EXPECT_TRUE(has(configFile(), "\nmaxOpenSessions=4\n")) << configFile();
}

// The editor's pages as a person sees them, in both languages.
TEST_F(EditorBrowserTest, Screenshots) {
  for (const char* languages : {"en", "de"}) {
    BrowserSession browser(browser_, languages);
    ASSERT_TRUE(browser.ok()) << browser.error();
    for (const char* page : {"index", "features", "server", "directories", "cache", "writers",
                             "programs", "options", "password"}) {
      ASSERT_TRUE(browser.navigate(url(std::string("/config/") + page + ".html")))
          << page << ": " << browser.error();
      std::string shown = browser.shownText();
      EXPECT_FALSE(has(shown, "does not exist")) << page;
      EXPECT_EQ(browser.evaluate("String(document.querySelectorAll('input[name=password]')"
                                 ".length)"),
                std::string(page) == "index" ? "0" : "1")
          << page;
      keep(browser, std::string("editor-") + page + "-" + languages);
    }
  }
}

}  // namespace
