// Finds the CD/DVD drives at every reload: cdrecord scans the SCSI bus and
// then the ATAPI bus, every drive it lists becomes a writer record with a
// stable name made from vendor and model, its writable media come from the
// model text, and its speeds from the configuration items named after it
// (created with defaults when missing). The inquiry then replaces each
// description with the drive's own identification.
//
// The line parsers and the table builder are pure (the speed items are
// reached through SpeedItems), so they are tested with tables of lines; the
// functions at the bottom run the tool and store the result in Config.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "config/Writer.h"

class Config;

class WriterDetection {
 public:
  // The help of "Error running \"cdrecord -scanbus\"" (shown behind
  // "Solve..."; the bracketed parts become boxes of commands).
  static const char* const kScanbusHelp;
  struct ScanEntry {
    std::string id;     // "bus,target,lun", "ATAPI:" in front for the ATAPI scan
    std::string key;    // "device." + vendor and model without blanks
    std::string model;  // vendor, the blank between the fields, model
  };
  // One line of "-scanbus" output, e.g.
  //   "\t0,3,0\t  3) 'PLEXTOR ' 'CD-R   PX-W1210A' '1.10' Removable CD-ROM"
  // False for lines that are no CD drive (disks, scanners, headers).
  static bool parseScanLine(const std::string& line, const std::string& prefix, ScanEntry& entry);
  // The model text names a CD writer.
  static bool isCDWriter(const std::string& model);
  // One line of "-inq" output: the quoted value of a Vendor_info,
  // Identification (older tools: Identifikation) or Revision line is
  // appended to `result`, joined by a blank, without trailing blanks.
  static void addInquiryLine(const std::string& line, std::string& result);

  // One line of "-inq" output: a profile line ("Profile: 0x0041 (BD-R
  // sequential recording)", "Current: 0x0043 (BD-RE)") of BD-R (0x41,
  // 0x42) or BD-RE (0x43) sets `bdr` or `bdre`.
  static void addProfileLine(const std::string& line, bool& bdr, bool& bdre);

  // The registry as the table builder sees it.
  class SpeedItems {
   public:
    virtual ~SpeedItems() = default;
    // Creates an Integer item with `value` unless one exists.
    virtual void ensure(const std::string& name, int value) = 0;
    // The active value; a missing or unreadable item is created with 0 and gives 0.
    virtual int value(const std::string& name) = 0;
    virtual bool dvdSupport() = 0;
  };

  // Roots of the system files the device rule reads (tests point them into
  // a temporary directory).
  struct Roots {
    std::string proc = "/proc";
    std::string dev = "/dev";
  };
  // The device file of the k-th drive (from 0) accepted in a scan.
  static std::string deviceFor(bool atapiScan, int k, const Roots& roots);

  // The writer table being built from the scans' lines.
  class Table {
   public:
    Table(SpeedItems& items, Roots roots) : items_(items), roots_(std::move(roots)) {}
    // Before each scan: the device rule counts drives per scan.
    void beginScan() { acceptedInScan_ = 0; }
    void addLine(const std::string& line, const std::string& prefix);

    const std::vector<Writer>& writers() const { return writers_; }
    std::vector<Writer>& writers() { return writers_; }
    bool copyPossible() const { return copyPossible_; }
    int maxSpeed() const { return maxSpeed_; }

   private:
    std::string nameFor(const ScanEntry& entry, bool& sameDrive) const;

    SpeedItems& items_;
    Roots roots_;
    std::vector<Writer> writers_;
    bool copyPossible_ = false;
    int maxSpeed_ = 1;
    int acceptedInScan_ = 0;
  };

  // What the runs use: the program (empty: cdrecordSimulationPath while
  // `simulation` is on, else cdrecordPath) and the roots.
  struct Options {
    std::string program;
    Roots roots;
  };

  // Rebuilds the writer table of `config`. Exception*:
  // "Error running \"cdrecord -scanbus\"", "Cannot autodetect a writer.",
  // "Cannot find writer <id>".
  static void detectWriters(Config& config, const Options& options);
  static void detectWriters(Config& config);
  // Sets writer `writer`'s description from "-inq". Exception*
  // "Error running cdrecord dev=<id> -inq".
  static void inquire(Config& config, int writer, const Options& options);
  static void inquire(Config& config, int writer);
  // detectWriters, then inquire for every writer: the drive part of the
  // reload checks (for Config::setReloadChecks).
  static void runAll(Config& config);
};
