/*
 * Builds the settings listing as one HTML text: each section of the configuration writer becomes a
 * heading followed by its entries, in the order the writer gives them.
 */
#include "web/ConfigPage.h"

#include "config/ConfigWriter.h"
#include "core/Util.h"

std::string ConfigPage::render(const Config& config) {
  std::string page;
  page.reserve(6000);
  page += "<html>\n<head><title>Configuration of REDodorud</title></head><body>\n\n";
  page += "<h1># Configuration of REDodorud</h1>\n\n";
  for (const ConfigWriter::Section& section : ConfigWriter::sections(config)) {
    page += "<h2>" + section.title + "</h2>\n";
    for (const auto& [key, value] : section.entries)
      page += key + " = " + util::escapeHtml(value) + "<br>\n";
  }
  page += "</body>\n</html>\n";
  return page;
}
