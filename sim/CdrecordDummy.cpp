// cdrecord-dummy: the simulated cdrecord the server runs while the
// configuration item `simulation` is on. It answers the server's command
// lines for the simulated drives under $REDodorudSimulation with the lines
// and exit results of the real tool (wodim 1.1.11 with the cdrecord
// compatibility version line).
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/Exception.h"
#include "sim/CdrecordArgs.h"
#include "sim/CdrecordCommands.h"
#include "sim/CdrecordOutput.h"
#include "sim/SetUserId.h"
#include "sim/SimDrive.h"

namespace {

// Goes to standard error with exit status 0. A test looks for the gracetime line including its
// tabs, so the spacing is part of what is checked.
const char* const kUsage =
    "Usage: cdrecord [options] track1...trackn\n"
    "Options:\n"
    "\t-version\tprint version information and exit\n"
    "\tdev=target\tSCSI target to use as CD/DVD-Recorder\n"
    "\tgracetime=#\tset the grace time before starting to write to #.\n"
    "\ttimeout=#\tset the default SCSI command timeout to #.\n"
    "\t-verbose,-v\tincrement general verbose level by one\n"
    "\t-Verbose,-V\tincrement SCSI command transport verbose level by one\n"
    "\tdriveropts=opt\ta comma separated list of driver specific options\n"
    "\t-inq\t\tdo an inquiry for the drive and exit\n"
    "\t-scanbus\tscan the SCSI and IDE buses and exit\n"
    "\t-overburn\tallow to write more than the official size of a medium\n"
    "\tspeed=#\t\tset speed of drive\n"
    "\tblank=type\tblank a CD-RW disc (see blank=help)\n"
    "\tfs=#\t\tSet fifo size to # (0 to disable, default is 4 MB)\n"
    "\t-load\t\tload the disk and exit (works only with tray loader)\n"
    "\t-eject\t\teject the disk after doing the work\n"
    "\t-dummy\t\tdo everything with laser turned off\n"
    "\t-msinfo\t\tretrieve multi-session info for genisoimage\n"
    "\t-toc\t\tretrieve and print TOC/PMA data\n"
    "\t-atip\t\tretrieve and print ATIP data\n"
    "\t-multi\t\tgenerate a TOC that allows multi session\n"
    "\t\t\tIn this case default track type is CD-ROM XA mode 2 form 1 - 2048 bytes\n"
    "\t-waiti\t\twait until input is available before opening SCSI\n"
    "\t-tao\t\tWrite disk in TAO mode.\n"
    "\t-dao\t\tWrite disk in SAO mode.\n"
    "\t-sao\t\tWrite disk in SAO mode.\n"
    "\t-raw\t\tWrite disk in RAW mode.\n"
    "\ttsize=#\t\tLength of valid data in next track\n"
    "\tpadsize=#\tAmount of padding for next track\n"
    "\t-audio\t\tSubsequent tracks are CD-DA audio tracks\n"
    "\t-data\t\tSubsequent tracks are CD-ROM data mode 1 - 2048 bytes (default)\n"
    "\t-xa\t\tSubsequent tracks are CD-ROM XA mode 2 form 1 - 2048 bytes\n"
    "\t-isosize\tUse iso9660 file system size for next data track\n"
    "\t-pad\t\tPad data tracks with 15 zeroed sectors\n"
    "\t\t\tPad audio tracks to a multiple of 2352 bytes\n"
    "\t-nopad\t\tDo not pad data tracks (default)\n"
    "The type of the first track is used for the toc type.\n"
    "Currently only form 1 tracks are supported.\n";

// Printed before any drive is looked up, so "blank=help" works without a dev= word or a drive
// directory.
const char* const kBlankHelp =
    "Blanking options:\n"
    "\tall\t\tblank the entire disk\n"
    "\tdisc\t\tblank the entire disk\n"
    "\tdisk\t\tblank the entire disk\n"
    "\tfast\t\tminimally blank the entire disk (PMA, TOC, pregap)\n"
    "\tminimal\t\tminimally blank the entire disk (PMA, TOC, pregap)\n"
    "\ttrack\t\tblank a track\n"
    "\tunreserve\tunreserve a track\n"
    "\ttrtail\t\tblank a track tail\n"
    "\tunclose\t\tunclose last session\n"
    "\tsession\t\tblank last session\n";

// Picks one kind of run and returns its exit status. The order of the tests is the precedence: a
// bad word beats everything, the text answers need no drive, -scanbus needs just the directory,
// and what follows needs an opened drive. "-version -inq" therefore prints the version and never
// looks for a drive.
int run(int argc, char** argv) {
  sim::CdrecordArgs args = sim::CdrecordArgs::parse(argc, argv);
  if (!args.error.empty()) {
    sim::complain("%s", args.error.c_str());
    std::fputs("Use\tcdrecord -help\nto get a list of valid options.\n", stderr);
    return 255;
  }
  if (args.version) {
    sim::out(
        "Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd\n"
        "Wodim 1.1.11\n"
        "Copyright (C) 2006 Cdrkit suite contributors\n"
        "Based on works from Joerg Schilling, Copyright (C) 1995-2006, J. Schilling\n");
    return 0;
  }
  if (args.help) {
    std::fputs(kUsage, stderr);
    return 0;
  }
  if (args.blankHelp) {
    std::fputs(kBlankHelp, stderr);
    return 0;
  }
  std::string dir = sim::SimDrive::directoryFromEnvironment();
  if (args.scanbus) {
    // Finding the name at position 0 makes this a prefix test, so "ATAPI:0,0,0" counts as well as
    // plain "ATAPI".
    bool atapi = args.dev.rfind("ATAPI", 0) == 0 || args.dev.rfind("ATA", 0) == 0 ||
                 args.dev.rfind("OLDATAPI", 0) == 0;
    return sim::runScanbus(dir, atapi);
  }
  // No drive directory and no drive matching dev= both leave this null and end in the same
  // message, so the code below can use the pointer without further checks.
  std::unique_ptr<sim::SimDrive> drive = dir.empty() ? nullptr : sim::SimDrive::find(dir, args.dev);
  if (!drive) {
    sim::complain("No such file or directory. Cannot open SCSI driver!");
    std::fputs(
        "For possible targets try 'wodim --devices' or 'wodim -scanbus'.\n"
        "For possible transport specifiers try 'wodim dev=help'.\n",
        stderr);
    return 255;
  }
  if (args.inq) return sim::runInquiry(*drive, args);
  if (args.msinfo || args.toc || args.atip) {
    // Refused before the query starts, so a mistaken track word leads to neither query output nor
    // an opened tray.
    if (!args.tracks.empty()) {
      sim::complain("No tracks allowed with -load, -lock, -setdropts, -msinfo, -toc, -atip, -fix,");
      return 255;
    }
    // If several queries are given, one is answered: -msinfo goes before -toc, and -toc before
    // -atip.
    int result = args.msinfo ? sim::runMsinfo(*drive, args)
                             : (args.toc ? sim::runToc(*drive, args) : sim::runAtip(*drive, args));
    // The tray opens even when the query failed, and the exit status stays that of the query. The
    // save follows the change so that the next process finds the tray open.
    if (args.eject) {
      drive->setTrayOpen(true);
      drive->save();
    }
    return result;
  }
  if (!args.blank.empty()) {
    // Blanking and writing can share one command line. The copy hides -eject from the blanking run
    // when tracks follow, because the write still needs the disc; runWrite gets the unchanged args
    // and with them the eject.
    sim::CdrecordArgs blankArgs = args;
    if (!args.tracks.empty()) blankArgs.eject = false;
    int result = sim::runBlank(*drive, blankArgs);
    // A failed blanking must end the run here, or the write would start on a disc that still holds
    // its old content.
    if (result != 0 || args.tracks.empty()) return result;
  }
  // Tracks are tested before the tray options, so "-eject" with a track is a write that ejects
  // afterwards, and runTray is reached when there is nothing to write.
  if (!args.tracks.empty()) return sim::runWrite(*drive, args);
  if (args.load || args.eject) return sim::runTray(*drive, args);
  sim::complain("No tracks specified. Need at least one.");
  return 255;
}

}  // namespace

int main(int argc, char** argv) {
  // Stands ahead of run, so reading the arguments, the environment and the drive's files all
  // happen after it.
  sim::dropSetUserId();
  try {
    return run(argc, argv);
  } catch (Exception* e) {
    // The exception arrives as a pointer, so this handler owns it; the unique_ptr frees it after
    // the message has been printed.
    std::unique_ptr<Exception> owned(e);
    sim::complain("%s", owned->what());
    return 255;
  }
}
