#include "core/DiscImage.h"

namespace discimage {

namespace {

// A volume descriptor's standard identifier, bytes 1 to 5 of its sector
// (byte 0 is its type, byte 6 its version).
std::string_view identifier(std::string_view header, size_t sector) {
  size_t at = sector * kSectorBytes;
  if (header.size() < at + 7) return {};
  return header.substr(at + 1, 5);
}

bool isPrimaryVolumeDescriptor(std::string_view header, size_t sector) {
  size_t at = sector * kSectorBytes;
  return header.size() >= at + kSectorBytes && header[at] == 1 &&
         header.substr(at + 1, 5) == "CD001" && header[at + 6] == 1;
}

// The identifiers a volume recognition sequence may hold (ECMA-167 2/9.1):
// the ISO 9660 descriptors of a bridge image among them.
bool isVolumeStructure(std::string_view id) {
  return id == "CD001" || id == "CDW02" || id == "BEA01" || id == "NSR02" || id == "NSR03" ||
         id == "TEA01" || id == "BOOT2";
}

}  // namespace

Kind kind(std::string_view header) {
  if (isPrimaryVolumeDescriptor(header, kFirstDescriptorSector)) return Kind::kIso9660;
  // The recognition sequence: descriptors in consecutive sectors; UDF's
  // extended area (BEA01 ... TEA01) names the file system with NSR02/03.
  bool extendedArea = false;
  for (size_t sector = kFirstDescriptorSector; sector * kSectorBytes < header.size(); ++sector) {
    std::string_view id = identifier(header, sector);
    if (!isVolumeStructure(id)) break;
    if (id == "BEA01") extendedArea = true;
    if (id == "TEA01") extendedArea = false;
    if (extendedArea && (id == "NSR02" || id == "NSR03")) return Kind::kUdf;
  }
  return Kind::kNone;
}

std::string refusal(std::string_view header) {
  if (kind(header) != Kind::kNone) return "";
  if (header.size() < (kFirstDescriptorSector + 1) * kSectorBytes)
    return "is not an ISO 9660 or UDF image (" + std::to_string(header.size()) +
           " bytes: an image holds its volume descriptors from byte 32768 on)";
  return "is not an ISO 9660 or UDF image (no volume descriptor at sector 16)";
}

}  // namespace discimage
