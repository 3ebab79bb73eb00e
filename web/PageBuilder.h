// The page template engine: turns an HTML or JNLP file of the web directory
// into the page that is sent, in the browser's language.
//
// buildPage reads the template (the best language variant the request asks
// for), puts the server's live content in place of the markers (status
// tables, the settings listing, the editor's form fields), inserts the
// includes "head", "header" and "footer", fills the "@...@" placeholders,
// translates every "<i18n>key</i18n>" through the message tables, and fills
// in dates and times. The steps run in a fixed order, and each replacement
// works left to right without rescanning what it inserted.
//
// Editor pages (URIs below "/config/") get the editor's fields: "@name@"
// (names up to 22 characters) and "<!-- value name -->" become the item's
// editor value, "<!-- name -->" the check box pair of a flag item, and
// "<!-- message name -->" the item's message. The markers and placeholders
// that other steps fill ("<!-- logo -->", "@PRODUCT@", ...) are no item
// names there.
//
// Texts that come from outside the web directory (the Host header, editor
// values, the configuration's status line) are HTML-escaped where they are
// inserted; the editor's hint is an HTML fragment by design and goes in as
// it is.
//
// State: the status page counter (atomic), the chosen language that is
// stored in the request, and the web directory's files and message tables,
// which are read through FileCache (checked against the file at every use).
// Runs on the connection's thread.
#pragma once

#include <string>

class HTTPRequest;

class PageBuilder {
 public:
  static constexpr int kMaxTranslations = 1000;

  // The page for `path`; `uri` is the URI after the server's rewrites and
  // `interval` the status page's refresh in seconds (0 for none). Throws
  // Exception* ("Cannot open " + path, an item name + " does not exist",
  // "invalid item in getEditorBoolean", ...), which the server answers with
  // its 404 page.
  static std::string buildPage(const std::string& path, HTTPRequest& request,
                               const std::string& uri, int interval);
  // The same for a template given as text (the server's error pages).
  static std::string fill(std::string text, HTTPRequest& request, const std::string& uri,
                          int interval);

  // The file to read for `path`: for each preferred language, stem + "_" +
  // language [+ "_" + country] + ending when it exists; a plain "en" entry
  // stops at the base file when that exists; otherwise the base path. The
  // stem/ending split is made before the last "." of the file name.
  static std::string findLocalizedFile(const std::string& path, const HTTPRequest& request);
  // The whole localized file (Exception* "Cannot open " + path).
  static std::string readLocalized(const std::string& path, const HTTPRequest& request);

  // The number of status pages built so far.
  static int statusPageCount();

  // Replaces every occurrence of `from` in `text`, left to right, without
  // rescanning inserted text. Returns the number of replacements.
  static int replaceAll(std::string& text, std::string_view from, std::string_view to);

  // Writes every "<date>YYYYMMDD</date>" of `text` (the status page's
  // session dates) in `format`, the page language's "dateFormat" message:
  // YYYY the year, MM and DD two digits, M and D without a leading zero,
  // everything else as it is ("D.M.YYYY", "YYYY-MM-DD").
  static void fillDates(std::string& text, const std::string& format);
};
