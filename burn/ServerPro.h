// The most derived connection handler: every client-protocol connection
// builds one. It adds the write-protection layer and the DVD and
// write-protection lines of the feature summary.
#pragma once

#include "burn/DVDplusRW.h"

class ServerPro : public DVDplusRW {
 public:
  using DVDplusRW::DVDplusRW;
  ~ServerPro() override;

 protected:
  void sendFeatureSummary() override;
};
