// The medium inspection of one connection: is a medium in the writer, is it
// blank, where may the next session start, and the tray commands. Every
// operation runs cdrecord (Cdrecord) for the connection's writer and learns
// from the parsed output; exit results of these runs are not errors.
//
// The inspector holds only references: the client (the connection handler)
// outlives it. The tool factory and the sleep are injectable so tests can run
// a fake cdrecord and need not wait.
#pragma once

#include <functional>
#include <memory>

#include "burn/Cdrecord.h"
#include "burn/InspectionClient.h"
#include "burn/MediumStatus.h"

class MediumInspector {
 public:
  // A cdrecord run for drive `drive` with the status record (or null).
  using ToolFactory = std::function<std::unique_ptr<Cdrecord>(int drive, MediumStatus* status)>;
  using Sleeper = std::function<void(int seconds)>;

  static constexpr int kNoDiscPasses = 20;

  // The configured cdrecord and a real sleep.
  explicit MediumInspector(InspectionClient& client);
  MediumInspector(InspectionClient& client, ToolFactory factory, Sleeper sleeper);

  // True when no usable medium is in the writer. A closed, empty tray is
  // opened on the second look when `ejectWhenEmpty` is set; a drive that is
  // becoming ready gets up to 20 looks, 2 seconds apart.
  bool noDisc(bool ejectWhenEmpty);
  // What the source drive of a copy (the reader) holds: no medium (an open
  // tray, nothing in it; a closed empty tray is opened), a blank medium,
  // or a readable one (its table of contents lists a numbered track).
  enum class Source { kNoMedium, kBlank, kReadable };
  Source inspectSource();
  // The base table-of-contents read: isBlank 1 unless a numbered track is
  // listed (a lead-out alone is a blank disc).
  void readTOC();
  // The write-protection variant: like readTOC, and msinfoFirst ends as the
  // start of the last numbered track (-1 when there is none).
  void readTOCProtected();
  // "-atip": sector size, erasable flag and manufacturer index.
  void readATIP();
  // "-msinfo": msinfoFirst and msinfoNext (0 and 0 when not printed), then
  // HINT "msinfo <2*first> <2*next>". Exception* "invalid session offset".
  void readMultiSessionInfo();
  // The tray commands: run to completion; a failure is logged, never thrown
  // (they run on failure paths, where a second error would hide the first).
  void ejectWriter();
  void ejectReader();
  void loadWriter();
  // The base acceptance test: a blank medium, or any medium while the
  // client does not reject unprotected ones. A rejected medium is ejected.
  bool isMediumOK();

 private:
  void trayCommand(int drive, const char* argument);
  bool noDiscIn(int drive, bool ejectWhenEmpty);
  // The -toc run of both readTOC variants; with `trackAddresses` the start
  // of every numbered track goes into msinfoFirst.
  void runToc(bool trackAddresses);

  InspectionClient& client_;
  ToolFactory factory_;
  Sleeper sleeper_;
};
