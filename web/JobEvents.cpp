/*
 * Cuts each line at its first blank into a kind and a text, and maps the two to at most one JSON
 * object put together from ready-made pieces. Step, copy count, gathered INFO text and the two
 * flags carry over between calls, so one object serves one job and takes its lines in the order
 * they arrive. The HINT tests run top to bottom, the first match wins, and a text that none of
 * them claims goes out as a plain hint.
 */
#include "web/JobEvents.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "web/Json.h"

namespace {

// `members` must be finished JSON without a leading comma; just the type is quoted here.
std::string event(const std::string& type, const std::string& members = "") {
  return "{\"type\":" + json::quote(type) + (members.empty() ? "" : "," + members) + "}";
}

std::string number(double value) {
  char text[32];
  snprintf(text, sizeof text, "%.1f", value);
  std::string out = text;
  // Drops a zero decimal: 50 prints as "50.0" and becomes "50", while 12.34 stays "12.3".
  if (out.size() > 2 && out.compare(out.size() - 2, 2, ".0") == 0) out.resize(out.size() - 2);
  return out;
}

// The page draws a bar from it: always within 0..100 ("nan" and "inf" are
// no JSON numbers, so the caller passes finite values only).
std::string percent(double value) { return number(std::clamp(value, 0.0, 100.0)); }

}  // namespace

std::optional<std::string> JobEvents::feed(const std::string& line) {
  size_t blank = line.find(' ');
  // Without a blank, `blank` is npos: the whole line is the kind and the text is empty.
  std::string kind = line.substr(0, blank);
  std::string t = blank == std::string::npos ? "" : line.substr(blank + 1);
  if (kind == "OK" || kind == "ERR") {
    finished_ = true;
    waiting_ = false;
    return event("result", std::string("\"ok\":") + (kind == "OK" ? "true" : "false") +
                               ",\"text\":" + json::quote(t));
  }
  if (kind == "INFO") {
    info_ += info_.empty() ? t : "\n" + t;
    return std::nullopt;
  }
  if (kind != "HINT") return std::nullopt;

  auto step = [&](const char* name) {
    step_ = name;
    waiting_ = false;
    return event("step", "\"step\":" + json::quote(step_));
  };
  long long a = 0, b = 0;
  char rest = 0;
  // `%c` catches trailing text: "rank 2" converts one field, "rank 2 x" two, and so ends as a
  // hint.
  if (std::sscanf(t.c_str(), "rank %lld%c", &a, &rest) == 1) {
    waiting_ = true;
    return event("rank", "\"ahead\":" + std::to_string(a));
  }
  if (t == "writer reserved") {
    ++copy_;
    waiting_ = true;
    // Taken out and cleared, so the next copy's message starts empty.
    std::string message = info_;
    info_.clear();
    return event("reserved",
                 "\"copy\":" + std::to_string(copy_) + ",\"message\":" + json::quote(message));
  }
  if (t == "CD detected") {
    waiting_ = false;
    return event("medium", "\"copy\":" + std::to_string(copy_));
  }
  if (t == "making image") return step("image");
  if (t == "image ready") return event("progress", "\"step\":\"image\",\"percent\":100");
  if (t == "cdrecord started" || t == "growisofs started") return step("write");
  if (t == "blanking TOC") return step("blank");
  if (t == "dvd-format started") return step("format");
  if (t == "fixating") return step("fixate");
  if (t == "verifying") return step("verify");
  if (t.rfind("percentDone ", 0) == 0) {
    char* end = nullptr;
    double p = std::strtod(t.c_str() + 12, &end);
    // strtod also reads "nan" and "inf"; these, like text without a number, fall through to the
    // hint.
    if (end != t.c_str() + 12 && std::isfinite(p))
      return event("progress", "\"step\":" + json::quote(step_.empty() ? "write" : step_) +
                                   ",\"percent\":" + percent(p));
  }
  // `%*d` skips the track number and is not counted, hence 2.
  if (std::sscanf(t.c_str(), "Track %*d: %lld of %lld", &a, &b) == 2) {
    // A total of zero or less counts as full instead of being divided by.
    double p = b > 0 ? 100.0 * static_cast<double>(a) / static_cast<double>(b) : 100;
    return event("progress", "\"step\":\"write\",\"percent\":" + percent(p) + ",\"written\":" +
                                 std::to_string(a) + ",\"total\":" + std::to_string(b));
  }
  for (const char* detail : {"KByte ", "msinfo ", "files ", "tracks ", "capacity "})
    if (t.rfind(detail, 0) == 0) return std::nullopt;
  return event("hint", "\"text\":" + json::quote(t));
}
