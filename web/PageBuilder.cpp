/*
 * Turns a template text into a finished page by running one string through a fixed chain of
 * search-and-replace steps, where each step sees what the earlier ones inserted. The order
 * therefore carries meaning: live tables and editor fields go in first, then the head, header and
 * footer includes, then placeholders, then translation, and dates and times after that. The editor
 * rules run before those three includes arrive, so "@...@" and comments in them are not read as
 * item names. Text from the includes and the logo setting, in turn, still gets its placeholders
 * filled. What outlasts a call here is the status page counter and the language choice written
 * into the request.
 */
#include "web/PageBuilder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <vector>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/ProductInfo.h"
#include "core/StringBuffer.h"
#include "core/Util.h"
#include "web/ConfigPage.h"
#include "web/EditorMarkup.h"
#include "web/FileCache.h"
#include "web/HTTPRequest.h"
#include "web/MessageTable.h"
#include "web/Status.h"

namespace {

// Atomic because pages are built on several connection threads. The increment in fill returns the
// new value, so two pages built at once get different numbers.
std::atomic<int> statusPages{0};

bool exists(const std::string& path) {
  struct stat info;
  // Any stat failure counts as absent, and a directory counts as present.
  return ::stat(path.c_str(), &info) == 0;
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

bool startsWith(const std::string& text, std::string_view start) {
  // A text shorter than the start compares unequal instead of failing, and an empty start matches
  // every text.
  return text.compare(0, start.size(), start) == 0;
}

// "de" or "de_DE" for a preferred language.
std::string languageName(const HTTPRequest::Language& language) {
  std::string name(language.language());
  if (language.hasCountry()) name += "_" + std::string(language.country());
  return name;
}

std::string twoDigits(int value) {
  // Room for any 32-bit int: "-2147483648" takes 11 characters and the end mark. 7 becomes "07",
  // and values of more than two digits are written in full.
  char text[16];
  snprintf(text, sizeof text, "%02d", value);
  return text;
}

// An include of the web directory (localized); "" when the file is empty.
std::string include(const std::string& httpDir, const std::string& name,
                    const HTTPRequest& request) {
  return PageBuilder::readLocalized(httpDir + "/" + name, request);
}

// Placeholders and markers that later steps of buildPage fill, or that
// other pages use. On an editor page they are no item names: read
// literally, the item rules below would fail the page with "logo does not
// exist" for a header's logo marker left in place, and the same for
// "@PRODUCT@" in a title.
bool isKnownPlaceholder(std::string_view name) {
  static constexpr std::string_view kNames[] = {"AUTHOR",        "AUTHORHOME",
                                                "CONFIGDIR",     "COUNTRY",
                                                "HTTPDIR",       "LANGUAGE",
                                                "LOCALES",       "PORT",
                                                "PRODUCT",       "PROJECTHOME",
                                                "SERVER",        "STATUSNO",
                                                "VERSION",       "StringBufferExisting",
                                                "StringBufferNo"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// Checked by fillCheckboxes before it treats a comment as a flag item. A marker that a later or a
// different step fills has to be listed here, or an editor page containing it fails.
bool isKnownMarker(std::string_view name) {
  static constexpr std::string_view kNames[] = {"CDROMs", "config",   "connects", "firstErrorHelp",
                                                "logo",   "menu",     "sessions", "statistics",
                                                "store",  "writeBox", "writers"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// The editor's own markers: "<!-- message NAME -->" becomes the item's
// message (an HTML text the editor wrote, outside text in it escaped);
// "<!-- value NAME -->" the text of its editor value, as "@NAME@" does for
// names short enough for that rule (growisofsSimulationPath and
// DVDplusRW_formatSimulationPath are not).
void fillEditorMarkers(std::string& text, Config& config) {
  static constexpr std::string_view kMessage = "<!-- message ", kValue = "<!-- value ";
  size_t from = 0;
  for (;;) {
    size_t message = text.find(kMessage, from), value = text.find(kValue, from);
    // npos is the largest size_t, so min picks whichever marker comes first and gives npos when
    // neither is left. With a value marker at 10 and no message marker, open is 10.
    size_t open = std::min(message, value);
    if (open == std::string::npos) return;
    size_t begin = open + (open == message ? kMessage.size() : kValue.size());
    size_t close = text.find(" -->", begin);
    if (close == std::string::npos) return;
    std::string name = text.substr(begin, close - begin);
    std::string markup;
    if (open == message) {
      int index = config.findItem(name.c_str());
      // Thrown as a pointer, so a handler has to catch Exception*. The whole page is given up, not
      // just this marker.
      if (index < 0) throw new Exception(STR + name + " does not exist");
      markup = config.itemCopy(index).message().str();
    } else {
      // The escaping also writes "@" as a character reference. Otherwise fillItemValues, which
      // runs next over the whole text, would take a value such as "@SERVER@" for a placeholder.
      markup = EditorMarkup::escape(config.getEditorText(name.c_str()).view());
    }
    text.replace(open, close + 4 - open, markup);
    // Continues behind the inserted markup, so a marker inside a message is not expanded by this
    // loop.
    from = open + markup.size();
  }
}

// Step "item values" of the editor pages: "@name@" pairs at most 23
// characters apart name items and get their editor values.
void fillItemValues(std::string& text, Config& config) {
  // Fetched once before the loop, so all placeholders of the page are filled from the same set of
  // typed values.
  const std::map<std::string, std::string> typed = EditorMarkup::takeTyped();
  size_t from = 0;
  for (;;) {
    size_t first = text.find('@', from);
    if (first == std::string::npos) return;
    size_t second = text.find('@', first + 1);
    if (second == std::string::npos) return;
    std::string name = text.substr(first + 1, second - first - 1);
    // The distance includes one "@", so names have up to 22 characters. "@cdrdaoArgs@" has a
    // distance of 11 and is filled; growisofsSimulationPath has 23 letters, a distance of 24, and
    // is skipped.
    if (second - first > 23 || isKnownPlaceholder(name)) {
      // Both signs of a skipped pair are used up. In "@SERVER@:@PORT@" the closing sign would
      // otherwise pair with the next opening one and ":" would be looked up as an item.
      from = second + 1;
      continue;
    }
    // A refused value is shown as it was typed (the item keeps its old
    // value); the name must still be an item.
    std::string value = EditorMarkup::escape(config.getEditorText(name.c_str()).view());
    if (auto shown = typed.find(name); shown != typed.end())
      value = EditorMarkup::escape(shown->second);
    text.replace(first, second - first + 1, value);
    from = first + value.size();
  }
}

// Step "check boxes" of the editor pages: "<!-- name -->" markers whose end
// begins at most 29 characters after their start name flag items.
void fillCheckboxes(std::string& text) {
  size_t from = 0;
  for (;;) {
    size_t open = text.find("<!-- ", from);
    if (open == std::string::npos) return;
    size_t close = text.find(" -->", open + 5);
    if (close == std::string::npos) return;
    std::string name = text.substr(open + 5, close - open - 5);
    // The distance includes the five characters of the opening, which leaves 24 for the name.
    // Longer comments are taken as ordinary HTML comments and stay.
    if (close - open > 29 || isKnownMarker(name)) {
      // Moves on by one character rather than past the end, so a marker that opens inside a long
      // comment is still found.
      from = open + 1;
      continue;
    }
    std::string markup = EditorMarkup::checkboxMarkup(name);
    text.replace(open, close + 4 - open, markup);
    from = open + markup.size();
  }
}

// Builds the box that fill appends to the header. It goes in before the translation step, which is
// what resolves the <i18n> keys written here.
std::string configurationBox(const Config::ReloadState& reload, const std::string& uri) {
  // States from 100 up are errors with a red box; lower ones are warnings with a yellow box.
  bool error = reload.state > 99;
  std::string colour = error ? "\"#FF8080\"" : "\"#FFFF80\"";
  std::string word = error ? "Error" : "Warning";
  std::string link;
  // Pages below /config/error already are the help, so they get no link to it.
  if (!startsWith(uri, "/config/error")) {
    std::string target = (startsWith(reload.hint, "/") || startsWith(reload.hint, "http://"))
                             ? Status::escape(reload.hint)
                             : "/config/error/help.html";
    link = "&nbsp;&nbsp;<a href=\"" + target + "\"><i18n>Solve</i18n>...</a>";
  }
  return "<table bgcolor=" + colour + " cellspacing=5 width=\"100%\">\n" +
         "<tr><td><b>Server Configuration " + word + "</b></td></tr>\n" + "<tr><td>" +
         // The fixed state is a message key; a configuration error's text is
         // shown as it is.
         (reload.status == "Reload config pending" ? "<i18n>Reload config pending</i18n>"
                                                    : Status::escape(reload.status)) +
         link + "</td></tr>\n" + "</table>\n<br>\n";
}

// The callers replace the placeholder together with its following slash, so exactly one has to
// come back: "/etc" and "/etc/" both turn "@CONFIGDIR@/x" into "/etc/x".
std::string withSlash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace

int PageBuilder::statusPageCount() { return statusPages.load(); }

int PageBuilder::replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // An empty pattern is found at every position without moving forward, so the loop below would
  // not end.
  if (from.empty()) return 0;
  size_t at = text.find(from);
  if (at == std::string::npos) return 0;
  // One pass into a new text keeps large pages linear.
  std::string out;
  // Sized for one replacement; with more of them the string grows as needed.
  out.reserve(text.size() + to.size());
  size_t last = 0;
  int count = 0;
  while (at != std::string::npos) {
    out.append(text, last, at - last);
    out.append(to);
    last = at + from.size();
    ++count;
    at = text.find(from, last);
  }
  out.append(text, last, std::string::npos);
  // The text is untouched until here, so `from` and `to` may even be views into it while the loop
  // runs.
  text = std::move(out);
  return count;
}

void PageBuilder::fillDates(std::string& text, const std::string& format) {
  static const std::string kOpen = "<date>", kClose = "</date>";
  std::string out;
  out.reserve(text.size());
  size_t last = 0;
  for (size_t at = text.find(kOpen); at != std::string::npos; at = text.find(kOpen, last)) {
    size_t end = text.find(kClose, at + kOpen.size());
    // An opening tag without an end stops the search, and the rest is copied below as it stands,
    // tag included.
    if (end == std::string::npos) break;
    std::string date = text.substr(at + kOpen.size(), end - at - kOpen.size());
    out.append(text, last, at - last);
    // Just the length is tested, not that the characters are digits. Content of another length
    // loses its tags and is otherwise kept.
    if (date.size() == 8) {
      // Letters of the format: YYYY the year, MM and DD with a leading
      // zero, M and D without.
      std::string year = date.substr(0, 4), month = date.substr(4, 2), day = date.substr(6, 2);
      // Two-letter forms are tried before single letters; the other way round "MM" would print the
      // month twice. For 20270103, "D.M.YYYY" gives "3.1.2027" and "YYYY-MM-DD" gives
      // "2027-01-03". Any M or D in the format is replaced, also inside a word.
      for (size_t i = 0; i < format.size();) {
        if (format.compare(i, 4, "YYYY") == 0) {
          out += year;
          i += 4;
        } else if (format.compare(i, 2, "MM") == 0 || format.compare(i, 2, "DD") == 0) {
          out += format[i] == 'M' ? month : day;
          i += 2;
        } else if (format[i] == 'M' || format[i] == 'D') {
          const std::string& part = format[i] == 'M' ? month : day;
          out += part[0] == '0' ? part.substr(1) : part;
          ++i;
        } else {
          out += format[i++];
        }
      }
    } else {
      out += date;
    }
    last = end + kClose.size();
  }
  out.append(text, last, std::string::npos);
  text = std::move(out);
}

std::string PageBuilder::findLocalizedFile(const std::string& path, const HTTPRequest& request) {
  if (request.languageCount() == 0) return path;
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory. For "/a.b/head" the ending is empty and
  // the variant is "/a.b/head_de"; for "/w/status.html" it is "/w/status_de.html".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = path.size();
  std::string stem = path.substr(0, dot), ending = path.substr(dot);
  for (int i = 0; i < request.languageCount(); ++i) {
    const HTTPRequest::Language& language = request.language(i);
    std::string candidate = stem + "_" + languageName(language) + ending;
    if (exists(candidate)) return candidate;
    if (language.language() == std::string_view("en") && !language.hasCountry() && exists(path))
      return path;
  }
  // Returned without checking that the file exists, so the read that follows reports a missing
  // page under its base name.
  return path;
}

std::string PageBuilder::readLocalized(const std::string& path, const HTTPRequest& request) {
  // The result is the caller's own string, so the steps of fill do not change the text FileCache
  // holds.
  return *FileCache::read(findLocalizedFile(path, request));
}

std::string PageBuilder::buildPage(const std::string& path, HTTPRequest& request,
                                   const std::string& uri, int interval) {
  // The template is read before fill starts, so a missing file throws without raising the status
  // page counter.
  return fill(readLocalized(path, request), request, uri, interval);
}

std::string PageBuilder::fill(std::string text, HTTPRequest& request, const std::string& uri,
                              int interval) {
  Config& config = Config::get();
  std::string httpDir = config.active(setting::httpDir).str();

  // Replaces the template before the shared steps, so the about page still gets its includes and
  // translation. Through buildPage the template file must exist all the same, because it is read
  // first.
  if (uri == "/about.html") text = Status::aboutPage().str();

  if (uri == "/status.html") {
    // The argument is evaluated whether or not the placeholder occurs, so each status page counts.
    replaceAll(text, "@STATUSNO@", std::to_string(++statusPages));
    Status& status = Status::instance();
    replaceAll(text, "<!-- CDROMs -->", status.cdromsTable().view());
    replaceAll(text, "<!-- connects -->", status.connectionsTable().view());
    replaceAll(text, "<!-- sessions -->", status.sessionsTable().view());
    replaceAll(text, "<!-- statistics -->", status.statisticsTable().view());
    replaceAll(text, "<!-- store -->", status.storeTable().view());
    replaceAll(text, "<!-- writers -->", status.writersTable().view());
  }

  // "/config.html" does not start with "/config/", so the listing inserted here is not searched
  // for item names.
  if (uri == "/config.html") replaceAll(text, "<!-- config -->", ConfigPage::render(config));

  // One copy serves both the hint and the header box, so the two describe the same reload state.
  Config::ReloadState reload = config.reloadState();
  if (startsWith(uri, "/config/")) {
    // A marker whose content is absent is removed: left in place, the check
    // box rule below would take it for an item name and fail the page.
    if (contains(text, "<!-- firstErrorHelp -->")) {
      // An HTML fragment by design; "@" is written as its character
      // reference so that the item rule below leaves the hint alone.
      std::string help = reload.hint;
      replaceAll(help, "@", "&#64;");
      // Square brackets in the hint frame a grey table: in "a [b] c" the b stands in its cell.
      replaceAll(help, "[", "\n<table bgcolor=#E0E0E0 cellpadding=10 width=\"100%\"><tr><td>\n");
      replaceAll(help, "]", "\n</tr></td></table>\n");
      replaceAll(text, "<!-- firstErrorHelp -->", help);
    }
    if (contains(text, "<!-- menu -->"))
      replaceAll(text, "<!-- menu -->", include(httpDir, "config/menu", request));
    if (contains(text, "<!-- writeBox -->"))
      replaceAll(text, "<!-- writeBox -->", include(httpDir, "config/writeBox", request));
    if (contains(text, "<!-- writers -->"))
      replaceAll(text, "<!-- writers -->", EditorMarkup::writersTable());
    // These three run after the menu and writeBox includes, whose own fields are filled here as
    // well.
    fillEditorMarkers(text, config);
    fillItemValues(text, config);
    fillCheckboxes(text);
  }

  if (contains(text, "<head>")) {
    std::string head = include(httpDir, "head", request);
    // The include takes the place of the tag, so it has to bring its own "<head>"; the refresh
    // line below is attached to that tag. An empty include leaves the page's tag as it is.
    if (!head.empty()) replaceAll(text, "<head>", head);
    if (interval > 0) {
      std::string n = std::to_string(interval);
      replaceAll(text, "<head>",
                 "<head>\n<meta http-equiv=\"Refresh\" content=\"" + n +
                     "; url=http://@SERVER@:@PORT@/status.html?interval=" + n + "\">");
    }
  }

  // This test covers the footer too: a page whose body tag has attributes gets neither include nor
  // the configuration box.
  if (contains(text, "<body>")) {
    std::string header = include(httpDir, "header", request);
    if (!header.empty()) {
      if (!reload.status.empty()) header += configurationBox(reload, uri);
      replaceAll(text, "<body>", header);
    }
    std::string footer = include(httpDir, "footer", request);
    if (!footer.empty()) replaceAll(text, "</body>", footer);
  }

  replaceAll(text, "@AUTHORHOME@", product::kAuthorHome);
  replaceAll(text, "@AUTHOR@", product::kAuthor);

  if (contains(text, "@CONFIGDIR@")) {
    replaceAll(text, "@CONFIGDIR@/", withSlash(config.configDir()));
    replaceAll(text, "@HTTPDIR@/", withSlash(httpDir));
  }

  // Has to come before the @SERVER@ and @PORT@ steps, which fill those placeholders within the
  // logo address. Without a logo the marker stays as an invisible HTML comment.
  std::string logo = config.active(setting::logoURL).str();
  if (!logo.empty())
    replaceAll(text, "<!-- logo -->",
               // The administrator's own text, which may use the page's
               // placeholders ("http://@SERVER@:@PORT@/penguin.png").
               "<img align=\"right\" src=\"" + util::escapeHtml(logo) + "\" alt=\"Logo\">");

  if (contains(text, "@LANGUAGE@") || contains(text, "@COUNTRY@")) {
    // A choice already stored in the request is kept. Otherwise the first preferred language with
    // a client message file wins, and if there is none both placeholders become empty.
    if (request.chosenLanguage().empty()) {
      for (int i = 0; i < request.languageCount(); ++i) {
        const HTTPRequest::Language& language = request.language(i);
        if (exists(httpDir + "/Lumbrin/i18n/Messages_" + languageName(language) + ".properties")) {
          request.setChosenLanguage(String(language.language()),
                                    language.hasCountry() ? String(language.country()) : String());
          break;
        }
      }
    }
    replaceAll(text, "@LANGUAGE@", request.chosenLanguage().view());
    replaceAll(text, "@COUNTRY@", request.chosenCountry().view());
  }

  if (contains(text, "@LOCALES@")) {
    std::string locales;
    for (int i = 0; i < request.languageCount(); ++i) {
      if (i > 0) locales += ", ";
      locales += languageName(request.language(i));
    }
    replaceAll(text, "@LOCALES@", locales);
  }

  // Without a Host header the placeholder stays in the page.
  if (!request.host().empty()) replaceAll(text, "@SERVER@", Status::escape(request.host().view()));
  // The cast gives a port held as a negative 16-bit number its unsigned form, for example 40000
  // for -25536.
  replaceAll(text, "@PORT@",
             std::to_string(static_cast<unsigned short>(config.active(setting::portNo))));

  replaceAll(text, "@PRODUCT@", product::kName);
  replaceAll(text, "@PROJECTHOME@", product::kProjectHome);
  replaceAll(text, "@StringBufferExisting@", std::to_string(StringBuffer::alive()));
  replaceAll(text, "@StringBufferNo@", std::to_string(StringBuffer::totalCreated()));
  replaceAll(text, "@VERSION@", product::kVersion);

  // Noted before translation. Dates alone are enough to load the tables, because their format is a
  // message too.
  const bool dates = contains(text, "<date>");
  if (contains(text, "<i18n>") || dates) {
    // The tables come parsed from the cache; `held` keeps them alive while
    // the page is translated.
    std::vector<std::shared_ptr<const MessageTable>> held;
    for (int i = 0; i < request.languageCount(); ++i) {
      std::string name = "messages_" + languageName(request.language(i));
      std::string file = httpDir + "/" + name;
      if (exists(file)) held.push_back(FileCache::messages(file));
      // Plain English ends the list even if it has no file. For "en, de" the German table is not
      // asked, and missing keys fall to the default table added last.
      if (name == "messages_en") break;
    }
    if (exists(httpDir + "/messages")) held.push_back(FileCache::messages(httpDir + "/messages"));
    std::vector<const MessageTable*> tables;
    for (const auto& table : held) tables.push_back(table.get());
    MessageTable::translate(text, tables, kMaxTranslations);
    if (dates) {
      std::string format = "YYYY-MM-DD";
      // Tables are in order of preference, so the first one with a format decides; without any,
      // the ISO form above stays.
      for (const MessageTable* table : tables)
        if (std::optional<std::string> value = table->lookup("dateFormat")) {
          format = *value;
          break;
        }
      fillDates(text, format);
    }
  }

  time_t now = ::time(nullptr);
  struct tm local;
  // The _r form writes to the caller's struct, while localtime would share one buffer among the
  // connection threads. Date and time come from the same instant, so they cannot fall on two sides
  // of midnight.
  localtime_r(&now, &local);
  // The day tag switches all three on; a page with just <yyyy/> and <mm/> keeps them. tm_year
  // counts from 1900 and tm_mon from 0, so 127 and 0 become "2027" and "01".
  if (contains(text, "<dd/>")) {
    replaceAll(text, "<yyyy/>", std::to_string(local.tm_year + 1900));
    replaceAll(text, "<mm/>", twoDigits(local.tm_mon + 1));
    replaceAll(text, "<dd/>", twoDigits(local.tm_mday));
  }
  if (contains(text, "<time/>"))
    replaceAll(
        text, "<time/>",
        twoDigits(local.tm_hour) + ":" + twoDigits(local.tm_min) + ":" + twoDigits(local.tm_sec));

  // Runs last to reach includes and messages as well. It turns a Latin-1 "ö" into its two UTF-8
  // bytes; byte F6 does not occur in valid UTF-8, so text already encoded that way is unharmed.
  if (contains(text, "utf-8")) replaceAll(text, "\xF6", "\xC3\xB6");
  return text;
}
