// The output of the tools' version calls through the readers of the
// installation checks: any lines (a replaced or broken tool prints
// anything) give a reading or the check's own exception, never a crash.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config/ToolVersion.h"
#include "core/Exception.h"
#include "fuzz/FuzzInput.h"

namespace {

// The reading, or nothing when the check refused the output.
bool read(const std::function<ToolVersion::Reading()>& reader, ToolVersion::Reading& out) {
  try {
    out = reader();
    return true;
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    fuzz::check(e->what()[0] != '\0');
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ToolVersion::Output out;
  out.result = data[0] % 4 == 0 ? 1 : 0;  // now and then a failed run
  out.lines = fuzz::lines(data + 1, size - 1);
  const std::string path = "/usr/bin/tool";
  ToolVersion::Reading r;
  if (read([&] { return ToolVersion::cdrecord(out); }, r)) {
    fuzz::check(out.result == 0 && !out.lines.empty());
    fuzz::check(r.version.find(' ') != std::string::npos && !r.shown.empty());
  }
  if (read([&] { return ToolVersion::mkisofs(out); }, r))
    fuzz::check(out.result == 0 && r.version.find(' ') != std::string::npos);
  if (read([&] { return ToolVersion::growisofs(out, path); }, r))
    fuzz::check(r.version.find(',') == std::string::npos && r.shown.rfind("growisofs ", 0) == 0);
  for (auto reader : {&ToolVersion::mpg123, &ToolVersion::ogg123, &ToolVersion::sox}) {
    if (read([&] { return reader(out, path); }, r)) {
      fuzz::check(!out.lines.empty() && !r.shown.empty());
      try {
        ToolVersion::refuseOldOgg123(r.version);
      } catch (Exception* e) {
        std::unique_ptr<Exception> owned(e);
        fuzz::check(r.version.find("1.0rc") != std::string::npos);
      }
    } else {
      fuzz::check(out.lines.empty());
    }
  }
  return 0;
}
