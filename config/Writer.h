// One detected drive in the writer table.
#pragma once

#include <array>
#include <string>

struct Writer {
  // Speed slots, in this order. BD-R and BD-RE came last, so the slots of
  // the older types keep their numbers.
  enum Speed {
    kCD = 0,
    kCDR,
    kCDRW,
    kDVD,
    kDVDR,
    kDVDRW,
    kDVDplusR,
    kDVDplusRW,
    kBDR,
    kBDRE,
    kSpeedCount
  };
  // The medium type of each slot, as the protocol, the speed items
  // (name + "." + type) and the pages spell it. CD and DVD are the reading
  // speeds.
  static constexpr const char* kTypeNames[kSpeedCount] = {
      "CD", "CD-R", "CD-RW", "DVD", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW", "BD-R", "BD-RE"};
  // The slot of a medium type, -1 for an unknown one.
  static int slotOf(const std::string& type) {
    for (int i = 0; i < kSpeedCount; ++i)
      if (type == kTypeNames[i]) return i;
    return -1;
  }
  // The writable types with a speed above 0, in slot order, joined by ", ";
  // "-" when there is none.
  static std::string typesText(const std::array<int, kSpeedCount>& speeds) {
    std::string text;
    for (int i = kCDR; i < kSpeedCount; ++i) {
      if (i == kDVD || speeds[i] <= 0) continue;
      if (!text.empty()) text += ", ";
      text += kTypeNames[i];
    }
    return text.empty() ? "-" : text;
  }

  std::string id;           // "bus,target,lun", "ATAPI:" in front for the ATAPI scan
  std::string name;         // "device." + vendor and model without blanks + "-" + n
  std::string rawDevice;    // device file of the drive
  std::string imageFile;    // spoolDir + "/cdimage" + number + ".iso"
  std::string description;  // vendor and model, or the inquiry text
  std::string types;        // "CD-R, CD-RW", or "-"
  std::array<int, kSpeedCount> speeds{};
};
