// One detected drive in the writer table.
#pragma once

#include <array>
#include <string>

struct Writer {
  // Speed slots, in this order.
  enum Speed { kCD = 0, kCDR, kCDRW, kDVD, kDVDR, kDVDRW, kDVDplusR, kDVDplusRW, kSpeedCount };

  std::string id;           // "bus,target,lun", "ATAPI:" in front for the ATAPI scan
  std::string name;         // "device." + vendor and model without blanks + "-" + n
  std::string rawDevice;    // device file of the drive
  std::string imageFile;    // spoolDir + "/cdimage" + number + ".iso"
  std::string description;  // vendor and model, or the inquiry text
  std::string types;        // "CD-R, CD-RW", or "-"
  std::array<int, kSpeedCount> speeds{};
};
