// The burn layer of the connection handler: it holds what a job needs per
// connection (the medium status record, the writer and reader numbers, the
// job times), implements the context the image and writing runs work in,
// runs the jobs, and knows which DVD media the writers can take.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "burn/BurnContext.h"
#include "burn/LinkTree.h"
#include "burn/MediumStatus.h"
#include "protocol/Server.h"

class DVDplusRW : public Server, public BurnContext {
 public:
  using Server::Server;
  ~DVDplusRW() override;

  // The DVD media types at least one writer can write, in the order
  // DVD-R, DVD-RW, DVD+R, DVD+RW, separated by single blanks.
  static std::string writableDVDTypes();

  // ---- BurnContext and InspectionClient
  BurnOptions& burnOptions() override { return options_; }
  void sendToClient(const char* kind, const std::string& text) override { toClient(kind, text); }
  std::string firstTrack() override;
  std::vector<std::string> trackPaths() override;
  const std::string& logName() const override { return loginName(); }
  std::string decoratePreparer(const std::string& text) override { return text; }
  time_t jobStartTime() const override { return jobStartTime_; }
  void setBurnStartTime(time_t when) override { burnStartTime_ = when; }
  void readMultiSessionInfo() override;
  void sendHintLine(const std::string& text) override { toClient("HINT", text); }
  std::string nextChildLogName() override { return Server::nextChildLogName(); }
  bool rejectUnprotected() const override { return options_.rejectUnprotectedCD; }
  int writerNumber() const override { return writerNumber_; }
  int readerNumber() const override { return readerNumber_; }
  MediumStatus& mediumStatus() override { return medium_; }
  // The table-of-contents read (the write-protection layer refines it).
  void readTOC() override;
  bool tracksPinned() const override { return static_cast<bool>(pinned_); }
  std::vector<int> keptDescriptors() const override;

  // ---- what the jobs use
  void setWriterNumber(int writer) { writerNumber_ = writer; }
  void setReaderNumber(int reader) { readerNumber_ = reader; }
  void setJobStartTime(time_t when) { jobStartTime_ = when; }
  time_t burnStartTime() const { return burnStartTime_; }
  bool firstTrackIsDirectory();
  // Pins the session's tracks (LinkTree) for the rest of the job: from now
  // on the tools read what was checked now. Exception* as LinkTree.
  void pinTracks();
  // Removes the tree; the tracks are the session's own paths again.
  void unpinTracks();
  // True when no usable medium is in the writer (ejecting an empty tray
  // when asked).
  bool noDisc(bool ejectWhenEmpty);
  virtual bool isMediumOK();
  // CD-RW by cdrecord; DVD-RW and DVD+RW (the medium type option) by
  // growisofs.
  virtual void run_cdrecordBlank(const std::string& mode);
  // One DVD copy (DvdWriter::writeDVD).
  virtual void writeDVD();
  // Whether the tray holds the medium as loaded by this server; growisofs
  // reloading the tray at its end clears it (a verification then need not
  // cycle the tray).
  bool trayLoaded() const { return trayLoaded_; }
  void setTrayLoaded(bool loaded) { trayLoaded_ = loaded; }
  // Compares the medium just written with its source (Verifier).
  virtual void verify();
  // Records one medium in the activity logs (kind "S", "I" or "C").
  virtual void logSession(const char* kind, const std::string& result);
  // Sleeps (used by waits that no longer read the client).
  void pause(int seconds);

 protected:
  // "<type> support disabled!" when DVDSupport is off; "No <type> writer
  // available!" when no writer can write that type.
  void checkMediumSupport(const std::string& medium) override;
  void blankJob(const std::string& line) override;
  void burnSessionJob() override;
  void burnCopyJob() override;

 private:
  MediumStatus medium_;
  int writerNumber_ = -1;
  int readerNumber_ = -1;
  bool trayLoaded_ = true;
  time_t jobStartTime_ = 0;
  time_t burnStartTime_ = 0;
  std::unique_ptr<LinkTree> pinned_;  // during a burn job
  std::vector<std::string> pinnedTracks_;
};
