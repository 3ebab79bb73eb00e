// The burn options a connection collects with its set commands. The set
// commands only switch flags on; `reset` (a session change or
// `resetOptions`) switches them off again.
#pragma once

#include <string>

struct BurnOptions {
  std::string acceptKey;  // at most 32 bytes
  bool blankTOC = false;
  std::string bootImage;
  bool burnOffline = false;
  bool closeCD = true;
  int copies = 1;
  bool DAO = false;
  bool DVDVideo = false;
  bool format = false;
  bool HFS = false;
  bool hideContents = false;
  bool Joliet = true;
  bool laserOff = false;
  std::string medium = "CD-R";
  bool overburn = false;
  bool rejectEmptyCD = false;
  bool rejectUnprotectedCD = false;
  bool rockRidge = true;
  int speed = 0;  // 0: the writer's default
  bool verify = false;
  std::string volumeID;         // at most 32 bytes
  std::string writeProtection;  // at most 32 bytes

  // The reset values; closeCD, Joliet and rockRidge start on for protocol 1.
  void reset(int protocol) {
    *this = BurnOptions();
    bool old = protocol == 1;
    closeCD = Joliet = rockRidge = old;
  }
};
