#include <cstdio>
#include <memory>

#include "core/Exception.h"
#include "daemon/Daemon.h"

int main(int argc, char** argv) {
  try {
    return daemon_main::run(argc, argv);
  } catch (Exception* e) {
    // Start-up failures are not recovered: the text is the diagnostic.
    std::unique_ptr<Exception> owned(e);
    fprintf(stderr, "REDodorud: %s\n", e->what());
    return 1;
  }
}
