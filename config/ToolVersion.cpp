/*
 * Turns the captured output of an external tool into a version text and a display text, or throws
 * an Exception*. The readers share no state: each refuses empty output first and then searches the
 * lines by its tool's own pattern. cdrecord, mkisofs and growisofs insist on a readable version,
 * while mpg123, ogg123 and sox accept whatever non-empty output they get and fall back to the bare
 * tool name for display. refuseOldOgg123 is a separate step for the version that ogg123 returned.
 */
#include "config/ToolVersion.h"

#include <strings.h>

#include <cstdio>

#include "core/Exception.h"
#include "core/Log.h"
#include "core/ProductInfo.h"

namespace {

Exception* failure(const std::string& message, const char* help = nullptr) {
  Exception* e = plainException(message.c_str());
  if (help != nullptr) e->setHelp("%s", help);
  return e;
}

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// The first two blank-separated words of `line` joined by one blank, as
// "%s %s" reads them; false when the line has fewer.
bool twoWords(const std::string& line, std::string& joined) {
  // A word is never longer than its line, so with one more byte for the terminator the unbounded
  // "%s" fits.
  std::vector<char> a(line.size() + 1), b(line.size() + 1);
  if (sscanf(line.c_str(), "%s %s", a.data(), b.data()) != 2) return false;
  joined = std::string(a.data()) + " " + b.data();
  return true;
}

std::string trimmed(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

const char kDvdHelp[] = "/config/error/dvd+rw-tools.html";
const char kMpg123Help[] = "/config/error/mpg123.html";
const char kOgg123Help[] = "/config/error/ogg123.html";
const char kSoxHelp[] = "/config/error/sox.html";

}  // namespace

ToolVersion::Reading ToolVersion::cdrecord(const Output& out) {
  if (out.lines.empty()) throw failure("Cannot run cdrecord");
  const std::string& first = out.lines[0];
  Reading r;
  if (!twoWords(first, r.version)) throw failure("Cannot get version of cdrecord");
  theLog.print(3, String(first));
  // Tested before the exit result, so that a patched cdrecord gets its own help page even when the
  // call failed.
  if (contains(first, "resmgr"))
    throw failure("cdrecord with resmgr patch", "/config/error/resmgrPatch.html");
  if (out.result != 0) throw failure("Error running \"cdrecord -version\"");
  r.shown = r.version;
  // wodim (and cdrecord builds after it) print a line for old front-ends
  // first and their own name and version on the next line.
  if (contains(first, "yelling-line") && out.lines.size() > 1) {
    // If the second line has fewer than two words, `shown` keeps the text of the first.
    std::string own;
    if (twoWords(out.lines[1], own)) r.shown = own;
  }
  return r;
}

ToolVersion::Reading ToolVersion::mkisofs(const Output& out) {
  if (out.lines.empty()) throw failure("Cannot run mkisofs");
  // Index of the first line that does not mention ".mkisofsrc". It reaches lines.size() when every
  // line does, hence the bounds check before the line is read.
  size_t at = 0;
  while (at < out.lines.size() && contains(out.lines[at], ".mkisofsrc")) ++at;
  if (out.result != 0) throw failure("Error running mkisofs -version");
  Reading r;
  if (at >= out.lines.size() || !twoWords(out.lines[at], r.version))
    throw failure("Cannot get the version of mkisofs");
  theLog.print(3, String(out.lines[at]));
  r.shown = r.version;
  // genisoimage called as mkisofs answers with a line for front-ends and
  // names itself further down ("genisoimage 1.1.11 (Linux)").
  for (size_t i = at + 1; i < out.lines.size(); ++i)
    if (out.lines[i].rfind("genisoimage ", 0) == 0) r.shown = trimmed(out.lines[i]);
  return r;
}

ToolVersion::Reading ToolVersion::growisofs(const Output& out, const std::string& path) {
  if (out.lines.empty()) throw failure("Cannot run growisofs (" + path + ")", kDvdHelp);
  const std::string& line = out.lines[0];
  Reading r;
  // If neither form matches, the version stays empty and the number check below reports the
  // unexpected output.
  if (line.rfind("growisofs ", 0) == 0) {
    r.version = line.substr(10);
  } else if (contains(line, "growisofs by") && contains(line, "version ")) {
    r.version = line.substr(line.find("version ") + 8);
  }
  int major = 0, minor = 0;
  // Both numbers are required, so "5" is unexpected output. The minor part counts as a whole
  // number: "5.21" gives 21 and passes the minimum of 2.
  if (sscanf(r.version.c_str(), "%d.%d", &major, &minor) < 2)
    throw failure("Unexpected output of \"growisofs -version\"", kDvdHelp);
  if (major < 5 || (major == 5 && minor < 2))
    throw failure("growisofs " + std::to_string(major) + "." + std::to_string(minor) + " is to old",
                  kDvdHelp);
  // "7.1," becomes "7.1"; without a comma find gives npos and the text stays whole.
  r.version = r.version.substr(0, r.version.find(','));
  r.shown = "growisofs " + r.version;
  return r;
}

ToolVersion::Reading ToolVersion::mpg123(const Output& out, const std::string& path) {
  if (out.lines.empty()) throw failure("Cannot run mpg123 (" + path + ")", kMpg123Help);
  Reading r;
  std::string lowerCase;
  for (const std::string& line : out.lines) {
    std::vector<char> word(line.size() + 1);
    if (sscanf(line.c_str(), "Version %s", word.data()) == 1) r.version = word.data();
    // Today's mpg123: "\tversion 1.31.2; written and copyright by ...".
    std::string text = trimmed(line);
    // Only the first such line counts, whereas a later "Version" line above replaces an earlier
    // one. "version 1.31.2; written" yields the word "1.31.2;", which then loses its semicolon.
    if (lowerCase.empty() && strncasecmp(text.c_str(), "version ", 8) == 0 &&
        sscanf(text.c_str() + 8, "%s", word.data()) == 1) {
      lowerCase = word.data();
      if (!lowerCase.empty() && lowerCase.back() == ';') lowerCase.pop_back();
    }
  }
  // The lower-case form only feeds `shown`; `version` stays empty so that callers can tell that
  // the rule read nothing.
  std::string best = r.version.empty() ? lowerCase : r.version;
  r.shown = best.empty() ? "mpg123" : "mpg123 " + best;
  return r;
}

ToolVersion::Reading ToolVersion::ogg123(const Output& out, const std::string& path) {
  if (out.lines.empty()) throw failure("Cannot run ogg123 (" + path + ")", kOgg123Help);
  Reading r;
  for (const std::string& line : out.lines) {
    std::vector<char> first(line.size() + 1), second(line.size() + 1);
    // "ogg123 from vorbis-tools 1.4.2" splits into "ogg123" and "from vorbis-tools 1.4.2", because
    // the second field runs on to a colon or the line's end. The last matching line wins.
    if (sscanf(line.c_str(), "%s %[^:]", first.data(), second.data()) == 2) {
      r.version = second.data();
      // "ogg123 from vorbis-tools 1.4.2" reads best whole.
      r.shown = std::string(first.data()) + " " + second.data();
    }
  }
  if (r.shown.empty()) r.shown = "ogg123";
  return r;
}

void ToolVersion::refuseOldOgg123(const std::string& version) {
  if (contains(version, "1.0rc"))
    throw failure("ogg123 " + version + " does not work with " + product::kName + ". Get 1.0!",
                  kOgg123Help);
}

ToolVersion::Reading ToolVersion::sox(const Output& out, const std::string& path) {
  if (out.lines.empty()) throw failure("Cannot run sox (" + path + ")", kSoxHelp);
  Reading r;
  std::string modern;
  for (const std::string& line : out.lines) {
    std::vector<char> name(line.size() + 1), word(line.size() + 1);
    // The name is read only to get past the colon and is not used afterwards.
    if (sscanf(line.c_str(), "%[^:]: Version %s", name.data(), word.data()) == 2)
      r.version = word.data();
    // Today's SoX names itself as it was called: "/usr/bin/sox:      SoX v14.4.2".
    size_t colon = line.find(':');
    // Cuts after the first colon, so the path in front does not matter: "/usr/bin/sox:      SoX
    // v14.4.2" leaves "SoX v14.4.2".
    if (modern.empty() && colon != std::string::npos) {
      std::string rest = trimmed(line.substr(colon + 1));
      if (rest.rfind("SoX v", 0) == 0) modern = rest;
    }
  }
  // The modern text already names the tool, so it gets no "sox " in front.
  r.shown = !r.version.empty() ? "sox " + r.version : (modern.empty() ? "sox" : modern);
  return r;
}
