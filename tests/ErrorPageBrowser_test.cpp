// The error page and the status page as a person sees them in headless
// Chromium: a missing page (where the "Settings" entry once led to a bare
// "Error 404") shows the site's header and menu and leads back; the status
// page's spool table has its column labels. With REDODORUD_SCREENSHOTS
// naming a directory the pages are saved there as PNG files, otherwise in
// the test's instance.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/BrowserSession.h"
#include "tests/DaemonHarness.h"

namespace {

namespace fs = std::filesystem;

class ErrorPageBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    browser_ = BrowserSession::findChromium();
    if (browser_.empty())
      GTEST_SKIP() << "chromium is not installed (Debian package \"chromium\"): test skipped";
    fs::copy((fs::path(__FILE__).parent_path().parent_path() / "www").string(),
             daemon_.path("http"),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    daemon_.start();
  }
  std::string url(const std::string& uri) {
    return "http://127.0.0.1:" + std::to_string(daemon_.port()) + uri;
  }
  void keep(BrowserSession& browser, const std::string& name) {
    const char* dir = getenv("REDODORUD_SCREENSHOTS");
    std::string path =
        dir != nullptr ? std::string(dir) + "/" + name + ".png" : daemon_.path(name + ".png");
    if (dir != nullptr) fs::create_directories(dir);
    EXPECT_TRUE(browser.screenshot(path)) << name << ": " << browser.error();
  }
  std::string browser_;
  DaemonHarness daemon_;
};

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(ErrorPageBrowserTest, AMissingPageKeepsTheMenuAndLeadsBack) {
  BrowserSession browser(browser_, "en-US,en");
  ASSERT_TRUE(browser.ok()) << browser.error();
  ASSERT_TRUE(browser.navigate(url("/config/no-such-page.html"))) << browser.error();
  std::string shown = browser.shownText();
  for (const char* part : {"Error 404: Not Found", "There is no such page on this server.",
                           "Settings", "About", "Back to the status page"})
    EXPECT_TRUE(has(shown, part)) << part << "\n" << shown;
  // The site's style sheet reached it: the menu is laid out like on every page.
  EXPECT_EQ(browser.evaluate("document.querySelectorAll('div.nav a').length"), "5");
  EXPECT_EQ(browser.evaluate("document.title"), "REDodorud - Error 404: Not Found");
  keep(browser, "error-404");

  // The way back works.
  ASSERT_TRUE(browser.submitAndWait(
      "[...document.querySelectorAll('a')].find(a => a.textContent == 'Back to the status "
      "page').click()"))
      << browser.error();
  EXPECT_TRUE(has(browser.shownText(), "Server status"));
}

TEST_F(ErrorPageBrowserTest, TheStatusPageLabelsTheSpoolTable) {
  BrowserSession browser(browser_, "de-DE,de");
  ASSERT_TRUE(browser.ok()) << browser.error();
  ASSERT_TRUE(browser.navigate(url("/status.html"))) << browser.error();
  std::string spool = browser.evaluate(
      "[...document.querySelectorAll('h2')].find(h => h.textContent == 'Spool-Verzeichnis')"
      ".nextElementSibling.rows[0].innerText");
  EXPECT_EQ(spool, "jetzt\thöchstens") << browser.shownText();
  keep(browser, "status-de");
  BrowserSession english(browser_, "en-US,en");
  ASSERT_TRUE(english.navigate(url("/status.html"))) << english.error();
  EXPECT_TRUE(has(english.shownText(), "now\tmaximum")) << english.shownText();
  keep(english, "status-en");
}

}  // namespace
