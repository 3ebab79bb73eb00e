#include "daemon/Services.h"

#include <memory>

#include "config/Config.h"
#include "config/WriterDetection.h"
#include "core/Log.h"
#include "protocol/Accounts.h"
#include "protocol/Connections.h"
#include "protocol/Store.h"

namespace services {

void installReloadHooks() {
  // Drive detection runs inside every reload; its failure is the reload's
  // configuration error, so clients are then refused.
  Config::get().setReloadChecks([](Config& config) { WriterDetection::runAll(config); });
  Connections::setReloadAction([] {
    Config::get().reload();
    rebuild();
  });
}

void rebuild() {
  Config& config = Config::get();
  Accounts::install(std::make_shared<Accounts>(config.accountsFile()));
  Store::rebuildFromConfig();
}

}  // namespace services
