/*
 * Holds the burn state of one connection and hands the work to helpers such as BurnJob, CopyJob,
 * DvdWriter or MediumInspector, each built for a single call and working on this object. Between
 * pinTracks() and unpinTracks() the track queries answer with paths from a LinkTree instead of the
 * session's own. The writing methods clear trayLoaded_ when the tray was already reloaded, and
 * verify() passes that flag on. logSession() records each result and also feeds the writer's
 * health, which may raise an alert.
 */
#include "burn/DVDplusRW.h"

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "burn/BurnJob.h"
#include "burn/CdWriter.h"
#include "burn/CopyJob.h"
#include "burn/DvdWriter.h"
#include "burn/ImageMaker.h"
#include "burn/MediumInspector.h"
#include "burn/Verifier.h"
#include "burn/WriterAlert.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "job/WriterHealth.h"
#include "protocol/ActivityLog.h"
#include "protocol/Session.h"

// A type appears once for each drive that writes it, so the list may hold repeats; the last
// separator is cut off.
std::string DVDplusRW::writableDVDTypes() {
  std::string list;
  for (const Writer& writer : Config::get().writers()) {
    if (writer.speeds[Writer::kDVDR] != 0) list += "DVD-R ";
    if (writer.speeds[Writer::kDVDRW] != 0) list += "DVD-RW ";
    if (writer.speeds[Writer::kDVDplusR] != 0) list += "DVD+R ";
    if (writer.speeds[Writer::kDVDplusRW] != 0) list += "DVD+RW ";
    if (writer.speeds[Writer::kBDR] != 0) list += "BD-R ";
    if (writer.speeds[Writer::kBDRE] != 0) list += "BD-RE ";
  }
  if (!list.empty()) list.pop_back();
  return list;
}

void DVDplusRW::checkMediumSupport(const std::string& medium) {
  if (!Config::get().active(setting::DVDSupport))
    throw new Exception(STR + medium + " support disabled!");
  // Both sides are padded with spaces so that only whole names match: "DVD-R" must not be found
  // inside "DVD-RW".
  if ((" " + writableDVDTypes() + " ").find(" " + medium + " ") == std::string::npos)
    throw new Exception(STR + "No " + medium + " writer available!");
}

DVDplusRW::~DVDplusRW() = default;

std::string DVDplusRW::firstTrack() {
  if (pinned_) return pinnedTracks_.empty() ? "" : pinnedTracks_.front();
  if (!session()) return "";
  return session()->firstTrack().str();
}

std::vector<int> DVDplusRW::keptDescriptors() const {
  return pinned_ ? pinned_->descriptors() : std::vector<int>();
}

void DVDplusRW::pinTracks() {
  // Must come first, as trackPaths() would otherwise return the previously pinned paths instead of
  // the session's.
  unpinTracks();
  std::vector<std::string> tracks = trackPaths();
  if (!session() || tracks.empty()) return;
  // Tree and paths are built in locals and moved in at the end, so an exception on the way leaves
  // the object unpinned and not half pinned.
  auto tree = std::make_unique<LinkTree>(session()->dir(), image::exportDirectories());
  std::vector<std::string> pinned;
  for (size_t i = 0; i < tracks.size(); ++i) {
    struct stat info;
    // Only a directory in first place is pinned as a directory; a path that stat() cannot read
    // counts as none.
    bool directory = stat(tracks[i].c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    pinned.push_back(i == 0 && directory ? tree->pinDirectory(tracks[i])
                                         : tree->pinTrack(tracks[i]));
  }
  pinned_ = std::move(tree);
  pinnedTracks_ = std::move(pinned);
}

void DVDplusRW::unpinTracks() {
  // Both are dropped together, because pinned_ decides whether pinnedTracks_ is used.
  pinned_.reset();
  pinnedTracks_.clear();
}

// Without pins, the session's tracks are walked until an empty one ends the list; without a
// session the list is empty.
std::vector<std::string> DVDplusRW::trackPaths() {
  if (pinned_) return pinnedTracks_;
  std::vector<std::string> paths;
  if (!session()) return paths;
  for (String track = session()->firstTrack(); !track.empty(); track = session()->nextTrack())
    paths.push_back(track.str());
  return paths;
}

bool DVDplusRW::firstTrackIsDirectory() {
  std::string first = firstTrack();
  struct stat info;
  return !first.empty() && stat(first.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void DVDplusRW::readMultiSessionInfo() { MediumInspector(*this).readMultiSessionInfo(); }

void DVDplusRW::readTOC() { MediumInspector(*this).readTOC(); }

bool DVDplusRW::noDisc(bool ejectWhenEmpty) {
  return MediumInspector(*this).noDisc(ejectWhenEmpty);
}

bool DVDplusRW::isMediumOK() { return MediumInspector(*this).isMediumOK(); }

void DVDplusRW::run_cdrecordBlank(const std::string& mode) {
  // growisofs blanks the rewritable DVDs, dvd+rw-format a BD-RE (a quick
  // re-format); everything else is cdrecord's.
  if (options_.medium == "DVD-RW" || options_.medium == "DVD+RW" || options_.medium == "BD-RE") {
    DvdWriter writer(*this);
    writer.blank(mode);
    // Carries the reload over to verify(), just as writeDVD() does after writing.
    if (writer.reloadedTray()) trayLoaded_ = false;
    return;
  }
  CdWriter(*this).blank(mode);
}

void DVDplusRW::writeDVD() {
  DvdWriter writer(*this);
  writer.writeDVD();
  // growisofs reloaded the tray itself: the verification need not cycle it.
  if (writer.reloadedTray()) trayLoaded_ = false;
}

void DVDplusRW::verify() { Verifier(*this).verify(trayLoaded_); }

void DVDplusRW::logSession(const char* kind, const std::string& result) {
  ActivityLog::Job job;
  job.connectionStart = startTime();
  job.sessionTime = sessionTime();
  job.jobStart = jobStartTime_;
  job.burnStart = burnStartTime_;
  job.loginName = loginName();
  job.localUser = localUserName();
  job.peer = shownPeer();
  job.medium.blocksTotal = medium_.blocksTotal;
  job.medium.blocksCurrent = medium_.blocksCurrent;
  job.medium.blocksRemaining = medium_.blocksRemaining;
  job.medium.sectorSize = medium_.sectorSize;
  job.medium.erasable = medium_.erasable;
  job.medium.manufacturerIndex = medium_.manufacturerIndex;
  job.medium.speed = medium_.speed;
  // Written before the health check, so the log entry is made whatever that check decides.
  ActivityLog::instance().logSession(job, kind, result);
  // Every medium written or failed counts towards its writer's health; a
  // run of drive or medium faults takes the writer out of service, and the
  // operators hear of it.
  const int writer = writerNumber();
  // Only the exact text "OK" counts as success; callers pass the failure's message otherwise.
  // Unless record() returns true, no alert is raised.
  if (!WriterHealth::instance().record(writer, kind, result == "OK", result, time(nullptr),
                                       Config::get().active(setting::maxFailuresInARow)))
    return;
  std::vector<Writer> writers = Config::get().writers();
  std::string description =
      writer >= 0 && writer < static_cast<int>(writers.size()) ? writers[writer].description : "";
  // Drives are counted from 0 inside and from 1 in messages: drive 0 is reported as writer 1.
  std::string cause = "writer " + std::to_string(writer + 1) + " out of service";
  WriterAlert::instance().raise(
      cause, "CD-Writer-Out-Of-Service",
      "Writer " + std::to_string(writer + 1) + " (" + description +
          ") is out of service: " + WriterHealth::instance().reason(writer) +
          "\nIt takes no job until it is returned to service on the editor's drives page.\n",
      time(nullptr));
}

// Blocks the calling thread for the whole time and reads nothing from the client.
void DVDplusRW::pause(int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

void DVDplusRW::blankJob(const std::string& line) { BurnJob(*this).blank(line); }

void DVDplusRW::burnSessionJob() { BurnJob(*this).burnSession(); }

void DVDplusRW::burnCopyJob() { CopyJob(*this).run(); }
