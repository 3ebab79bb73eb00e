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

void ServerPro::putFileStartHook(const std::string& name, const std::string& localPath) {
  if (localLink_.start(peerName(), localPath, name)) return;  // no session file yet
  Server::putFileStartHook(name, localPath);
}

void ServerPro::putFileContinueHook(long count) {
  if (!localLink_.handles()) return Server::putFileContinueHook(count);
  replyOK("%s", localLink_.carryOn(*this, count, *session()));
}

void ServerPro::putFileEndHook(int mode, long long time) {
  if (!localLink_.handles()) return Server::putFileEndHook(mode, time);
  localLink_.finish(*session(), mode, time);
}
