#include "burn/ServerPro.h"

#include <set>

#include "config/Config.h"
#include "core/Log.h"

ServerPro::~ServerPro() { theLog.print(5, "~ServerPro()"); }

void ServerPro::sendFeatureSummary() {
  Server::sendFeatureSummary();
  Config& config = Config::get();
  if (config.active(setting::DVDSupport)) {
    // Each type once, in the fixed order, however many writers take it.
    std::string all = " " + writableDVDTypes() + " ", line;
    for (const char* type : {"DVD-R", "DVD-RW", "DVD+R", "DVD+RW"})
      if (all.find(std::string(" ") + type + " ") != std::string::npos)
        line += line.empty() ? type : std::string(" ") + type;
    if (!line.empty()) toClient("HINT", line);
  }
  if (config.active(setting::writeProtection)) sendLine("HINT", "writeProtection");
}
