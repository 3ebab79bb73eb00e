/*
 * Runs the disc image check over real images and hand-built headers, and expects kind and refusal
 * to agree on each. The real ones come from genisoimage, so the test fails where that tool cannot
 * run.
 */
#include "core/DiscImage.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/TempDir.h"

namespace {

using discimage::Kind;

// `ids` as volume structure descriptors in consecutive sectors from 16 on.
std::string descriptors(std::initializer_list<const char*> ids) {
  // Sixteen zeroed sectors stand for the system area, so the first descriptor starts at byte
  // 32768.
  std::string image(discimage::kFirstDescriptorSector * discimage::kSectorBytes, '\0');
  for (const char* id : ids) {
    std::string sector(discimage::kSectorBytes, '\0');
    // An identifier must have five characters, or the sector would change its length. Byte 0 stays
    // zero, so a CD001 sector is no primary descriptor until its type is set to 1.
    sector.replace(1, 5, id);
    sector[6] = 1;
    image += sector;
  }
  return image;
}

// The start of an image made by genisoimage with `options`.
std::string made(const std::string& options) {
  TempDir dir("discimage");
  dir.write("tree/a.txt", "inside\n");
  std::string image = dir.file("out.iso");
  std::string command = "genisoimage -quiet " + options + " -o '" + image + "' '" +
                        dir.file("tree") + "' 2>/dev/null";
  // The empty result is caught by the assertions before the table of cases is built.
  if (system(command.c_str()) != 0) return "";
  return TempDir::read(image).substr(0, discimage::kHeaderBytes);
}

TEST(DiscImage, TellsImagesFromOtherFiles) {
  std::string iso = made("-R -J");
  std::string bridge = made("-udf");
  ASSERT_FALSE(iso.empty());
  ASSERT_FALSE(bridge.empty());
  std::string primary = descriptors({"CD001"});
  primary[16 * discimage::kSectorBytes] = 1;
  std::string supplementaryOnly = descriptors({"CD001"});
  supplementaryOnly[16 * discimage::kSectorBytes] = 2;
  struct Case {
    const char* what;
    std::string header;
    Kind kind;
  };
  // The bridge counts as ISO 9660 because kind looks for the primary descriptor before UDF. The
  // cut-off image has 32868 bytes: enough to read the identifier in sector 16, too few for the
  // whole sector that a primary descriptor needs.
  for (const Case& c : std::vector<Case>{
           {"genisoimage", iso, Kind::kIso9660},
           {"an ISO 9660 and UDF bridge", bridge, Kind::kIso9660},
           {"a bare primary volume descriptor", primary, Kind::kIso9660},
           {"UDF alone", descriptors({"BEA01", "NSR03", "TEA01"}), Kind::kUdf},
           {"UDF 1.50", descriptors({"BEA01", "NSR02", "TEA01"}), Kind::kUdf},
           {"NSR outside the extended area", descriptors({"BEA01", "TEA01", "NSR03"}), Kind::kNone},
           {"a supplementary descriptor first", supplementaryOnly, Kind::kNone},
           {"a text file", "hello world", Kind::kNone},
           {"zeros", std::string(discimage::kHeaderBytes, '\0'), Kind::kNone},
           {"cut off inside the descriptor", iso.substr(0, 16 * 2048 + 100), Kind::kNone},
           {"empty", "", Kind::kNone},
       }) {
    EXPECT_EQ(discimage::kind(c.header), c.kind) << c.what;
    EXPECT_EQ(discimage::refusal(c.header).empty(), c.kind != Kind::kNone) << c.what;
  }
  // Eleven bytes end before sector 16 does, so the text gives the size; the full-length header
  // below gets the other text.
  EXPECT_EQ(discimage::refusal("hello world"),
            "is not an ISO 9660 or UDF image (11 bytes: an image holds its volume descriptors "
            "from byte 32768 on)");
  EXPECT_EQ(discimage::refusal(std::string(discimage::kHeaderBytes, 'x')),
            "is not an ISO 9660 or UDF image (no volume descriptor at sector 16)");
}

}  // namespace
