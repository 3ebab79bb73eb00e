/*
 * Turns configuration values into HTML fragments for a form. The drives' table looks up an item
 * per drive and medium type and passes its number to the speed list, which escapes the item name
 * for the attribute. Errors are thrown as Exception pointers, so a bad item ends the whole table
 * instead of leaving a gap. Separately, a per-thread map carries refused input from the code that
 * handles a submission to the code that builds its page.
 */
#include "web/EditorMarkup.h"

#include <vector>

#include "config/Config.h"
#include "config/Integer.h"
#include "core/Exception.h"
#include "core/Util.h"
#include "web/Status.h"

namespace {

bool endsWith(const std::string& text, std::string_view end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

std::string option(int speed, bool selected) {
  std::string n = std::to_string(speed);
  return std::string("<option") + (selected ? " selected" : "") + " value=\"" + n + "\">" + n +
         "x</option>";
}

}  // namespace

namespace {
// Keyed by field name. Being per thread it needs no lock, but texts are found only by a taker on
// the thread that stored them.
thread_local std::map<std::string, std::string> typedTexts;
}  // namespace

void EditorMarkup::rememberTyped(const std::string& name, const std::string& text) {
  typedTexts[name] = text;
}

std::map<std::string, std::string> EditorMarkup::takeTyped() {
  std::map<std::string, std::string> taken;
  // The swap empties the thread's map in the same step, so texts cannot leak into a later page
  // built on this thread.
  taken.swap(typedTexts);
  return taken;
}

std::string EditorMarkup::escape(std::string_view text) {
  std::string html = util::escapeHtml(text);
  std::string out;
  out.reserve(html.size());
  // This must follow escapeHtml: done earlier, the "&" of "&#64;" would itself be escaped and the
  // browser would show the code instead of "@".
  for (char c : html) {
    if (c == '@')
      out += "&#64;";
    else
      out += c;
  }
  return out;
}

std::string EditorMarkup::checkboxMarkup(const std::string& name) {
  return checkboxMarkup(name, Config::get().getEditorBoolean(name.c_str()));
}

std::string EditorMarkup::checkboxMarkup(const std::string& name, bool checked) {
  return "<input type=\"hidden\" name=\"" + name + "\" value=\"off\">" +
         "<input type=\"checkbox\" name=\"" + name + "\" value=\"on\"" +
         (checked ? " checked=\"checked\"" : "") + "> " + name;
}

std::string EditorMarkup::speedList(const std::string& name, int value) {
  // Drive names come from the drive's own identification: escaped, as any
  // outside text written into a page.
  std::string out =
      "<select name=\"" + escape(name) + "\" size=\"1\"><option value=\"0\">-</option>";
  bool dvdRead = endsWith(name, ".DVD");
  bool dvdWrite = contains(name, ".DVD-") || contains(name, ".DVD+");
  bool bdWrite = contains(name, ".BD-");
  // True once the current value has its option; 0 has it already, as the leading "-".
  bool shown = value == 0;
  for (int s = 1; s <= 64; ++s) {
    if (!(s == 1 || s == 2 || s % 2 == 0)) continue;
    if (s > 16 && s % 4 != 0) continue;
    if (s > 32 && dvdRead) continue;
    if (s > 8 && dvdWrite) continue;
    if (s > 16 && bdWrite) continue;
    // The first offered speed above the value marks its sorted place: 3 goes in just before 4. An
    // offered value never gets here, because its own turn sets shown first.
    if (!shown && value < s) {
      out += option(value, true);
      shown = true;
    }
    if (s == value) shown = true;
    out += option(s, s == value);
  }
  // Reached when the value lies above the last offered speed, such as 12 for DVD-R, whose list
  // ends at 8.
  if (!shown) out += option(value, true);
  return out + "</select>\n";
}

std::string EditorMarkup::writersTable() {
  Config& config = Config::get();
  std::vector<Writer> writers = config.writers();
  std::string out;
  out.reserve(writers.size() * 4096);
  for (size_t i = 0; i < writers.size(); ++i) {
    out += "<tr>" + std::string(Status::kCellStart) + std::to_string(i + 1) + Status::kCellEnd +
           Status::kCellStart + escape(writers[i].description) + Status::kCellEnd;
    for (const char* type : Writer::kTypeNames) {
      std::string name = writers[i].name + "." + type;
      int index = config.findItem(name.c_str());
      if (index < 0) throw new Exception(STR + name + " does not exist");
      ConfigItem item = config.itemCopy(index);
      // The type must be checked before the static_cast below, which does no check of its own.
      if (!item.editorValue().instanceOf("Integer")) throw new Exception("Integer expected");
      int value = static_cast<const Integer&>(item.editorValue()).value();
      out += Status::kCellStart + speedList(name, value) + Status::kCellEnd;
    }
    out += "</tr>";
  }
  return out;
}
