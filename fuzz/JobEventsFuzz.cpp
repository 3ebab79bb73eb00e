// The lines a burn or blank job sends, turned into the browser API's event
// stream: every event is one flat JSON object the page can read, with a
// type, and a percent within 0..100; HINT texts come from tools and file
// names, so any bytes may appear in them.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/Exception.h"
#include "fuzz/FuzzInput.h"
#include "web/JobEvents.h"
#include "web/Json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  JobEvents events;
  bool finished = false;
  for (const std::string& line : fuzz::lines(data, size)) {
    std::optional<std::string> event = events.feed(line);
    fuzz::check(!finished || events.finished());
    finished = events.finished();
    if (!event) continue;
    std::map<std::string, json::Value> o;
    try {
      o = json::parseObject(*event);
    } catch (Exception* e) {
      std::unique_ptr<Exception> owned(e);
      fuzz::check(false);  // the page could not read this event
    }
    fuzz::check(o.count("type") == 1 && o["type"].kind == json::Value::kString);
    if (o.count("percent")) {
      fuzz::check(o["percent"].kind == json::Value::kNumber);
      double p = std::strtod(o["percent"].text.c_str(), nullptr);
      fuzz::check(p >= 0 && p <= 100);
    }
    for (const char* count : {"written", "total", "ahead", "copy"})
      if (o.count(count)) fuzz::check(o[count].kind == json::Value::kNumber);
  }
  return 0;
}
