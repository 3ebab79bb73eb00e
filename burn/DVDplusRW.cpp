#include "burn/DVDplusRW.h"

#include "config/Config.h"
#include "core/Exception.h"

std::string DVDplusRW::writableDVDTypes() {
  std::string list;
  for (const Writer& writer : Config::get().writers()) {
    if (writer.speeds[Writer::kDVDR] != 0) list += "DVD-R ";
    if (writer.speeds[Writer::kDVDRW] != 0) list += "DVD-RW ";
    if (writer.speeds[Writer::kDVDplusR] != 0) list += "DVD+R ";
    if (writer.speeds[Writer::kDVDplusRW] != 0) list += "DVD+RW ";
  }
  if (!list.empty()) list.pop_back();
  return list;
}

void DVDplusRW::checkMediumSupport(const std::string& medium) {
  if (!Config::get().getActiveBoolean("DVDSupport"))
    throw new Exception(STR + medium + " support disabled!");
  if ((" " + writableDVDTypes() + " ").find(" " + medium + " ") == std::string::npos)
    throw new Exception(STR + "No " + medium + " writer available!");
}
