#include "daemon/Services.h"

#include <memory>

#include "config/Config.h"
#include "core/Log.h"
#include "protocol/Accounts.h"
#include "protocol/Connections.h"

namespace services {

void installReloadHooks() {
  Config::get().setReloadChecks([](Config&) {});
  Connections::setReloadAction([] {
    Config::get().reload();
    rebuild();
  });
}

void rebuild() {
  Config& config = Config::get();
  Accounts::install(std::make_shared<Accounts>(config.accountsFile()));
}

}  // namespace services
