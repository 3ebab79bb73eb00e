// The most derived connection handler: every client-protocol connection
// builds one. It adds the write-protection layer (the key in the preparer
// text of every image, media accepted or refused by their key, the table of
// contents read with the last track's address), the DVD and
// write-protection lines of the feature summary, and the linking of files
// uploaded from the server machine itself (LocalLink).
#pragma once

#include "burn/DVDplusRW.h"
#include "burn/LocalLink.h"

class ServerPro : public DVDplusRW {
 public:
  using DVDplusRW::DVDplusRW;
  ~ServerPro() override;

  // "Key: <key>, <text>" while the client set a write-protection key.
  std::string decoratePreparer(const std::string& text) override;
  // With the configuration item writeProtection on: blank media unless the
  // client rejects them, keyed media only with the accepted key, media
  // without key unless the client rejects unprotected ones. A refused
  // medium is ejected. Off: the base test.
  bool isMediumOK() override;
  // Also records the start of the last numbered track in msinfoFirst.
  void readTOC() override;

 protected:
  void sendFeatureSummary() override;
  void putFileStartHook(const std::string& name, const std::string& localPath) override;
  void putFileContinueHook(long count) override;
  void putFileEndHook(int mode, long long time) override;

 private:
  LocalLink localLink_;
};
