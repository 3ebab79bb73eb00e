// The HTTP request parser on any bytes a browser (or an attacker) may send
// first on the shared port.
#include <cstdint>
#include <memory>

#include "core/Exception.h"
#include "fuzz/FuzzInput.h"
#include "os/InputStream.h"
#include "web/HTTPRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemoryFile file;
  InputStream in(file.hold(data, size), 4096);
  try {
    HTTPRequest request(in);
    fuzz::check(request.languageCount() >= 0 &&
                request.languageCount() <= HTTPRequest::kMaxLanguages);
    for (int i = 1; i < request.languageCount(); ++i)
      fuzz::check(request.language(i - 1).quality >= request.language(i).quality);
    fuzz::check(request.method().length() <= HTTPRequest::kMaxLineBytes);
    (void)request.isMethod("QVNP");
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
  }
  return 0;
}
