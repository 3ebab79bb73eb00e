/*
 * Adds the key check for media, the extended feature lines and the local-file link to the
 * connection handler through its virtual methods. Accepting a medium is a chain: the table of
 * contents gives the start of the last track, the header read there gives the preparer text, and
 * WriteProtection judges that text. Uploads ask the LocalLink first and fall back to the Server
 * hooks when it does not take the file.
 */
#include "burn/ServerPro.h"

#include <set>

#include "burn/MediumInspector.h"
#include "burn/Verifier.h"
#include "burn/WriteProtection.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"

ServerPro::~ServerPro() { theLog.print(5, "~ServerPro()"); }

std::string ServerPro::decoratePreparer(const std::string& text) {
  return WriteProtection::decorate(options_.writeProtection, text);
}

void ServerPro::readTOC() { MediumInspector(*this).readTOCProtected(); }

bool ServerPro::isMediumOK() {
  if (!Config::get().getActiveBoolean("writeProtection")) return DVDplusRW::isMediumOK();
  theLog.print(5, "ServerPro::isMediumOK()");
  sendHintLine("Medium detected. Reading TOC...");
  try {
    readTOC();
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    LOG_PRINT(5, STR + "ServerPro::isMediumOK() readTOC: " + e->getMessage());
  }
  MediumStatus& status = mediumStatus();
  // Both 0 and -1 go on to the key check, so a medium whose contents could not be read is not
  // taken for blank.
  if (status.isBlank == 1) {
    theLog.print(5, "medium is blank");
    if (!options_.rejectEmptyCD) return true;
    theLog.print(5, "rejectEmptyCD is set -> eject");
    sendHintLine("medium is blank -> eject");
    MediumInspector(*this).ejectWriter();
    return false;
  }
  theLog.print(5, "Medium not empty. Reading key...");
  sendHintLine("Medium not empty. Reading key...");
  status.mediumText.clear();  // a header that cannot be read: no key
  // Must follow readTOC(), which sets the msinfoFirst this read starts from. A failure is caught
  // inside and leaves mediumText empty, so the medium is judged as one without a key.
  Verifier(*this).readISOHeader();
  if (status.mediumText.rfind("Key: ", 0) == 0)
    theLog.print(5, "medium is protected");
  else
    theLog.print(5, "medium is unprotected");
  WriteProtection::Decision decision =
      WriteProtection::judge(status.mediumText, options_.acceptKey, options_.rejectUnprotectedCD);
  if (decision.accept) return true;
  LOG_PRINT(5, String(decision.logLine.c_str()));
  sendHintLine(decision.hint);
  MediumInspector(*this).ejectWriter();
  return false;
}

void ServerPro::sendFeatureSummary() {
  Server::sendFeatureSummary();
  Config& config = Config::get();
  if (config.active(setting::DVDSupport)) {
    // Each type once, in the fixed order, however many writers take it.
    std::string all = " " + writableDVDTypes() + " ", line;
    // The blanks around each name keep "DVD-R" from matching inside "DVD-RW": " DVD-RW BD-R "
    // yields "DVD-RW BD-R".
    for (const char* type : {"DVD-R", "DVD-RW", "DVD+R", "DVD+RW", "BD-R", "BD-RE"})
      if (all.find(std::string(" ") + type + " ") != std::string::npos)
        line += line.empty() ? type : std::string(" ") + type;
    if (!line.empty()) toClient("HINT", line);
  }
  if (config.active(setting::writeProtection)) sendLine("HINT", "writeProtection");
  // How the server writes names that are not ASCII (arguments from level 4
  // on): UTF-8 with this line, Latin-1 without it.
  if (config.active(setting::useUTF8)) sendLine("HINT", "useUTF8");
}

void ServerPro::putFileStartHook(const std::string& name, const std::string& localPath) {
  // The answer given here settles the whole upload: the continue and end hooks ask handles() and
  // must take the same path.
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
