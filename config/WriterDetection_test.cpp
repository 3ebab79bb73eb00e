/*
 * Checks drive detection in two layers. The line parsers, the device rule and the table builder
 * run in memory on made-up tool output, with a map standing in for the configuration items and
 * temporary or absent directories for the system roots. The fixture at the end runs the whole path
 * instead: a shell script plays cdrecord, its answers come from files that each test rewrites
 * between calls, and the results are read back from a real Config. Within such a test the steps
 * build on each other, since answer files written earlier stay in force until overwritten.
 */
#include "config/WriterDetection.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/TempDir.h"

namespace {

using Strings = std::vector<std::string>;
using Speeds = std::array<int, Writer::kSpeedCount>;

// "-scanbus" lines as wodim prints them.
std::string scanLine(const char* address, int number, const char* vendor, const char* model,
                     const char* type = "Removable CD-ROM") {
  // The widths pad vendor to 8 and model to 16 characters inside the quotes, as in 'SONY    '
  // 'CDU-561         '. Expected model texts therefore keep those blanks; a longer model is
  // printed whole.
  char line[256];
  snprintf(line, sizeof line, "\t%s\t%3d) '%-8s' '%-16s' '1.10' %s", address, number, vendor, model,
           type);
  return line;
}

// Stands in for the configuration and keeps the two rules the table builder relies on: a default
// never replaces an existing item, and reading a missing item creates it. Tests preset or inspect
// the public map directly.
class MapItems : public WriterDetection::SpeedItems {
 public:
  // emplace does nothing when the key exists, so a speed preset by a test survives the default.
  void ensure(const std::string& name, int value) override { values.emplace(name, value); }
  int value(const std::string& name) override { return values.emplace(name, 0).first->second; }
  bool dvdSupport() override { return dvd; }
  std::map<std::string, int> values;
  bool dvd = true;
};

// Follows lines through parseScanLine and model texts through isCDWriter. The rejected rows each
// stop at a different check: the medium words, the three address numbers, or the first quote.
TEST(WriterDetection, ScanLines) {
  // The last three members default to empty, so a rejected row needs only its line, prefix and
  // false.
  struct Case {
    std::string line;
    const char* prefix;
    bool accepted;
    const char* id = "";
    const char* key = "";
    const char* model = "";
  } cases[] = {
      {scanLine("0,3,0", 3, "PLEXTOR", "CD-R   PX-W1210A"), "", true, "0,3,0",
       "device.PLEXTORCD-RPX-W1210A", "PLEXTOR  CD-R   PX-W1210A"},
      {scanLine("1,0,0", 100, "HL-DT-ST", "DVDRAM GSA-4163B"), "ATAPI", true, "ATAPI:1,0,0",
       "device.HL-DT-STDVDRAMGSA-4163B", "HL-DT-ST DVDRAM GSA-4163B"},
      {scanLine("0,5,0", 5, "SONY", "CDU-561", "Removable WORM"), "", true, "0,5,0",
       "device.SONYCDU-561", "SONY     CDU-561         "},
      {"\t0,6,0\t  6) 'A=B' 'C D' '1' Removable CD-ROM", "", true, "0,6,0", "device.ABCD",
       "A=B C D"},
      {scanLine("0,0,0", 0, "IBM", "DDRS-39130", "Disk"), "", false},
      {"\t0,1,0\t  1) *", "", false},
      {"scsibus0:", "", false},
      {"Cannot open SCSI driver! CD-ROM", "", false},
      {"\t0,2\t  2) 'X' 'Y' '1' Removable CD-ROM", "", false},  // no lun
      {"\t0,2,0\t  2) no quotes Removable CD-ROM", "", false},
  };
  for (const Case& c : cases) {
    WriterDetection::ScanEntry e;
    ASSERT_EQ(c.accepted, WriterDetection::parseScanLine(c.line, c.prefix, e)) << c.line;
    // A rejected line can leave the entry partly filled: the row without quotes has its id set
    // before the quote check fails. The fields mean something only after true.
    if (!c.accepted) continue;
    EXPECT_EQ(c.id, e.id) << c.line;
    EXPECT_EQ(c.key, e.key) << c.line;
    EXPECT_EQ(c.model, e.model) << c.line;
  }

  // Each name carries at least one of the marks isCDWriter looks for, for example "CR" in
  // CRW8424S, "MP-7" in MP-7060S and "LTR" in LTR-40125S.
  for (const char* writer : {"PLEXTOR CD-R PX-W1210A", "YAMAHA CRW8424S", "RICOH MP-7060S",
                             "LITE-ON LTR-40125S", "HP CD-Writer+ 9100", "TEAC CD-R55S"})
    EXPECT_TRUE(WriterDetection::isCDWriter(writer)) << writer;
  // The first two would match as writers, because "CD-ROM" contains "CD-R" and "CDROM" contains
  // "CDR"; the exclusion has to come before the marks. The other three contain no mark at all.
  for (const char* reader : {"PLEXTOR CD-ROM PX-40TS", "TOSHIBA CDROM XM-6201B", "SONY CDU-561",
                             "PIONEER DVD-ROM DVD-303", "TEAC CD-W512EB"})
    EXPECT_FALSE(WriterDetection::isCDWriter(reader)) << reader;
}

// addInquiryLine appends to the same string line after line, so the order of the output decides
// the order of the parts. Lines with other labels, such as Version, add nothing.
TEST(WriterDetection, InquiryLines) {
  std::string result;
  for (const char* line : {"Device type    : Removable CD-ROM", "Version        : 2",
                           "Vendor_info    : 'PLEXTOR '", "Identification : 'CD-R   PX-W1210A'",
                           "Revision       : '1.10'", "Device seems to be: Generic mmc CD-RW."})
    WriterDetection::addInquiryLine(line, result);
  EXPECT_EQ("PLEXTOR CD-R   PX-W1210A 1.10", result);

  result.clear();  // the older tool's spelling
  for (const char* line : {"Vendor_info    : 'YAMAHA  '", "Identifikation : 'CRW8424S        '",
                           "Revision       : ''", "Revision       : 'no closing"})
    WriterDetection::addInquiryLine(line, result);
  // The empty revision and the one without a closing quote add neither text nor a joining blank.
  EXPECT_EQ("YAMAHA CRW8424S", result);
}

// Only the number decides, not the text in parentheses. The label must open the line after leading
// blanks, which is why a profile text inside a quoted vendor value does not count.
TEST(WriterDetection, ProfileLinesNameTheBdMedia) {
  struct Case {
    const char* line;
    bool bdr, bdre;
  } cases[] = {
      {"Profile: 0x0043 (BD-RE)", false, true},
      {"  Profile: 0x0041 (BD-R sequential recording) (current)", true, false},
      {"Current: 0x0042 (BD-R random recording)", true, false},
      {"Profile: 0x0040 (BD-ROM)", false, false},
      {"Profile: 0x001A (DVD+RW)", false, false},
      {"Current profile: 0x0043", false, false},  // a debug line, no list entry
      {"Vendor_info    : 'Profile: 0x0043'", false, false},
  };
  for (const Case& c : cases) {
    // addProfileLine only ever sets the flags, so they start at false for each row.
    bool bdr = false, bdre = false;
    WriterDetection::addProfileLine(c.line, bdr, bdre);
    EXPECT_EQ(c.bdr, bdr) << c.line;
    EXPECT_EQ(c.bdre, bdre) << c.line;
  }
}

// The files are added step by step, and each expectation depends on those written so far.
TEST(WriterDetection, DeviceRule) {
  TempDir root{"detection"};
  WriterDetection::Roots roots{root.path() + "/proc", root.path() + "/dev"};
  // Without an scd file the sr name is returned whether or not that file exists; nothing has been
  // created here yet.
  EXPECT_EQ(roots.dev + "/sr0", WriterDetection::deviceFor(false, 0, roots));
  root.write("dev/scd1", "");
  EXPECT_EQ(roots.dev + "/scd1", WriterDetection::deviceFor(false, 1, roots));
  // The disk at hda takes no number, so drive 0 is hdc and drive 1 is hdd. The match is on the
  // start of the text, so the newline does no harm.
  root.write("proc/ide/hda/media", "disk\n");
  root.write("proc/ide/hdc/media", "cdrom\n");
  root.write("proc/ide/hdd/media", "cdrom\n");
  EXPECT_EQ(roots.dev + "/hdc", WriterDetection::deviceFor(true, 0, roots));
  EXPECT_EQ(roots.dev + "/hdd", WriterDetection::deviceFor(true, 1, roots));
  // Only two cdrom entries exist for k = 2, so the search falls through to the scd and sr names,
  // still with number 2.
  EXPECT_EQ(roots.dev + "/sr2", WriterDetection::deviceFor(true, 2, roots)) << "no third cdrom";
  EXPECT_EQ(roots.dev + "/sr0", WriterDetection::deviceFor(false, 0, roots))
      << "SCSI ignores /proc/ide";
}

// Two scans feed one table. The first gives four records, the disk and the header being dropped;
// the second adds two, as its PLEXTOR line matches the name of a record found without the ATAPI
// prefix and is taken for the same drive.
TEST(WriterDetection, TableFromScans) {
  TempDir root{"detection"};
  WriterDetection::Roots roots{root.path() + "/proc", root.path() + "/dev"};
  MapItems items;
  items.values["device.YAMAHACRW8424S-1.CD-R"] = 24;  // set by the configuration file
  WriterDetection::Table table(items, roots);
  table.beginScan();
  for (const std::string& line :
       {std::string("scsibus0:"), scanLine("0,3,0", 3, "PLEXTOR", "CD-R   PX-W1210A"),
        scanLine("0,4,0", 4, "PLEXTOR", "CD-R   PX-W1210A"),
        scanLine("0,5,0", 5, "TOSHIBA", "CD-ROM XM-6201B"),
        scanLine("0,6,0", 6, "YAMAHA", "CRW8424S"),
        scanLine("0,0,0", 0, "IBM", "DDRS-39130", "Disk")})
    table.addLine(line, "");
  // Resets the per-scan drive count but keeps the records, so names are still compared across both
  // scans.
  table.beginScan();
  for (const std::string& line : {scanLine("0,0,0", 100, "PLEXTOR", "CD-R   PX-W1210A"),
                                  scanLine("0,1,0", 101, "_NEC", "DVD_RW ND-3500AG DVD+RW"),
                                  scanLine("1,0,0", 102, "LITE-ON", "DVD-RW SOHW-1633S")})
    table.addLine(line, "ATAPI");

  const std::vector<Writer>& w = table.writers();
  ASSERT_EQ(6u, w.size());
  Strings names, ids, types, devices;
  for (const Writer& x : w) {
    names.push_back(x.name);
    ids.push_back(x.id);
    types.push_back(x.types);
    // The temporary root differs on each run, so only the part behind it is compared.
    devices.push_back(x.rawDevice.substr(roots.dev.size()));
  }
  EXPECT_EQ((Strings{"device.PLEXTORCD-RPX-W1210A-1", "device.PLEXTORCD-RPX-W1210A-2",
                     "device.TOSHIBACD-ROMXM-6201B-1", "device.YAMAHACRW8424S-1",
                     "device._NECDVD_RWND-3500AGDVD+RW-1", "device.LITE-ONDVD-RWSOHW-1633S-1"}),
            names);
  EXPECT_EQ((Strings{"0,3,0", "0,4,0", "0,5,0", "0,6,0", "ATAPI:0,1,0", "ATAPI:1,0,0"}), ids);
  EXPECT_EQ((Strings{"CD-R, CD-RW", "CD-R, CD-RW", "-", "CD-R, CD-RW", "CD-R, CD-RW, DVD+R, DVD+RW",
                     "CD-R, CD-RW, DVD-R, DVD-RW"}),
            types);
  // Per scan the drives count from 0; the ATAPI duplicate took no number.
  EXPECT_EQ((Strings{"/sr0", "/sr1", "/sr2", "/sr3", "/sr0", "/sr1"}), devices);
  // Slots run CD, CD-R, CD-RW, DVD, DVD-R, DVD-RW, DVD+R, DVD+RW; the two BD slots are left out of
  // the list and so compare as 0.
  EXPECT_EQ((Speeds{16, 8, 4, 0, 0, 0, 0, 0}), w[0].speeds);
  EXPECT_EQ((Speeds{16, 0, 0, 0, 0, 0, 0, 0}), w[2].speeds);
  // The preset 24 stays in place of the default 8, and it also becomes the table's maximum speed
  // below.
  EXPECT_EQ((Speeds{16, 24, 4, 0, 0, 0, 0, 0}), w[3].speeds);
  // "RW" in the model marks a CD writer and "DVD+" brings the plus media. "DVD_RW" with an
  // underscore is not "DVD-RW", so the minus slots stay 0.
  EXPECT_EQ((Speeds{16, 8, 4, 0, 0, 0, 2, 2}), w[4].speeds);
  EXPECT_EQ((Speeds{16, 8, 4, 0, 2, 2, 0, 0}), w[5].speeds);
  // Two blanks: one pads the vendor to 8 characters, the other stands between the quoted fields.
  EXPECT_EQ("PLEXTOR  CD-R   PX-W1210A", w[0].description);
  EXPECT_EQ(24, table.maxSpeed());
  EXPECT_TRUE(table.copyPossible());
  EXPECT_EQ(0, items.values.at("device.TOSHIBACD-ROMXM-6201B-1.DVD")) << "created with 0";
}

TEST(WriterDetection, SpeedDefaultsFollowTheSettings) {
  // With neither directory present, every device falls back to its sr name; these cases look only
  // at speeds and names.
  WriterDetection::Roots roots{"/nonexistent/proc", "/nonexistent/dev"};
  {  // A reader alone still allows copying; the maximum speed stays 1.
    MapItems items;
    WriterDetection::Table table(items, roots);
    table.addLine(scanLine("0,5,0", 5, "TOSHIBA", "CD-ROM XM-6201B"), "");
    EXPECT_TRUE(table.copyPossible());
    // A reader's CD-R item reads as 0, which does not exceed the starting value 1.
    EXPECT_EQ(1, table.maxSpeed());
  }
  {  // Without DVD support no DVD items are created, but existing ones count.
    MapItems items;
    items.dvd = false;
    items.values["device.LITE-ONDVD-RWSOHW-1633S-1.DVD-R"] = 8;
    WriterDetection::Table table(items, roots);
    table.addLine(scanLine("1,0,0", 0, "LITE-ON", "DVD-RW SOHW-1633S"), "");
    table.addLine(scanLine("1,1,0", 1, "_NEC", "DVD_RW ND-3500AG DVD+RW"), "");
    EXPECT_EQ((Speeds{16, 8, 4, 0, 8, 0, 0, 0}), table.writers()[0].speeds);
    EXPECT_EQ((Speeds{16, 8, 4, 0, 0, 0, 0, 0}), table.writers()[1].speeds);
    EXPECT_EQ("CD-R, CD-RW, DVD-R", table.writers()[0].types);
  }
  {  // A drive whose reading speed is set to 0 gives no copy; 20 drives at most.
    MapItems items;
    WriterDetection::Table table(items, roots);
    for (int i = 0; i < 22; ++i) {
      // Identical drives are numbered from 1 in order of arrival, so line i becomes name i + 1.
      // The item must exist before addLine, or the default 16 would be created and allow copying.
      items.values["device.PLEXTORCD-RPX-W1210A-" + std::to_string(i + 1) + ".CD"] = 0;
      table.addLine(
          scanLine(("0," + std::to_string(i) + ",0").c_str(), i, "PLEXTOR", "CD-R   PX-W1210A"),
          "");
    }
    EXPECT_FALSE(table.copyPossible());
    EXPECT_EQ(20u, table.writers().size());
    EXPECT_EQ("device.PLEXTORCD-RPX-W1210A-20", table.writers().back().name);
  }
}

// The whole detection against a fake cdrecord and a real configuration.
class DetectionRun : public ::testing::Test {
 protected:
  // Writes the configuration file and names it in the environment before Config is created and
  // loaded. Setting options.program keeps detection from taking the tool's path from the
  // configuration.
  void SetUp() override {
    std::string file = dir.path() + "/config";
    dir.write("config", "spoolDir = " + dir.path() + "/spool\nlogDir = " + dir.path() + "\n");
    setenv("REDodorudConfig", file.c_str(), 1);
    config = &Config::create();
    config->load();
    options.program = dir.path() + "/cdrecord";
    // In the script below, a lone -scanbus argument matches with a trailing blank because the
    // second argument is empty. A missing .out file means no output, a missing .rc file exit
    // status 0, and unexpected arguments exit with 99.
    options.roots = {dir.path() + "/proc", dir.path() + "/dev"};
    // Answers by arguments: scsi.*, atapi.*, inq.* (output and exit status).
    dir.write("cdrecord", "#!/bin/sh\nd='" + dir.path() +
                              "'\n"
                              "case \"$1 $2\" in\n"
                              "  '-scanbus ') c=scsi ;;\n"
                              "  'dev=ATAPI -scanbus') c=atapi ;;\n"
                              "  *' -inq') c=inq; echo \"$1\" >> \"$d/inquired\" ;;\n"
                              "  *) exit 99 ;;\n"
                              "esac\n"
                              "[ -f \"$d/$c.out\" ] && cat \"$d/$c.out\"\n"
                              "exit $(cat \"$d/$c.rc\" 2>/dev/null || echo 0)\n");
    chmod(options.program.c_str(), 0755);
  }
  // The environment belongs to the whole process, so the variable is removed before other tests
  // run.
  void TearDown() override { unsetenv("REDodorudConfig"); }

 public:
  // Returns the message of the exception that run throws, or "" if it throws none. A plain
  // function pointer accepts only lambdas without captures, hence the fixture parameter; they
  // reach its members through that reference, which protected access would not allow.
  std::string error(void (*run)(DetectionRun&)) {
    try {
      run(*this);
    } catch (Exception* e) {
      // Exceptions are thrown as pointers, so the catcher has to delete them.
      std::unique_ptr<Exception> owned(e);
      help = e->getHelp().str();
      return e->getMessage().str();
    }
    return "";
  }

  std::string help;  // the help text of the last error
  TempDir dir{"detection"};
  Config* config = nullptr;
  WriterDetection::Options options;
};

// One successful scan is enough: the ATAPI run exits with 1 and detection still succeeds. The
// inquiry then works on the record stored in the configuration.
TEST_F(DetectionRun, DetectAndInquire) {
  dir.write("scsi.out", "scsibus0:\n" + scanLine("0,3,0", 3, "PLEXTOR", "CD-R   PX-W1210A") + "\n");
  dir.write("scsi.rc", "0");
  dir.write("atapi.out", "Cannot open SCSI driver!\n");
  dir.write("atapi.rc", "1");
  dir.write("inq.out",
            "Device type    : Removable CD-ROM\nVendor_info    : 'PLEXTOR '\n"
            "Identification : 'CD-R   PX-W1210A'\nRevision       : '1.10'\n");
  dir.write("dev/scd0", "");
  WriterDetection::detectWriters(*config, options);
  std::vector<Writer> w = config->writers();
  ASSERT_EQ(1u, w.size());
  EXPECT_EQ("0,3,0", w[0].id);
  EXPECT_EQ(dir.path() + "/dev/scd0", w[0].rawDevice);
  EXPECT_EQ(dir.path() + "/spool/cdimage0.iso", w[0].imageFile);
  EXPECT_EQ(8, config->plain().maxSpeed);
  EXPECT_TRUE(config->copyPossible());
  EXPECT_EQ(4, config->getActiveInt("device.PLEXTORCD-RPX-W1210A-1.CD-RW"));

  WriterDetection::inquire(*config, 0, options);
  // The description built from the scan had two blanks after the vendor and no revision; the
  // inquiry trims each part and adds 1.10.
  EXPECT_EQ("PLEXTOR CD-R   PX-W1210A 1.10", config->writers()[0].description);

  // The output file is unchanged, so the exit status alone causes the error.
  dir.write("inq.rc", "2");
  EXPECT_EQ("Error running cdrecord dev=0,3,0 -inq",
            error([](DetectionRun& t) { WriterDetection::inquire(*t.config, 0, t.options); }));
}

TEST_F(DetectionRun, Failures) {
  auto detect = [](DetectionRun& t) { WriterDetection::detectWriters(*t.config, t.options); };
  dir.write("scsi.out", "Cannot open SCSI driver!\n");
  dir.write("scsi.rc", "1");
  dir.write("atapi.rc", "1");
  EXPECT_EQ("Error running \"cdrecord -scanbus\"", error(detect));
  // Detection empties the stored table before it scans, so a failed run leaves no writers behind.
  EXPECT_EQ(0, config->writerCount());
  // Its help (behind "Solve...") speaks of a machine without drives and of
  // simulation, with the commands in boxes.
  for (const char* part : {"without CD or DVD drives", "Cannot open SCSI driver!",
                           "[cdrecord -scanbus<br>cdrecord dev=ATAPI -scanbus]",
                           "REDodorudSimulation", "[simulation = on]"})
    EXPECT_NE(help.find(part), std::string::npos) << part << " in " << help;

  // The SCSI scan still exits with 1, but with one status at 0 the check for two failures passes,
  // and the empty table is reported instead.
  dir.write("atapi.rc", "0");
  EXPECT_EQ("Cannot autodetect a writer.", error(detect));

  // The ATAPI scan alone finds the drive; the SCSI scan's failure is no error.
  dir.write("atapi.out", scanLine("0,0,0", 0, "LITE-ON", "DVD-RW SOHW-1633S") + "\n");
  // The first ATAPI drive takes the first cdrom entry, here hdb, so its device becomes hdb under
  // the test's dev directory.
  dir.write("proc/ide/hdb/media", "cdrom\n");
  EXPECT_EQ("", error(detect));
  ASSERT_EQ(1, config->writerCount());
  EXPECT_EQ("ATAPI:0,0,0", config->writers()[0].id);
  EXPECT_EQ(dir.path() + "/dev/hdb", config->writers()[0].rawDevice);

  options.program = dir.path() + "/missing-cdrecord";
  // The exit statuses are checked before the empty table, so this message wins over the one about
  // autodetection.
  EXPECT_EQ("Error running \"cdrecord -scanbus\"", error(detect)) << "both runs fail with 128";
}

}  // namespace
