/*
 * Tests the page engine end to end: each test sets up a configuration, writes templates, includes
 * and message files into the web directory and compares the page built from them. configure()
 * comes first, since the pages read their settings from the global Config. Files rewritten in the
 * middle of a test show up in the next build. Most tests go through the two build helpers, and the
 * URI they pass decides which steps run, independently of the file name.
 */
#include "web/PageBuilder.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "web/Status.h"
#include "web/WebTestFixture.h"

namespace {

// Both helpers take the file relative to the web directory and the URI separately, so one template
// can be built as a status page, an editor page or a plain one.
class PageBuilderTest : public WebFixture {
 protected:
  // For tests that need their own request, either to set its Host or to look at the language
  // stored in it afterwards.
  std::string build(const std::string& file, const std::string& uri, HTTPRequest& request,
                    int interval = 0) {
    return PageBuilder::buildPage(http_ + "/" + file, request, uri, interval);
  }
  std::string build(const std::string& file, const std::string& uri,
                    const std::string& languages = "", int interval = 0) {
    auto request = getRequest(uri, languages);
    return build(file, uri, *request, interval);
  }
};

// The table runs from exact matches to fallbacks. "fr" does not pick the fr_CA variant, "fr-ca"
// finds it despite the lower-case country, and for the last entry the q values put de before it.
TEST_F(PageBuilderTest, LocalizedFileFollowsThePreferredLanguages) {
  configure();
  writeHttp("status.html", "english");
  writeHttp("status_de.html", "deutsch");
  writeHttp("status_fr_CA.html", "canadien");
  struct Case {
    const char* languages;
    const char* page;
  } cases[] = {
      {"de-DE, de, en", "deutsch"},  // no de_DE variant: the next entry, de, has one
      {"en, de", "english"},         // plain en stops at the base file
      {"en-US, de", "deutsch"},      // en with a country does not stop
      {"fr-ca", "canadien"},
      {"fr", "english"},
      {"", "english"},
      {"it;q=0.5, de;q=0.7", "deutsch"},
  };
  // The neutral URI keeps the status page steps out, so the result is the bare content of the
  // chosen file.
  for (const Case& c : cases)
    EXPECT_EQ(build("status.html", "/x.html", c.languages), c.page) << c.languages;
}

TEST_F(PageBuilderTest, LocalizedLookupSplitsOnlyTheFileName) {
  configure();
  auto request = getRequest("/", "de");
  // A "." in a directory name is not the file's ending.
  EXPECT_EQ(PageBuilder::findLocalizedFile("/a.b/head", *request), "/a.b/head");
  // Now a variant exists. The dot belongs to the directory, so the name tried is x.y/head_de; a
  // split at that dot would look for x_de.y/head.
  std::filesystem::create_directories(http_ + "/x.y");
  writeHttp("x.y/head_de", "k");
  EXPECT_EQ(PageBuilder::findLocalizedFile(http_ + "/x.y/head", *request), http_ + "/x.y/head_de");
}

TEST_F(PageBuilderTest, IncludesReplaceHeadBodyAndEnd) {
  configure();
  // The includes carry the tags they replace, as fill expects; otherwise the page would lose its
  // <head> or <body>.
  writeHttp("head", "<head><style>s</style>");
  writeHttp("header", "<body><div>top</div>");
  writeHttp("footer", "<div>bottom</div></body>");
  writeHttp("page.html", "<html><head><title>t</title></head><body>main</body></html>");
  EXPECT_EQ(build("page.html", "/page.html"),
            "<html><head><style>s</style><title>t</title></head><body><div>top</div>main"
            "<div>bottom</div></body></html>");

  // An empty include is not used; a missing one fails the page.
  writeHttp("header", "");
  EXPECT_TRUE(has(build("page.html", "/page.html"), "</head><body>main"));
  // The page has a <body>, so the footer is still required although the header is empty by now.
  std::filesystem::remove(http_ + "/footer");
  EXPECT_EQ(thrownMessage([&] { build("page.html", "/page.html"); }),
            "Cannot open " + http_ + "/footer");
  // The template is read before any include, so its own path is the one reported, not that of the
  // missing footer.
  EXPECT_EQ(thrownMessage([&] { build("missing.html", "/missing.html"); }),
            "Cannot open " + http_ + "/missing.html");
}

TEST_F(PageBuilderTest, RefreshLineFollowsHeadWithHostAndPort) {
  configure();
  // With an empty include the page's own <head> stays, and the refresh line attaches to it. The
  // page has no <body>, so no header or footer file is needed.
  writeHttp("head", "");
  writeHttp("status.html", "<html><head><title>s</title></head></html>");
  std::string page = build("status.html", "/status.html", "", 30);
  EXPECT_TRUE(has(page,
                  "<head>\n<meta http-equiv=\"Refresh\" content=\"30; "
                  "url=http://burner:12411/status.html?interval=30\"><title>"))
      << page;
  // The default interval of 0 means no refresh line.
  EXPECT_FALSE(has(build("status.html", "/status.html"), "Refresh"));
}

TEST_F(PageBuilderTest, PlaceholdersAndServerWithoutHost) {
  configure();
  writeHttp("p.html",
            "@PRODUCT@ @VERSION@ @SERVER@:@PORT@ [@LOCALES@] @CONFIGDIR@/x @HTTPDIR@/y "
            "@StringBufferNo@");
  // The list is ordered by q value, so fr with 0.8 comes before en with 0.5, and the country is
  // written in capitals: "de_DE, fr, en".
  auto request = getRequest("/p.html", "de-de, en;q=0.5, fr;q=0.8");
  std::string page = build("p.html", "/p.html", *request);
  EXPECT_TRUE(
      has(page, "REDodorud 2.6.0 burner:12411 [de_DE, fr, en] " + dir_ + "/x " + http_ + "/y "))
      << page;
  // The count changes with every run, so the test checks just that the placeholder is gone.
  EXPECT_FALSE(has(page, "@StringBufferNo@"));

  // The third argument is the Host. With an empty one @SERVER@ stays as written while the port is
  // still filled.
  auto hostless = getRequest("/p.html", "", "");
  EXPECT_TRUE(has(build("p.html", "/p.html", *hostless), "@SERVER@:12411"));

  // A Host header is the client's text: it goes in escaped.
  auto evil = getRequest("/p.html", "", "\"><script>x</script>");
  EXPECT_TRUE(has(build("p.html", "/p.html", *evil), "&quot;&gt;&lt;script&gt;"));
}

TEST_F(PageBuilderTest, LanguageFromTheClientMessageFiles) {
  configure();
  // An empty file will do, because the language choice tests for existence and does not read it.
  writeHttp("Lumbrin/i18n/Messages_de.properties", "");
  writeHttp("j.jnlp", "lang=@LANGUAGE@ country=@COUNTRY@");
  // There is no file for fr or de_AT, so the third entry, de, is taken and the country stays
  // empty.
  auto request = getRequest("/j.jnlp", "fr, de-AT, de");
  EXPECT_EQ(build("j.jnlp", "/j.jnlp", *request), "lang=de country=");
  EXPECT_EQ(request->chosenLanguage(), "de");
  writeHttp("Lumbrin/i18n/Messages_fr_CA.properties", "");
  // A new request is needed here: the previous one already holds "de" and would keep it.
  auto canadian = getRequest("/j.jnlp", "fr-CA");
  EXPECT_EQ(build("j.jnlp", "/j.jnlp", *canadian), "lang=fr country=CA");
  auto none = getRequest("/j.jnlp", "it");
  EXPECT_EQ(build("j.jnlp", "/j.jnlp", *none), "lang= country=");
}

TEST_F(PageBuilderTest, TranslationByPreferredTablesThenDefault) {
  configure();
  // The default table. A backslash at the line end joins the next line, so "one " and "two" become
  // "one two".
  writeHttp("messages", "Sessions = Sessions\nDate = Date\nLong = one \\\ntwo\n");
  // No Date entry, so the German page falls back to the default table for it. The continued line
  // keeps its leading space, which gives the two blanks in "eins  zwei".
  writeHttp("messages_de", "Sessions = Sitzungen\nLong = eins \\\n zwei\n");
  writeHttp("messages_en", "Date = the date\n");
  writeHttp("t.html",
            "<i18n>Sessions</i18n>|<i18n>Date</i18n>|<i18n>Long</i18n>|<i18n>Other</i18n>");
  EXPECT_EQ(build("t.html", "/t.html", "de"), "Sitzungen|Date|eins  zwei|Other");
  // Plain en ends the list: Date comes from messages_en, but Sessions comes from the default table
  // and not from messages_de. "Other" is in no table and shows its key.
  EXPECT_EQ(build("t.html", "/t.html", "en, de"), "Sessions|the date|one two|Other");
  EXPECT_EQ(build("t.html", "/t.html"), "Sessions|Date|one two|Other");
}

TEST_F(PageBuilderTest, DatesTimeAndLatin1) {
  configure();
  writeHttp("d.html", "<yyyy/>-<mm/>-<dd/> <time/>");
  // Lacks <dd/>, the tag that switches date filling on, so both tags are expected back unchanged.
  writeHttp("y.html", "<yyyy/> <mm/>");
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  std::string page = build("d.html", "/d.html");
  // Checked by shape, because the clock may move on between the test's own reading and the build.
  EXPECT_TRUE(std::regex_match(page, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d")))
      << page;
  EXPECT_EQ(page.substr(0, 4), std::to_string(local.tm_year + 1900));
  EXPECT_EQ(build("y.html", "/y.html"), "<yyyy/> <mm/>");

  writeHttp("u.html", "charset=utf-8 sch\xF6n \xE4");
  writeHttp("l.html", "charset=latin1 sch\xF6n");
  // Just byte F6 is converted; E4 stays a single byte even in a page that mentions utf-8.
  EXPECT_EQ(build("u.html", "/u.html"), "charset=utf-8 sch\xC3\xB6n \xE4");
  EXPECT_EQ(build("l.html", "/l.html"), "charset=latin1 sch\xF6n");
}

// The status page's session dates come in the page's language: the
// "dateFormat" of the first message table that has one (the sessions log's
// "20270103" misled).
TEST_F(PageBuilderTest, SessionDatesInThePagesLanguage) {
  configure();
  writeHttp("messages", "dateFormat = YYYY-MM-DD\n");
  writeHttp("messages_de", "dateFormat = D.M.YYYY\n");
  // Two valid dates, one content that is not eight characters long and one tag without an end. The
  // third loses its tags; the fourth is left as it is.
  writeHttp("s.html", "<date>20270103</date>|<date>20261231</date>|<date>bad</date>|<date>x");
  EXPECT_EQ(build("s.html", "/s.html", "de"), "3.1.2027|31.12.2026|bad|<date>x");
  // There is no messages_en file, so the format comes from the default table.
  EXPECT_EQ(build("s.html", "/s.html", "en"), "2027-01-03|2026-12-31|bad|<date>x");
}

TEST_F(PageBuilderTest, StatusPageMarkersAndCounter) {
  configure();
  writeHttp("status.html",
            "#@STATUSNO@<!-- connects -->|<!-- statistics -->|<!-- CDROMs -->|<!-- writers -->");
  // The counter belongs to the process and other tests raise it too, so the test compares against
  // its value at the start.
  int before = PageBuilder::statusPageCount();
  std::string page = build("status.html", "/status.html");
  EXPECT_TRUE(has(page, "#" + std::to_string(before + 1) + "<tr>\n"));
  EXPECT_TRUE(has(page, "Connections"));
  EXPECT_TRUE(has(page, "Written"));
  EXPECT_FALSE(has(page, "<!--"));
  // The markers belong to the status page only.
  EXPECT_TRUE(has(build("status.html", "/other.html"), "<!-- connects -->"));
  // Building the same file as /other.html did not count: the URI decides, not the file.
  EXPECT_EQ(PageBuilder::statusPageCount(), before + 1);
}

TEST_F(PageBuilderTest, AboutPageReplacesTheTemplate) {
  configure();
  // The literals are split because a hex escape takes in all hex digits that follow. Unsplit, the
  // "be" of "ber" would become part of the escape after \x9C.
  writeHttp("messages_de",
            "About = \xC3\x9C"
            "ber\nTranslator(s) = \xC3\x9C"
            "bersetzer\n");
  // The content is thrown away, but the file has to exist since buildPage reads it before fill
  // replaces the text.
  writeHttp("about.html", "ignored");
  for (const char* include : {"head", "header", "footer"}) writeHttp(include, "");
  std::string page = build("about.html", "/about.html", "de");
  // Searching backwards from position 0 can match at the very start alone, which makes this a test
  // for a prefix.
  EXPECT_EQ(page.rfind("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">", 0), 0u);
  EXPECT_TRUE(has(page,
                  "<title>REDodorud - \xC3\x9C"
                  "ber</title>"));
  EXPECT_TRUE(has(page, "REDodorud 2.6.0"));
  EXPECT_TRUE(has(page,
                  "\xC3\x9C"
                  "bersetzer"));
  for (const char* tool : {"cdrdao", "dvd+rw-tools", "mpg123", "ogg123", "sox", "mkisofs"})
    EXPECT_TRUE(has(page, std::string(">") + tool + "</a>")) << tool;
}

TEST_F(PageBuilderTest, ConfigurationErrorBoxInTheHeader) {
  configure("noSuchKey=1\n");
  // An assertion that ends the test, because everything below relies on the unknown key having
  // produced an error state of 100 or more.
  ASSERT_GE(Config::get().reloadState().state, 100);
  writeHttp("header", "<body><h1>top</h1>");
  writeHttp("footer", "");
  writeHttp("p.html", "<body>x</body>");
  std::string page = build("p.html", "/p.html");
  EXPECT_TRUE(has(page,
                  "<body><h1>top</h1><table bgcolor=\"#FF8080\" cellspacing=5 width=\"100%\">\n"
                  "<tr><td><b>Server Configuration Error</b></td></tr>\n<tr><td>Error in "))
      << page;
  // No message table exists, so "Solve" appears as its own key, and the link leads to the general
  // help page.
  EXPECT_TRUE(has(page,
                  "&nbsp;&nbsp;<a href=\"/config/error/help.html\">Solve...</a></td></tr>\n"
                  "</table>\n<br>\nx"))
      << page;
  std::filesystem::create_directories(http_ + "/config/error");
  writeHttp("config/error/e.html", "<body>x</body>");
  // The header with its box is still included here; below /config/error just the link is left out.
  EXPECT_FALSE(has(build("config/error/e.html", "/config/error/e.html"), "Solve"));
}

TEST_F(PageBuilderTest, EditorPagesFillItemValuesAndCheckBoxes) {
  // The value holds a quote and a "<", both of which have to arrive escaped inside the value
  // attribute.
  configure("cdrdaoArgs=-a\"b<c\n");
  // The two lone "@" signs are 34 characters apart, over the limit of 23, and the long comment's
  // end begins 42 characters after its start, over the limit of 29. Neither is taken for an item.
  writeHttp("config/p.html",
            "<input value=\"@cdrdaoArgs@\"> <!-- anonymousUse --> "
            "<!-- a comment long enough to be no marker --> "
            "mail@ the next one is far enough away @ "
            "<!-- firstErrorHelp --><!-- writeBox -->");
  writeHttp("config/writeBox", "");
  std::string page = build("config/p.html", "/config/p.html");
  EXPECT_TRUE(has(page, "<input value=\"-a&quot;b&lt;c\">")) << page;
  EXPECT_TRUE(has(page,
                  "<input type=\"hidden\" name=\"anonymousUse\" value=\"off\">"
                  "<input type=\"checkbox\" name=\"anonymousUse\" value=\"on\" "
                  "checked=\"checked\"> anonymousUse"))
      << page;
  // Markers without content vanish instead of being taken for item names.
  EXPECT_TRUE(has(page, "<!-- a comment long enough to be no marker --> mail@ the next"));
  EXPECT_FALSE(has(page, "firstErrorHelp"));
  EXPECT_FALSE(has(page, "writeBox"));

  // spoolDir is an item but not a flag, so the check box rule refuses it instead of leaving the
  // comment in place.
  writeHttp("config/q.html", "<!-- spoolDir -->");
  EXPECT_EQ(thrownMessage([&] { build("config/q.html", "/config/q.html"); }),
            "invalid item in getEditorBoolean");
  writeHttp("config/r.html", "@nosuch@");
  EXPECT_EQ(thrownMessage([&] { build("config/r.html", "/config/r.html"); }),
            "nosuch does not exist");
  // Outside the editor the same markers stay as they are.
  writeHttp("r.html", "@nosuch@ <!-- spoolDir -->");
  EXPECT_EQ(build("r.html", "/r.html"), "@nosuch@ <!-- spoolDir -->");
}

// Markers and placeholders that other steps fill are no item names, and
// values are written so that those steps leave them as they are stored.
TEST_F(PageBuilderTest, EditorPagesLeaveKnownMarkersAndPlaceholdersAlone) {
  // The setting plays two parts: the logo step fills its placeholders for the image address, while
  // the form field has to show the stored text unfilled.
  configure("logoURL=http://@SERVER@:@PORT@/penguin.png\n");
  writeHttp("config/p.html",
            "<title>@PRODUCT@ @VERSION@</title><!-- logo --> <!-- menu -->"
            "<input value=\"@logoURL@\"> on @SERVER@:@PORT@ <!-- message anonymousUse -->.");
  writeHttp("config/menu", "");
  std::string page = build("config/p.html", "/config/p.html");
  EXPECT_TRUE(has(page, "<title>REDodorud 2.6.0</title><img align=\"right\""));
  // The stored text reaches the form, "@" as a character reference.
  EXPECT_TRUE(has(page, "<input value=\"http://&#64;SERVER&#64;:&#64;PORT&#64;/penguin.png\">"))
      << page;
  EXPECT_TRUE(has(page, " on burner:12411 .")) << page;  // an empty message
  // Messages go in as HTML, so the bold tags are expected unescaped.
  Config::get().setMessage("anonymousUse", String("<b>why</b>"));
  EXPECT_TRUE(has(build("config/p.html", "/config/p.html"), " <b>why</b>."));

  // Names too long for the "@" rule have a marker of their own.
  writeHttp("config/v.html",
            "[<!-- value DVDplusRW_formatSimulationPath -->] [@growisofsSimulationPath@]");
  // The first name has 30 letters and is reached through the value marker. The second has 23, one
  // more than the "@" rule takes, so it stays as written.
  EXPECT_EQ(build("config/v.html", "/config/v.html"),
            "[/home/REDodorud/bin/dvd+rw-format-dummy] [@growisofsSimulationPath@]");

  writeHttp("config/q.html", "<!-- message nosuch -->");
  EXPECT_EQ(thrownMessage([&] { build("config/q.html", "/config/q.html"); }),
            "nosuch does not exist");
  // A hint with an address in it stays text (not an item placeholder).
  writeHttp("config/h.html", "<!-- firstErrorHelp -->");
  // The pending state brings its own hint, which the firstErrorHelp marker then shows.
  Config::get().setPending();
  EXPECT_TRUE(has(build("config/h.html", "/config/h.html"), "Close all connections"));
}

}  // namespace
