// The most derived connection handler: every client-protocol connection
// builds one. It adds the write-protection layer, the DVD and
// write-protection lines of the feature summary, and the linking of files
// uploaded from the server machine itself (LocalLink).
#pragma once

#include "burn/DVDplusRW.h"
#include "burn/LocalLink.h"

class ServerPro : public DVDplusRW {
 public:
  using DVDplusRW::DVDplusRW;
  ~ServerPro() override;

 protected:
  void sendFeatureSummary() override;
  void putFileStartHook(const std::string& name, const std::string& localPath) override;
  void putFileContinueHook(long count) override;
  void putFileEndHook(int mode, long long time) override;

 private:
  LocalLink localLink_;
};
