#include "web/ConfigPage.h"

#include "config/ConfigWriter.h"
#include "core/Util.h"

namespace {

// The page is public: it shows what the server offers, never where its
// files live or who runs it. Left out: the accounts the server runs as,
// the administrator's mail address, commented-out examples, and every
// value that is a path (directories, programs).
bool shownInPublic(const std::string& key, const std::string& value) {
  if (key == "user" || key == "group" || key == "eMailOnError") return false;
  if (key.empty() || key[0] == '#') return false;
  // Directories and programs by name too: some are relative ("Lumbrin").
  if (key.ends_with("Dir") || key.ends_with("Path")) return false;
  return value.empty() || value[0] != '/';
}

}  // namespace

std::string ConfigPage::render(const Config& config) {
  std::string page;
  page.reserve(6000);
  page += "<html>\n<head><title>Configuration of REDodorud</title></head><body>\n\n";
  page += "<h1>Configuration of REDodorud</h1>\n\n";
  for (const ConfigWriter::Section& section : ConfigWriter::sections(config)) {
    std::string lines;
    for (const auto& [key, value] : section.entries)
      if (shownInPublic(key, value))
        lines += util::escapeHtml(key) + " = " + util::escapeHtml(value) + "<br>\n";
    if (lines.empty()) continue;
    // The file's section comments ("# 2. Server") without their marker.
    std::string title = section.title;
    if (title.rfind("# ", 0) == 0) title.erase(0, 2);
    page += "<h2>" + util::escapeHtml(title) + "</h2>\n" + lines;
  }
  page += "</body>\n</html>\n";
  return page;
}
