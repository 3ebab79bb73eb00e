/*
 * Renders a single configuration with two drives and markup in a value, then checks the page from
 * its fixed head to its closing tags. The last loop looks for fragments that must be absent, so
 * filtering and escaping are tested on the same page.
 */
#include "web/ConfigPage.h"

#include "config/Writer.h"
#include "web/WebTestFixture.h"

namespace {

class ConfigPageTest : public WebFixture {};

TEST_F(ConfigPageTest, ListsTheSettingsAsEscapedHtml) {
  Config& config = configure("organization=<b>Acme & Co</b>\neMailOnError=admin@example.org\n");
  Writer a, b;
  a.id = "0,3,0";
  b.id = "ATAPI:0,1,0";
  config.setWriters({a, b}, false, 8);
  std::string page = ConfigPage::render(config);
  // A search with rfind from position 0 can match only at the start, so 0 means the page begins
  // with this text.
  EXPECT_EQ(page.rfind("<html>\n<head><title>Configuration of REDodorud</title></head><body>\n\n"
                       "<h1>Configuration of REDodorud</h1>\n\n<h2>1. Features</h2>\n",
                       0),
            0u);
  // The heading's end directly before CDwriters proves that no other entry is listed ahead of it.
  EXPECT_TRUE(has(page, "</h2>\nCDwriters = 0,3,0;ATAPI:0,1,0<br>\n"));
  EXPECT_TRUE(has(page, "<h2>2. Server</h2>\n"));
  EXPECT_TRUE(has(page, "portNo = 12411<br>\n"));
  EXPECT_TRUE(has(page, "organization = &lt;b&gt;Acme &amp; Co&lt;/b&gt;<br>\n"));
  // The two closing lines have 8 characters each, hence 16.
  EXPECT_EQ(page.substr(page.size() - 16), "</body>\n</html>\n");
  // A public page: no paths, no accounts of the server, no mail address,
  // no section that would be left empty.
  for (const char* hidden : {"user =", "group =", "spoolDir", "logDir", "Directories", "Programs",
                             "cdrecordPath", "admin@", "#debug", "= /"})
    EXPECT_FALSE(has(page, hidden)) << hidden << " in " << page;
}

}  // namespace
