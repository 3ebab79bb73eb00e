// Black-box tests of DVD writing and of multi-session discs against the
// drive simulator (growisofs-dummy, dvd+rw-format-dummy, cdrecord-dummy)
// and the real genisoimage: the discs are read back from the simulated
// drives' device files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "tests/DaemonHarness.h"
#include "tests/IsoImage.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own fixture object and so its own daemon directory and drives. SetUp() only
// configures: a test first arranges the discs and settings, then calls daemon_.start(), and only
// then may use connect() or burn(), which need the port. burn() runs a whole job by way of
// connect(), upload() and job().
class DvdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Several tests burn twice on one disc without inserting it again, so the disc has to stay in
    // its drive.
    daemon_.set("ejectOnReservation", "off");
    daemon_.set("ejectOnDone", "off");
    // Absolute: growisofs runs in the session's directory.
    daemon_.set("growisofsSimulationPath", fs::absolute(DaemonHarness::binary("growisofs-dummy")));
    daemon_.set("DVDplusRW_formatSimulationPath",
                fs::absolute(DaemonHarness::binary("dvd+rw-format-dummy")));
    // Writer 2 writes CDs and DVD+R(W), as the model name tells detection.
    daemon_.simdrive(
        "add 1 --address 1,0,0 --vendor HL-DT-ST --model DVD+-RW_GSA-H10N --media "
        "CD-R,CD-RW,DVD+R,DVD+RW --speeds CD-R:16,DVD+R:8,DVD+RW:4");
  }
  std::unique_ptr<ProtocolClient> connect(Reply* greeting = nullptr) {
    auto client = std::make_unique<ProtocolClient>(daemon_.port());
    Reply hello = client->greeting();
    // EXPECT and not ASSERT, here and in burn(): gtest's ASSERT macros return without a value and
    // so do not compile in a function that returns one.
    EXPECT_EQ(hello.final, "OK connected") << daemon_.log();
    if (greeting) *greeting = hello;
    EXPECT_EQ(client->command("setProtocol 4").final, "OK ");
    return client;
  }
  void upload(ProtocolClient& client, const std::string& name, const std::string& data) {
    // The data follows the command line at once, without waiting for an answer; the size in bytes
    // tells the server where it ends.
    client.sendRaw("putFile " + name + " " + std::to_string(data.size()) + " 644 1300000000\n" +
                   data);
    // A failed ASSERT leaves only this method; the calling test goes on.
    ASSERT_EQ(client.readReply().final, "OK file stored") << name;
  }
  Reply job(ProtocolClient& client, const std::string& command) {
    client.sendRaw(command + "\n");
    Reply reply;
    for (;;) {
      // Allows two minutes of silence per line instead of the 20 seconds of command(), as a burn
      // may be quiet for long. If the lines stop, the reply comes back with an empty `final`,
      // which no expected result matches.
      std::string line = client.readLine(120000);
      if (line.empty()) return reply;
      if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0) {
        reply.final = line;
        return reply;
      }
      reply.lines.push_back(line);
    }
  }
  // A session of `files` (name, content), burnt with the options.
  Reply burn(const std::vector<std::pair<std::string, std::string>>& files,
             const std::vector<std::string>& options, const std::string& command = "burnSession") {
    // Each call has a connection of its own, which closes when the client goes out of scope on
    // return. Two burns in one test are therefore two separate client sessions.
    auto client = connect();
    EXPECT_EQ(client->command("newSession").final, "OK ");
    for (const auto& [name, data] : files) upload(*client, name, data);
    for (const std::string& option : options)
      EXPECT_EQ(client->command(option).final, "OK ") << option;
    return job(*client, command);
  }
  // Collects the progress figures in the order they arrived. The prefix is 17 characters long, so
  // "HINT percentDone 42.5" gives 42.5. The result is empty without such lines, so check that
  // before taking front() or back().
  static std::vector<double> percents(const Reply& reply) {
    std::vector<double> out;
    for (const std::string& line : reply.lines)
      if (line.rfind("HINT percentDone ", 0) == 0) out.push_back(std::stod(line.substr(17)));
    return out;
  }
  // Counts exact, whole intermediate lines; the final line is not among them.
  static int count(const Reply& reply, const std::string& line) {
    return static_cast<int>(std::count(reply.lines.begin(), reply.lines.end(), line));
  }
  // The simulated writer's device file, which reads as its disc.
  std::string device(int drive) { return daemon_.path("drives/dev/sr" + std::to_string(drive)); }

  // Destroyed with the fixture, after the clients local to the test body have closed. Its
  // destructor can still add a sanitizer failure to the test that caused it.
  DaemonHarness daemon_;
};

TEST_F(DvdTest, DataSessionThenASecondSessionOnADvdPlusRW) {
  daemon_.simdrive("insert 1 DVD+RW");
  daemon_.start();
  std::string big(5 << 20, 'b');
  Reply first = burn({{"first.txt", "session one\n"}, {"big.bin", big}},
                     {"setMedium DVD+RW", "setRockRidge", "setShowMkisofs"});
  ASSERT_EQ(first.final, "OK cdrecord success") << daemon_.log();
  // "-M" on the blank disc was advised "-Z", and the second attempt wrote it.
  EXPECT_EQ(count(first, "HINT growisofs started"), 2);
  EXPECT_EQ(count(first, "MKISOFS     you most likely want to use -Z option."), 1);
  EXPECT_EQ(iso::file(device(1), "/first.txt"), "session one\n");
  // EXPECT_TRUE on the comparison keeps a mismatch from printing two strings of 5 MiB each.
  EXPECT_TRUE(iso::file(device(1), "/big.bin") == big);
  EXPECT_FALSE(fs::exists(daemon_.path("drives/0/disc.img"))) << "the CD writer was not used";

  Reply second = burn({{"second.txt", "session two\n"}, {"more.bin", std::string(3 << 20, 'm')}},
                      {"setMedium DVD+RW", "setRockRidge"});
  ASSERT_EQ(second.final, "OK cdrecord success") << daemon_.log();
  // The disc now holds a file system to continue, so the first attempt succeeds and there is no
  // second start as in the first job.
  EXPECT_EQ(count(second, "HINT growisofs started"), 1);
  std::string files = iso::files(device(1));
  for (const char* name : {"/first.txt", "/big.bin", "/second.txt", "/more.bin"})
    EXPECT_NE(files.find(name), std::string::npos) << name << "\n" << files;
  // Reads the old file through the new session's directory, which shows that its data survived the
  // second write.
  EXPECT_EQ(iso::file(device(1), "/first.txt"), "session one\n");

  for (const Reply* reply : {&first, &second}) {
    std::vector<double> p = percents(*reply);
    ASSERT_FALSE(p.empty());
    // Progress may stand still but not go back: 10, 10, 20 passes and 20, 10 does not.
    EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
    EXPECT_DOUBLE_EQ(p.back(), 100);
  }
  // The first session left over 5 MiB on the disc and the second adds 3. Measured over the whole
  // disc, the progress would begin at about 5/8, or 62 percent; below 20 means that it counts the
  // new session alone.
  EXPECT_LT(percents(second).front(), 20) << "rebased to the new session";
}

TEST_F(DvdTest, CdMultiSessionHoldsBothSessions) {
  daemon_.start();
  // Both jobs use "multi", and the second goes to the same CD-R, the one the harness put into
  // drive 0.
  Reply first = burn({{"one.txt", "first CD session\n"}}, {"setRockRidge"}, "burnSession multi");
  ASSERT_EQ(first.final, "OK cdrecord success") << daemon_.log();
  Reply second = burn({{"two.txt", "second CD session\n"}}, {"setRockRidge"}, "burnSession multi");
  ASSERT_EQ(second.final, "OK cdrecord success") << daemon_.log();
  // CD writing keeps the reservation message as written.
  EXPECT_EQ(count(second, "INFO Please insert a CD-R(W) and wait until it is ejected!"), 1);
  // The image tool read the first session from the writer's device file
  // ("-M"); the second session's file system lists both.
  EXPECT_TRUE(daemon_.waitForLog("<-M>", 1000));
  std::string msinfo;
  for (const std::string& line : second.lines)
    if (line.rfind("HINT msinfo ", 0) == 0) msinfo = line;
  long first_kb = 0, next_kb = 0;
  // Both numbers must be read, or the start of the second session is unknown and the listing below
  // would look in the wrong place.
  ASSERT_EQ(sscanf(msinfo.c_str(), "HINT msinfo %ld %ld", &first_kb, &next_kb), 2) << msinfo;
  // A data sector holds 2 KB, so the position is halved: 23000 becomes sector 11500. The quotes
  // inside the text end the quoted device name and open a new argument, so the option travels
  // along with it; this relies on the iso helpers putting their argument between single quotes.
  std::string session = device(0) + "' -T '" + std::to_string(next_kb / 2);
  std::string files = iso::files(session);
  EXPECT_NE(files.find("/one.txt"), std::string::npos) << files;
  EXPECT_NE(files.find("/two.txt"), std::string::npos) << files;
  EXPECT_EQ(iso::file(session, "/one.txt"), "first CD session\n");
}

// A CD job on a writer that holds a DVD: refused before anything is
// written, recorded as a failed medium, and the writer is free again.
TEST_F(DvdTest, ACdJobOnADvdIsAnInvalidMedium) {
  daemon_.simdrive("set 0 media=CD-ROM model=CD-ROM_XM-6201B");  // the DVD writer is the only one
  daemon_.simdrive("insert 1 DVD+R");
  daemon_.simdrive("set 1 graceStepMs=100");  // the real tool's count-down before it writes
  daemon_.start();
  // No setMedium is sent, so this is a CD job, and the only writer left holds a DVD+R.
  Reply cd = burn({{"a.txt", "for a CD\n"}}, {"setShowCdrecord"});
  EXPECT_EQ(cd.final, "ERR Invalid medium!") << daemon_.log();
  // A missing image and an empty one both count as unwritten. The existence test has to come
  // first, as file_size() throws for a missing file.
  EXPECT_FALSE(fs::exists(daemon_.path("drives/1/disc.img")) &&
               fs::file_size(daemon_.path("drives/1/disc.img")) > 0)
      << "the DVD was written";
  EXPECT_NE(DaemonHarness::readFile(daemon_.path("log/sessions")).find(" S Invalid_medium!"),
            std::string::npos);
  // The same medium as a DVD job.
  Reply dvd = burn({{"a.txt", "for a DVD\n"}}, {"setMedium DVD+R", "setRockRidge"});
  // The disc was not inserted anew. A DVD+R cannot be erased, so success here shows both that the
  // writer was released and that the refused job left the disc untouched.
  EXPECT_EQ(dvd.final, "OK cdrecord success") << daemon_.log();
  EXPECT_EQ(iso::file(device(1), "/a.txt"), "for a DVD\n") << iso::files(device(1));
}

TEST_F(DvdTest, ImageTrackFormatAndBlank) {
  daemon_.simdrive("insert 1 DVD+RW");
  daemon_.start();
  std::string tree = daemon_.path("tree");
  fs::create_directories(tree);
  DaemonHarness::writeFile(tree + "/inside.txt", "from an image\n");
  std::string image = daemon_.path("track.iso");
  // Uses the real genisoimage, so the test needs it installed; the ASSERT stops the test here if
  // the image could not be made.
  ASSERT_EQ(system(("genisoimage -quiet -R -o '" + image + "' '" + tree + "'").c_str()), 0);
  Reply written;
  {
    auto client = connect();
    ASSERT_EQ(client->command("newSession").final, "OK ");
    std::string bytes = DaemonHarness::readFile(image);
    // The track goes out in one piece with its command line; the size counts only the bytes after
    // the newline.
    client->sendRaw("putTrack iso " + std::to_string(bytes.size()) + "\n" + bytes);
    ASSERT_EQ(client->readReply().final, "OK file stored");
    for (const char* option : {"setMedium DVD+RW", "setFormat"})
      ASSERT_EQ(client->command(option).final, "OK ") << option;
    written = job(*client, "burnSession");
  }
  ASSERT_EQ(written.final, "OK cdrecord success") << daemon_.log();
  // Comes from the setFormat option: the disc is formatted once before the image is written.
  EXPECT_EQ(count(written, "HINT dvd-format started"), 1);
  // The reservation message names the medium the job needs.
  EXPECT_EQ(count(written, "INFO Please insert a DVD+RW and wait until it is ejected!"), 1);
  EXPECT_EQ(count(written, "HINT growisofs started"), 1) << "an image is written with -Z at once";
  EXPECT_EQ(iso::file(device(1), "/inside.txt"), "from an image\n");

  // The first client was closed at the end of the block above. Blanking needs only a medium type,
  // with no newSession and no files.
  auto client = connect();
  ASSERT_EQ(client->command("setMedium DVD+RW").final, "OK ");
  Reply fast = job(*client, "blank fast");
  ASSERT_EQ(fast.final, "OK cdrecord success") << daemon_.log();
  EXPECT_EQ(count(fast, "INFO Please insert a DVD+RW and wait until it is ejected!"), 1);
  // A fast blank is itself a growisofs run that writes an empty file system over the old one, so
  // the disc stays readable but lists no files. The full blank below leaves no readable disc at
  // all.
  EXPECT_EQ(count(fast, "HINT growisofs started"), 1);
  EXPECT_EQ(iso::files(device(1)).find("inside"), std::string::npos) << "an empty file system";
  Reply all = job(*client, "blank all");
  ASSERT_EQ(all.final, "OK cdrecord success") << daemon_.log();
  EXPECT_DOUBLE_EQ(percents(all).back(), 100);
  EXPECT_FALSE(fs::exists(device(1))) << "the disc reads as blank";
}

TEST_F(DvdTest, FailuresReachTheClient) {
  daemon_.simdrive("insert 1 DVD+RW");
  daemon_.simdrive("fault 1 medium-error");
  daemon_.start();
  Reply failed = burn({{"a.txt", "a\n"}}, {"setMedium DVD+RW"});
  // Only the beginning is compared, since the address that follows may vary; rfind() with position
  // 0 matches at the start or not at all.
  EXPECT_EQ(failed.final.rfind("ERR :-[ WRITE@LBA=", 0), 0u) << failed.final;
  // The count includes the repeats: the write is started three times before the client gets the
  // error.
  EXPECT_EQ(count(failed, "HINT growisofs started"), 3);

  // Drives can be changed while the daemon runs. The former fault is cleared first, so the message
  // checked below belongs to the new one alone.
  daemon_.simdrive("clear 1");
  daemon_.simdrive("fault 1 die-mid-write");
  // The message names the latest failure first: growisofs was killed, and the format run that
  // followed was killed as well.
  EXPECT_EQ(burn({{"a.txt", "a\n"}}, {"setMedium DVD+RW"}).final,
            "ERR dvd+rw-format was killed by signal 9, after growisofs was killed by signal 9");
  daemon_.simdrive("clear 1");
  daemon_.simdrive("fault 1 may-not-fit");
  // simdrive counts drives from 0 and the daemon's messages count writers from 1, so drive 1 is
  // "writer 2" here. The free space at the end of the message is left out of the comparison.
  EXPECT_EQ(
      burn({{"a.txt", "a\n"}}, {"setMedium DVD+RW"})
          .final.rfind("ERR may not fit: the project needs 1 MB, the medium in writer 2 has ", 0),
      0u);
}

TEST_F(DvdTest, MediumChecksAndTheFeatureSummary) {
  daemon_.start();
  Reply greeting;
  // No DVD has been inserted, so the answers below depend on what the writers can write and not on
  // a disc in a drive.
  auto client = connect(&greeting);
  EXPECT_TRUE(greeting.has("HINT DVD+R DVD+RW")) << daemon_.log();
  // Writer 2 cannot write DVD-R; "DVD" is no type of the list.
  EXPECT_EQ(client->command("setMedium DVD-R").final, "ERR No DVD-R writer available!");
  EXPECT_EQ(client->command("setMedium DVD").final, "ERR No DVD writer available!");
  EXPECT_EQ(client->command("setMedium DVD+R").final, "OK ");
}

// A project that can only waste a medium is refused before a writer is
// taken: audio tracks on a DVD (growisofs would write the WAV bytes as
// data), and a file sent as an image that is no ISO 9660 or UDF image.
TEST_F(DvdTest, AudioOnADvdAndAFileThatIsNoImageAreRefusedBeforeAWriterIsTaken) {
  // Both drives hold a disc of the type the cases ask for, so a refusal must come from the data
  // and not from a missing or wrong medium.
  daemon_.simdrive("insert 0 CD-R");
  daemon_.simdrive("insert 1 DVD+RW");
  daemon_.start();
  std::string wav = daemon_.path("one.wav");
  iso::capture("sox -n -r 44100 -b 16 -c 2 '" + wav + "' trim 0 1");
  std::string audio = DaemonHarness::readFile(wav);
  // If sox is missing or fails, the file reads as empty, and the test stops here instead of
  // sending an empty track.
  ASSERT_FALSE(audio.empty());
  struct Case {
    std::string type, bytes, medium, refusal;
  };
  // The two false images fail at different points. 11 bytes end long before byte 32768, where the
  // descriptors begin; 40000 bytes reach past it, as 16 sectors of 2048 bytes make 32768, but hold
  // only the letter x there.
  for (const Case& c : std::vector<Case>{
           {"wav", audio, "DVD+RW", "ERR audio tracks are written on CDs only, not on DVD+RW"},
           {"iso", "hello world", "CD-R",
            "ERR the image (track 1) is not an ISO 9660 or UDF image (11 bytes: an image holds "
            "its volume descriptors from byte 32768 on)"},
           {"iso", std::string(40000, 'x'), "DVD+RW",
            "ERR the image (track 1) is not an ISO 9660 or UDF image (no volume descriptor at "
            "sector 16)"},
       }) {
    auto client = connect();
    ASSERT_EQ(client->command("newSession").final, "OK ");
    client->sendRaw("putTrack " + c.type + " " + std::to_string(c.bytes.size()) + "\n" + c.bytes);
    // The upload itself is accepted in each case, and so is setMedium; the refusal comes only with
    // burnSession.
    ASSERT_EQ(client->readReply().final, "OK file stored") << daemon_.log();
    ASSERT_EQ(client->command("setMedium " + c.medium).final, "OK ");
    Reply reply = job(*client, "burnSession");
    EXPECT_EQ(reply.final, c.refusal) << daemon_.log();
    // Without this line in the reply no writer was taken, so the check ran before the reservation.
    EXPECT_EQ(count(reply, "HINT writer reserved"), 0) << c.type << " " << c.medium;
  }
  for (int drive : {0, 1}) {
    std::string disc = daemon_.path("drives/" + std::to_string(drive) + "/disc.img");
    EXPECT_FALSE(fs::exists(disc) && fs::file_size(disc) > 0) << "drive " << drive << " written";
  }
  // The log shows tool arguments in angle brackets, like "<-M>" in the CD test, so this text would
  // appear if growisofs had been told to write from the start of a disc.
  EXPECT_EQ(daemon_.log().find("<-Z>"), std::string::npos) << "growisofs wrote";
}

TEST_F(DvdTest, NoDvdWithoutDvdWriterOrSupport) {
  daemon_.simdrive("remove 1");
  // Leaves both writers with CD types only, in the media list as well as in the model name that
  // detection looks at.
  daemon_.simdrive("set 1 media=CD-R,CD-RW model=CD-RW_CW-5000");
  daemon_.set("DVDSupport", "off");
  daemon_.start();
  Reply greeting;
  auto client = connect(&greeting);
  // A substring search over each greeting line; "DVD+R" also catches "DVD+RW".
  for (const std::string& line : greeting.lines)
    EXPECT_EQ(line.find("DVD+R"), std::string::npos) << line;
  // No writer could do it either, yet the reply names the switch and not "No DVD+R writer
  // available!", so the setting takes precedence.
  EXPECT_EQ(client->command("setMedium DVD+R").final, "ERR DVD+R support disabled!");
}

}  // namespace
