// Whether a file offered as a disc image is one: an ISO 9660 image (its
// primary volume descriptor at sector 16) or a UDF image (the volume
// recognition sequence from sector 16 on: BEA01, then NSR02 or NSR03). An
// image is written to the medium byte for byte, so anything else (a text
// file, an archive, an image cut off before its descriptors) would make a
// disc that no reader can mount. lumbrin checks before it sends the file,
// the page before it uploads it, and the server before it takes a writer;
// all of them with this one rule and its texts.
//
// The check reads only the start of the file (kHeaderBytes, or less when
// the file is shorter): the caller reads it, so this stays a pure function.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace discimage {

constexpr size_t kSectorBytes = 2048;
constexpr size_t kFirstDescriptorSector = 16;
// The system area and the volume descriptors that follow it.
constexpr size_t kHeaderBytes = 32 * kSectorBytes;

enum class Kind { kNone, kIso9660, kUdf };

// What the start of a file is.
Kind kind(std::string_view header);

// "" when `header` starts an ISO 9660 or UDF image, else the reason, to
// follow the file's name: "is not an ISO 9660 or UDF image (no volume
// descriptor at sector 16)".
std::string refusal(std::string_view header);

}  // namespace discimage
