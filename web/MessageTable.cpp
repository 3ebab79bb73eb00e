#include "web/MessageTable.h"

#include "core/StringBuffer.h"
#include "core/Util.h"
#include "os/Io.h"

MessageTable::MessageTable(std::string text) : text_(std::move(text)) {
  // Every line "name<blanks>=..." gives the entry for the name. For a key
  // without "=" and without trailing blanks this is exactly the scan's rule:
  // the scan needs blanks and "=" right after the key, and the first "=" of
  // the line is the only one such a key can reach. Other keys use the scan.
  const std::string& t = text_;
  size_t line = 0;
  while (line < t.size()) {
    size_t end = t.find('\n', line);
    if (end == std::string::npos) end = t.size();
    size_t equals = t.find('=', line);
    if (equals < end) {
      size_t nameEnd = equals;
      while (nameEnd > line && t[nameEnd - 1] == ' ') --nameEnd;
      if (nameEnd > line) index_.try_emplace(t.substr(line, nameEnd - line), valueAt(equals, end));
    }
    line = end + 1;
  }
}

MessageTable MessageTable::fromFile(const std::string& path) {
  return MessageTable(std::string(os::readFile(path).view()));
}

std::string MessageTable::valueAt(size_t p, size_t end) const {
  const std::string& t = text_;
  ++p;  // the "="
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

std::optional<std::string> MessageTable::scan(std::string_view key) const {
  const std::string& t = text_;
  size_t line = 0;
  while (line < t.size()) {
    size_t end = t.find('\n', line);
    if (end == std::string::npos) end = t.size();
    if (!key.empty() && end - line >= key.size() && t.compare(line, key.size(), key) == 0) {
      size_t p = line + key.size();
      while (p < end && t[p] == ' ') ++p;
      if (p < end && t[p] == '=') return valueAt(p, end);
    }
    line = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> MessageTable::lookup(std::string_view key) const {
  if (key.empty()) return std::nullopt;
  if (key.find('=') != std::string_view::npos || key.back() == ' ') return scan(key);
  auto it = index_.find(std::string(key));
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

void MessageTable::translate(std::string& page, const std::vector<MessageTable>& tables,
                             int limit) {
  std::vector<const MessageTable*> pointers;
  for (const MessageTable& table : tables) pointers.push_back(&table);
  translate(page, pointers, limit);
}

namespace {

constexpr std::string_view kOpen = "<i18n>", kClose = "</i18n>";

const std::string* find(const std::vector<const MessageTable*>& tables, std::string_view key,
                        std::optional<std::string>& holder) {
  for (const MessageTable* table : tables)
    if ((holder = table->lookup(key))) return &*holder;
  return nullptr;
}

// The rule in place, round by round: each round takes the first tag at or
// after `from` (a little before the last replacement, so a tag that the
// replacement completes or contains is found, as a search from the start
// would find it). Used for the rest of a page once a value could form a tag.
void translateInPlace(std::string& page, size_t from,
                      const std::vector<const MessageTable*>& tables, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    size_t open = page.find(kOpen, from);
    if (open == std::string::npos) return;
    page.erase(open, kOpen.size());
    size_t close = page.find(kClose, open);
    if (close == std::string::npos) return;
    page.erase(close, kClose.size());
    from = open >= kOpen.size() ? open - kOpen.size() : 0;
    std::optional<std::string> holder;
    if (const std::string* value = find(tables, {page.data() + open, close - open}, holder))
      page.replace(open, close - open, *value);
  }
}

}  // namespace

void MessageTable::translate(std::string& page, const std::vector<const MessageTable*>& tables,
                             int limit) {
  // One pass into a new text: erasing and replacing in place moves the rest
  // of the page three times per tag. The result is the same as the in-place
  // rule as long as no tag can form across a replacement, that is while
  // neither the value nor the five bytes before it hold a "<"; the first
  // time one could, the rest is left to the in-place rule.
  std::string out;
  out.reserve(page.size() + page.size() / 4);
  size_t at = 0;  // the next unread byte of `page`
  for (int round = 0; round < limit; ++round) {
    size_t open = page.find(kOpen, at);
    if (open == std::string::npos) break;
    out.append(page, at, open - at);
    size_t keyStart = open + kOpen.size();
    size_t close = page.find(kClose, keyStart);
    if (close == std::string::npos) {  // the tag is dropped, and translation ends
      at = keyStart;
      break;
    }
    std::string_view key(page.data() + keyStart, close - keyStart);
    std::optional<std::string> holder;
    const std::string* found = find(tables, key, holder);
    std::string_view value = found ? std::string_view(*found) : key;
    size_t tail = out.size() >= kOpen.size() - 1 ? out.size() - (kOpen.size() - 1) : 0;
    bool risky =
        value.find('<') != std::string_view::npos || out.find('<', tail) != std::string::npos;
    out.append(value);
    at = close + kClose.size();
    if (risky) {
      size_t resume = out.size() - value.size();
      out.append(page, at, std::string::npos);
      page = std::move(out);
      translateInPlace(page, resume >= kOpen.size() ? resume - kOpen.size() : 0, tables,
                       limit - round - 1);
      return;
    }
  }
  out.append(page, at, std::string::npos);
  page = std::move(out);
}
