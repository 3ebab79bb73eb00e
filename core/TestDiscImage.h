// Test helper: the smallest file that passes as an ISO 9660 image (a primary
// volume descriptor at sector 16), for tests that send or burn an image
// whose contents do not matter.
#pragma once

#include <string>

#include "core/DiscImage.h"

inline std::string minimalIsoImage(size_t sectors = discimage::kFirstDescriptorSector + 1) {
  std::string image(sectors * discimage::kSectorBytes, '\0');
  size_t at = discimage::kFirstDescriptorSector * discimage::kSectorBytes;
  image.replace(at, 7, std::string("\1CD001\1", 7));
  return image;
}
