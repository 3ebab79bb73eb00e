/*
 * Checks how failure texts are sorted into kinds and how a run of faults takes a writer out of
 * service. Apart from the classification table, each test builds a WriterHealth over a callable
 * that names its directory, feeds it outcomes through record and then reads the results back
 * through snapshot, jobs, reason and outOfService. The last argument of record is the length of
 * run that takes the writer out, and the number before it is the time. Figures outlive the object
 * because they are kept in a file in that directory, which the restart test reads with a second
 * object.
 */
#include "job/WriterHealth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/TempDir.h"

namespace {

// Failure texts as the writing runs throw them (cdrecord's sense text,
// growisofs' own line, cdrdao's, the verifier's, a killed tool) and the
// user's or project's own failures.
TEST(WriterHealth, ClassifiesFailureTexts) {
  // The rows are chosen so that no loose phrase can decide. "Input/output error" occurs under
  // medium, drive and other, and it is SK=3h against SK=4h that separates medium from drive.
  // "unknown cdrecord error" names a tool but is not a tool's death.
  struct Case {
    const char* text;
    WriterHealth::Kind kind;
  } cases[] = {
      {"write error", WriterHealth::kMediumError},
      {"write error - loss of streaming", WriterHealth::kMediumError},
      {":-[ WRITE@LBA=10h failed with SK=3h/WRITE ERROR]: Input/output error",
       WriterHealth::kMediumError},
      {"Write data failed.", WriterHealth::kMediumError},
      {":-[ FORMAT UNIT failed with SK=3h/ASC=31h/ACQ=00h]: Input/output error",
       WriterHealth::kMediumError},
      {":-[ WRITE@LBA=0h failed with SK=4h/ASC=44h]: Input/output error",
       WriterHealth::kDriveError},
      {"unable to open /dev/sr0", WriterHealth::kDriveError},
      {"3 verify errors", WriterHealth::kVerifyDifference},
      {"error: block 12 differs from the source", WriterHealth::kVerifyDifference},
      {"cdrecord was killed by signal 9", WriterHealth::kToolDied},
      {"dvd+rw-format was killed by signal 9, after growisofs was killed by signal 9",
       WriterHealth::kToolDied},
      {"reservation cancelled", WriterHealth::kOther},
      {"reservation timeout", WriterHealth::kOther},
      {"waiting for writer cancelled", WriterHealth::kOther},
      {"Invalid medium!", WriterHealth::kOther},
      {"may not fit: the project needs 700 MB, the medium in writer 1 has 650 MB",
       WriterHealth::kOther},
      {"Track a.iso does not exist on the server", WriterHealth::kOther},
      {"Input/output error. read error on input file", WriterHealth::kOther},
      {"unknown cdrecord error", WriterHealth::kOther},
      {"", WriterHealth::kOther},
  };
  for (const Case& c : cases) EXPECT_EQ(WriterHealth::classify(c.text), c.kind) << c.text;
}

TEST(WriterHealth, ARunOfDriveOrMediumFaultsTakesTheWriterOutOfService) {
  TempDir dir;
  // The lambda holds a reference to dir, so dir has to be declared before health and outlive it.
  WriterHealth health([&] { return dir.path(); });
  EXPECT_FALSE(health.record(1, "S", false, "write error", 100, 3));
  // The user's failures neither extend nor end the run.
  EXPECT_FALSE(health.record(1, "S", false, "reservation cancelled", 101, 3));
  // A killed tool does count: this is the second fault of the run, after the one at time 100, and
  // still below the limit of 3.
  EXPECT_FALSE(health.record(1, "S", false, "cdrecord was killed by signal 9", 102, 3));
  EXPECT_FALSE(health.outOfService(1));
  // The third fault, at 103, reaches the limit. Kinds may be mixed within a run: medium, tool and
  // verify add up here. record returns true for the call that takes the writer out, not for later
  // ones.
  EXPECT_TRUE(health.record(1, "I", false, "3 verify errors", 103, 3));
  EXPECT_TRUE(health.outOfService(1));
  EXPECT_FALSE(health.outOfService(0));
  EXPECT_NE(health.reason(1).find("3 failures in a row"), std::string::npos) << health.reason(1);
  EXPECT_NE(health.reason(1).find("3 verify errors"), std::string::npos);
  // Once out, further failures do not put it out again (one alert per cause).
  EXPECT_FALSE(health.record(1, "S", false, "write error", 104, 3));

  std::vector<WriterHealth::Record> records = health.snapshot();
  // The snapshot is indexed by writer number, so recording writer 1 alone also yields an entry for
  // writer 0.
  ASSERT_EQ(records.size(), 2u);
  const WriterHealth::Record& r = records[1];
  EXPECT_EQ(r.failures[WriterHealth::kMediumError], 2);
  EXPECT_EQ(r.failures[WriterHealth::kToolDied], 1);
  EXPECT_EQ(r.failures[WriterHealth::kVerifyDifference], 1);
  EXPECT_EQ(r.failures[WriterHealth::kOther], 1);
  // The run goes on counting while the writer is out: the faults at 100, 102, 103 and 104 make 4,
  // and the cancelled reservation at 101 is left out.
  EXPECT_EQ(r.consecutive, 4);
  EXPECT_EQ(r.lastErrorTime, 104);
  EXPECT_EQ(r.lastError, "write error");
  // Job counts take in the user's failures too: the "S" calls at 100, 101, 102 and 104 make 4, and
  // the single "I" call at 103 is counted under the other key.
  EXPECT_EQ(health.jobs()["data failed"], 4);
  EXPECT_EQ(health.jobs()["image failed"], 1);

  // True means that the state changed. The run is cleared as well; otherwise the next fault would
  // find it at 4, already past the limit.
  EXPECT_TRUE(health.returnToService(1));
  EXPECT_FALSE(health.returnToService(1)) << "already in service";
  EXPECT_FALSE(health.returnToService(7)) << "never recorded";
  EXPECT_FALSE(health.outOfService(1));
  EXPECT_EQ(health.snapshot()[1].consecutive, 0);
}

TEST(WriterHealth, AGoodDiscEndsTheRunAndALimitOfZeroNeverTakesAWriterOut) {
  TempDir dir;
  WriterHealth health([&] { return dir.path(); });
  health.record(0, "S", false, "write error", 1, 2);
  health.record(0, "S", true, "OK", 2, 2);
  // With a limit of 2 this would take the writer out if the good disc at time 2 had not set the
  // run back; it is fault number 1 again.
  EXPECT_FALSE(health.record(0, "S", false, "write error", 3, 2));
  EXPECT_EQ(health.snapshot()[0].discs, 1);
  EXPECT_EQ(health.snapshot()[0].lastGood, 2);
  // Ten faults in a row would pass any small positive limit, so only the special meaning of 0
  // keeps the writer in.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(health.record(2, "C", false, "write error", 4, 0));
  EXPECT_FALSE(health.outOfService(2));
}

TEST(WriterHealth, FiguresSurviveARestartAndTheFileIsReplacedWhole) {
  TempDir dir;
  {
    // The inner block destroys this object before the next one is built, so the figures checked
    // below can only have come from the file.
    WriterHealth health([&] { return dir.path(); });
    health.record(0, "S", true, "OK", 10, 3);
    // Texts from outside keep to one field of one line.
    for (int i = 0; i < 3; ++i) health.record(1, "S", false, "write error\tx\nnext line", 20, 3);
  }
  std::string path = WriterHealth::filePath(dir.path());
  EXPECT_FALSE(std::filesystem::exists(path + ".new")) << "nothing left beside it";
  WriterHealth again([&] { return dir.path(); });
  std::vector<WriterHealth::Record> records = again.snapshot();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].discs, 1);
  EXPECT_EQ(records[0].lastGood, 10);
  EXPECT_TRUE(records[1].outOfService);
  EXPECT_EQ(records[1].failures[WriterHealth::kMediumError], 3);
  // Tabs separate the fields and a line feed ends a record, so both are turned into spaces before
  // the text is stored.
  EXPECT_EQ(records[1].lastError, "write error x next line");
  EXPECT_EQ(records[1].reason, again.reason(1));
  EXPECT_FALSE(records[1].reason.empty());

  // A damaged file (a line cut short, a writer index far too big) is
  // skipped line by line, not taken as figures.
  {
    // Appending keeps the two good records in front, which must still load despite the bad lines
    // after them.
    std::ofstream out(path, std::ios::app);
    out << "writer\t3\t5\n"
        << "writer\t999999999\t1\t0\t0\t0\t0\t0\t0\t0\t0\t1\tx\ty\n";
  }
  WriterHealth damaged([&] { return dir.path(); });
  // Accepting index 999999999 would stretch the snapshot to that many entries, since it is indexed
  // by writer.
  EXPECT_EQ(damaged.snapshot().size(), 2u);
}

TEST(WriterHealth, AnUnwritableDirectoryKeepsTheFiguresInMemory) {
  WriterHealth health([] { return std::string("/nonexistent/redodorud-health"); });
  // With a limit of 1 the first fault is enough, and the decision must not depend on the file
  // having been written.
  health.record(0, "S", false, "write error", 1, 1);
  EXPECT_TRUE(health.outOfService(0));
}

}  // namespace
