// A drive of the preload library that is no model but a real SCSI target
// reached over iSCSI (libiscsi, loaded when a drive first needs it): the
// tools' commands go to the target as they are, and its answers come back.
// It lets the same tool run be compared with an independent MMC drive in
// user space, such as tgtd's DVD+R ("drive" key iscsi=iscsi://HOST:PORT/IQN/LUN;
// loopback only).
#pragma once

#include <memory>
#include <string>

#include "sim/mmc/MmcDrive.h"

namespace sim {

class IscsiDrive {
 public:
  // Logs in to the target of `url`; null with `error` set when it fails.
  static std::unique_ptr<IscsiDrive> connect(const std::string& url, std::string& error);
  ~IscsiDrive();

  MmcDrive::Result execute(const uint8_t* cdb, int cdbLength, MmcDrive::Direction direction,
                           uint8_t* data, size_t length);

 private:
  IscsiDrive() = default;
  struct Api;
  const Api* api_ = nullptr;
  void* context_ = nullptr;  // struct iscsi_context
  int lun_ = 0;
};

}  // namespace sim
