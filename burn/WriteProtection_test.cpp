/*
 * Checks that a key goes in front of the preparer text only when one is set, and that a medium is
 * then accepted or refused by the key its text carries. The second test walks a table, so a new
 * rule needs only another row.
 */
#include "burn/WriteProtection.h"

#include <gtest/gtest.h>

namespace {

TEST(WriteProtectionTest, TheKeyGoesInFrontOfThePreparer) {
  EXPECT_EQ(WriteProtection::decorate("K1", "REDodorud Pro 2.6.0"), "Key: K1, REDodorud Pro 2.6.0");
  EXPECT_EQ(WriteProtection::decorate("", "REDodorud Pro 2.6.0"), "REDodorud Pro 2.6.0");
}

TEST(WriteProtectionTest, MediaByTheirKey) {
  // An empty acceptKey matches no protected medium: "Key: K1, ..." is refused although media
  // without a key would pass. "Key: broken" has no comma to end the key, so its hint names none.
  struct Case {
    std::string mediumText, acceptKey;
    bool rejectUnprotected;
    bool accept;
    std::string hint;
  } cases[] = {
      {"Key: K1, REDodorud Pro 2.6.0", "K1", false, true, ""},
      {"Key: K1, REDodorud Pro 2.6.0", "K2", false, false, "invalid key \"K1\" -> eject"},
      {"Key: K1, REDodorud Pro 2.6.0", "", false, false, "invalid key \"K1\" -> eject"},
      // A key that is only the start of the medium's: not the same key.
      {"Key: K10, REDodorud Pro 2.6.0", "K1", false, false, "invalid key \"K10\" -> eject"},
      {"Key: broken", "K1", false, false, "invalid key -> eject"},
      {"REDodorud Pro 2.6.0", "K1", false, true, ""},
      {"", "", false, true, ""},
      {"REDodorud Pro 2.6.0", "", true, false, "no key -> eject"},
      {"", "K1", true, false, "no key -> eject"},
      {"Key: K1, x", "K1", true, true, ""},
  };
  for (const Case& c : cases) {
    WriteProtection::Decision d =
        WriteProtection::judge(c.mediumText, c.acceptKey, c.rejectUnprotected);
    EXPECT_EQ(d.accept, c.accept) << c.mediumText << " / " << c.acceptKey;
    // The hint matters only for a refused medium, so accepted rows leave theirs empty.
    if (!c.accept) {
      EXPECT_EQ(d.hint, c.hint) << c.mediumText << " / " << c.acceptKey;
    }
  }
}

}  // namespace
