#include "web/MessageTable.h"

#include "core/Util.h"

MessageTable MessageTable::fromFile(const std::string& path) {
  return MessageTable(std::string(util::readFile(path).view()));
}

std::optional<std::string> MessageTable::lookup(std::string_view key) const {
  const std::string& t = text_;
  size_t line = 0;
  while (line < t.size()) {
    size_t end = t.find('\n', line);
    if (end == std::string::npos) end = t.size();
    if (!key.empty() && end - line >= key.size() && t.compare(line, key.size(), key) == 0) {
      size_t p = line + key.size();
      while (p < end && t[p] == ' ') ++p;
      if (p < end && t[p] == '=') {
        ++p;
        while (p < end && t[p] == ' ') ++p;
        // The value, with backslash-newline continuations joined.
        std::string value;
        for (;;) {
          if (end > p && t[end - 1] == '\\' && end < t.size()) {
            value.append(t, p, end - 1 - p);
            p = end + 1;
            end = t.find('\n', p);
            if (end == std::string::npos) end = t.size();
            continue;
          }
          value.append(t, p, end - p);
          return value;
        }
      }
    }
    line = end + 1;
  }
  return std::nullopt;
}

void MessageTable::translate(std::string& page, const std::vector<MessageTable>& tables,
                             int limit) {
  static constexpr std::string_view kOpen = "<i18n>", kClose = "</i18n>";
  // Each search would start at the beginning of the page; the text before
  // the previous tag holds no tag, so it starts a little before that tag
  // instead (a tag may begin in the text before an inserted value).
  size_t from = 0;
  for (int round = 0; round < limit; ++round) {
    size_t open = page.find(kOpen, from);
    if (open == std::string::npos) return;
    page.erase(open, kOpen.size());
    size_t close = page.find(kClose, open);
    if (close == std::string::npos) return;
    page.erase(close, kClose.size());
    from = open >= kOpen.size() ? open - kOpen.size() : 0;
    std::string_view key(page.data() + open, close - open);
    for (const MessageTable& table : tables) {
      if (std::optional<std::string> value = table.lookup(key)) {
        page.replace(open, close - open, *value);
        break;
      }
    }
  }
}
