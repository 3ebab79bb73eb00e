/*
 * Tests Config through its public calls: a typical test writes a configuration file, at times with
 * a -root file beside it, builds a Config from it and checks items, plain fields, written files
 * and the recorded error. An item has a default, an editor, a file and an active value. A commit
 * moves editor values to the file values, and active values follow only at the next load. load()
 * reads the files, while reload() also checks the account and runs the reload checks. The
 * environment, theLog and the object behind Config::get() belong to the whole process, so the
 * order of steps counts.
 */
#include "config/Config.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "config/Boolean.h"
#include "config/ConfigTestFixture.h"
#include "config/Integer.h"
#include "core/TestLog.h"
#include "os/Process.h"

namespace {

using ConfigTest = ConfigFixture;

// Reads the value a save would write, as opposed to the active one. The cast checks nothing, so
// `name` must be a registered Integer item; the number is taken out within the one statement,
// while the copied item still lives.
int fileInt(Config& config, const char* name) {
  return static_cast<const Integer&>(config.itemCopy(config.findItem(name)).fileValue()).value();
}

}  // namespace

// ---------------------------------------------------------------- registry

TEST_F(ConfigTest, RegistersTheSixtyItemsWithTheirDefaults) {
  // A comment line is enough to keep the file from being empty; an empty one would be replaced by
  // the default text, and these values would come from that file instead of the built-in defaults.
  Config& config = make("# nothing\n");
  struct Row {
    const char* name;
    const char* type;
    // Spelled as toString() gives it, so flags are true and false here, not the on and off of the
    // configuration file.
    std::string value;
  };
  const std::string bin = "/home/REDodorud/bin/";
  const Row rows[] = {
      {"anonymousUse", "Boolean", "true"},
      {"audioCDSupport", "Boolean", "true"},
      {"BDDefectManagement", "Boolean", "false"},
      {"burnProof", "Boolean", "false"},
      {"cdrdao", "Boolean", "true"},
      {"cdrdaoArgs", "String", "--source-driver generic-mmc-raw --driver generic-mmc"},
      {"cdrdaoPath", "String", bin + "cdrdao"},
      {"cdrdaoSimulationPath", "String", bin + "cdrdao-dummy"},
      {"cdrecordPath", "String", bin + "cdrecord"},
      {"cdrecordSimulationPath", "String", bin + "cdrecord-dummy"},
      {"copySupport", "Boolean", "true"},
      {"debug", "String", ""},
      {"DVDplusRW_formatPath", "String", "/usr/bin/dvd+rw-format"},
      {"DVDplusRW_formatSimulationPath", "String", bin + "dvd+rw-format-dummy"},
      {"DVDSupport", "Boolean", "true"},
      {"ejectOnDone", "Boolean", "true"},
      {"ejectOnReservation", "Boolean", "true"},
      {"exportArchive", "Boolean", "true"},
      {"exportDir", "String", "/etc/REDodorud/export"},
      {"gracetime", "Integer", "9"},
      {"growisofsPath", "String", "/usr/bin/growisofs"},
      {"growisofsSimulationPath", "String", bin + "growisofs-dummy"},
      {"httpDir", "String", dir_ + "/http"},
      {"logDir", "String", "/var/log/REDodorud"},
      {"logLevel", "Integer", "1"},
      {"logoURL", "String", "http://@SERVER@:@PORT@/penguin.png"},
      {"lumbrinDir", "String", "Lumbrin"},
      {"maxMBytesInSpoolDir", "Integer", "4000"},
      {"maxMBytesPerSession", "Integer", "800"},
      {"maxOpenConnections", "Integer", "10"},
      {"maxOpenSessions", "Integer", "3"},
      {"mkisofsPath", "String", bin + "mkisofs"},
      {"MP3decoding", "Boolean", "true"},
      {"mpg123Path", "String", "/usr/bin/mpg123"},
      {"ogg123Path", "String", "/usr/bin/ogg123"},
      {"oggDecoding", "Boolean", "true"},
      {"overburnSupport", "Boolean", "false"},
      {"overburnSupportArgs", "String", "-dao -overburn"},
      {"password", "String", ""},
      {"portNo", "Integer", "12411"},
      {"reservedMBytes", "Integer", "10"},
      {"setSchedulerPath", "String", "/usr/bin/setScheduler"},
      {"showUsers", "Boolean", "true"},
      {"simulation", "Boolean", "false"},
      {"soxPath", "String", "/usr/bin/sox"},
      {"spoolDir", "String", "/var/spool/REDodorud"},
      {"useUTF8", "Boolean", "false"},
      {"verify", "Boolean", "true"},
      {"verifyPath", "String", "/usr/bin/QVNverify"},
      {"verifySimulationPath", "String", "/usr/bin/QVNverify-dummy"},
      {"writeProtection", "Boolean", "true"},
      {"maxConnectionThreads", "Integer", "128"},
      {"maxConnectionThreadsPerAddress", "Integer", "32"},
      {"maxUndecidedPerAddress", "Integer", "64"},
      {"limitLoopback", "Boolean", "true"},
      // The per-address caps ("auto": 0) and the browser API's limits.
      {"emptyProjectSeconds", "Integer", "120"},
      {"maxConnectionsPerAddress", "Integer", "0"},
      {"maxProjectsPerAddress", "Integer", "0"},
      {"minUploadKBytesPerSecond", "Integer", "4"},
      {"maxFailuresInARow", "Integer", "3"},
  };
  // The loop below finds missing or wrong items; only the count finds an extra one, so a new
  // setting needs both a row and a new number here.
  ASSERT_EQ(config.itemCount(), 60);
  for (const Row& row : rows) {
    int index = config.findItem(row.name);
    ASSERT_GE(index, 0) << row.name;
    ConfigItem item = config.itemCopy(index);
    EXPECT_TRUE(item.activeValue().instanceOf(row.type)) << row.name;
    // toString() hands out a new String that the caller has to delete, hence the unique_ptr.
    EXPECT_EQ(std::unique_ptr<String>(item.defaultValue().toString())->str(), row.value)
        << row.name;
    // -1 means that no line of the file has set the item. For others the number is kept to report
    // a second line for the same key.
    EXPECT_EQ(item.line(), -1) << row.name;
  }
  // Sorted without regard to case, so bisection finds every name.
  std::vector<ConfigItem> items = config.items();
  // Strictly less, so two names that differ only in case fail too.
  for (size_t i = 1; i < items.size(); ++i)
    EXPECT_LT(items[i - 1].name().compareIgnoreCase(items[i].name()), 0) << i;
}

TEST_F(ConfigTest, PlainFieldsAndPathsDefault) {
  Config& config = make("\n");
  // These settings are not registry items, so the table of the test above does not cover them.
  Config::Plain p = config.plain();
  EXPECT_EQ(p.cdrecordArgs, "");
  EXPECT_EQ(p.defaultFilesDir, "/etc/REDodorud/default_files");
  EXPECT_EQ(p.defaultSpeed, 4);
  EXPECT_FALSE(p.eMailOnErrorSet);
  EXPECT_EQ(p.group, "cdwriter");
  EXPECT_EQ(p.homeDir, "/home/REDodorud");
  EXPECT_TRUE(p.imageOnTheFly);
  EXPECT_TRUE(p.laser);
  EXPECT_EQ(p.maxCopies, 10);
  EXPECT_EQ(p.maxSpeed, 8);
  EXPECT_EQ(p.organization, "unknown");
  EXPECT_FALSE(p.removeSessions);
  EXPECT_EQ(p.statusPortNo, 0);
  EXPECT_EQ(p.user, "cdwriter");
  EXPECT_EQ(p.waitForCD, 10);

  EXPECT_EQ(config.configFile(), cfg_);
  // The directory carries its final slash, so a file name can be appended as it is.
  EXPECT_EQ(config.configDir(), dir_ + "/");
  EXPECT_EQ(config.accountsFile(), dir_ + "/accounts");
  EXPECT_EQ(config.greetingFile(), dir_ + "/greeting");
  EXPECT_EQ(config.waitMessageFile(), dir_ + "/waitForCD");
  EXPECT_EQ(config.passwordFile(), dir_ + "/password");
  // Formed from the whole path of the configuration file, so it follows a file of another name.
  EXPECT_EQ(config.rootConfigFile(), cfg_ + "-root");
  EXPECT_EQ(config.getActiveValue("httpDir").str(), dir_ + "/http");
  // The cached values repeat registry items, and both have to agree after a load.
  EXPECT_EQ(config.cachedLogLevel(), 1);
  EXPECT_EQ(config.cachedMaxMBytesInSpoolDir(), 4000);
  EXPECT_EQ(config.cachedMaxMBytesPerSession(), 800);
  EXPECT_EQ(config.cachedReservedMBytes(), 10);
  EXPECT_EQ(config.cachedDebug(), "");
}

// Names are found in any case, but the accessor has to fit the class of the item. A wrong class is
// reported with the accessor's name, an unknown item with its own; the bare prefix `device.`
// counts as unknown.
TEST_F(ConfigTest, AccessorsCheckNameAndClass) {
  Config& config = make("\n");
  EXPECT_EQ(config.getActiveInt("portNo"), 12411);
  EXPECT_EQ(config.getActiveValue("LOGDIR").str(), "/var/log/REDodorud");
  EXPECT_TRUE(config.getActiveBoolean("anonymoususe"));
  EXPECT_EQ(config.getDefaultValue("lumbrinDir").str(), "Lumbrin");
  EXPECT_TRUE(config.getEditorBoolean("verify"));
  // getEditorText takes an Integer item as well and gives its digits, where getActiveValue refuses
  // it.
  EXPECT_EQ(config.getEditorText("portNo").str(), "12411");

  struct Case {
    // A closure, so that the call runs inside thrownMessage, which turns the exception into its
    // text.
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { config.getActiveValue("portNo"); }, "invalid item in getActiveValue"},
      {[&] { config.getActiveInt("logDir"); }, "invalid item in getActiveInt"},
      {[&] { config.getActiveBoolean("portNo"); }, "invalid item in getActiveBoolean"},
      {[&] { config.getDefaultValue("verify"); }, "invalid item in getDefaultValue"},
      {[&] { config.getEditorBoolean("logDir"); }, "invalid item in getEditorBoolean"},
      {[&] { config.getActiveBoolean("x"); }, "x does not exist"},
      {[&] { config.getActiveValue("device."); }, "device. does not exist"},
      {[&] { config.getEditorText("nope"); }, "nope does not exist"},
  };
  for (const Case& c : cases) EXPECT_EQ(thrownMessage(c.call), c.message);
}

// While simulation is on, toolPath prefers the SimulationPath item of the tool and falls back to
// its Path item when there is none. The same cdrecordSimulationPath line thus counts in the second
// configuration and has no effect in the first.
TEST_F(ConfigTest, ToolPathFollowsSimulation) {
  Config& config = make("cdrecordSimulationPath=/sim/cdrecord\nmkisofsPath=/ignored\n");
  EXPECT_EQ(config.toolPath("cdrecord").str(), "/home/REDodorud/bin/cdrecord");
  EXPECT_EQ(config.toolPath("sox").str(), "/usr/bin/sox");
  Config& simulated = make("simulation=on\ncdrecordSimulationPath=/sim/cdrecord\n");
  EXPECT_EQ(simulated.toolPath("cdrecord").str(), "/sim/cdrecord");
  EXPECT_EQ(simulated.toolPath("verify").str(), "/usr/bin/QVNverify-dummy");
  // No simulation variant: the real tool.
  EXPECT_EQ(simulated.toolPath("mkisofs").str(), "/home/REDodorud/bin/mkisofs");
  // The error names the item that was looked up, not the tool that was asked for.
  EXPECT_EQ(thrownMessage([&] { simulated.toolPath("nothing"); }), "nothingPath does not exist");
}

TEST_F(ConfigTest, AddItemRefusesDuplicatesInAnyCaseAndAFullRegistry) {
  Config& config = make("\n");
  // Lookup disregards case, so a second item PORTNO beside portNo could not be told from the
  // first.
  EXPECT_EQ(thrownMessage([&] {
              config.addItem(std::make_unique<ConfigItem>(String("PORTNO"), Integer(1)));
            }),
            "PORTNO already exists");
  config.ensureIntItem("device.A-1.CD", 16);
  config.ensureIntItem("device.A-1.CD", 4);  // an existing item stays unchanged
  EXPECT_EQ(config.getActiveInt("device.a-1.cd"), 16);
  // The current count is part of the name, so every round adds a new item. A fixed name would add
  // one at most, and the loop would not end.
  while (config.itemCount() < Config::kMaxItems)
    config.ensureIntItem("device.fill" + std::to_string(config.itemCount()), 0);
  EXPECT_EQ(thrownMessage([&] { config.ensureIntItem("device.one-more", 1); }),
            "too many configuration items");
  // The refused item must not have raised the count.
  EXPECT_EQ(config.itemCount(), Config::kMaxItems);
}

// ---------------------------------------------------------------- file lines

TEST_F(ConfigTest, BadLinesGiveTheFirstErrorWithItsLine) {
  struct Case {
    const char* text;
    int line;
    const char* keyValue;
    const char* message;
  } cases[] = {
      {"portNo=1\nportNo=2\n", 2, "portNo=2", "portNo already set in line 1"},
      {"# c\nPORTNO 7\nportno = 8\n", 3, "portno=8", "portno already set in line 2"},
      {"anonymousUse=yes\n", 1, "anonymousUse=yes", "invalid boolean"},
      {"maxOpenConnections=1O\n", 1, "maxOpenConnections=1O", "invalid integer <1O>"},
      {"defaultSpeed=4x\n", 1, "defaultSpeed=4x", "invalid integer value"},
      {"statusPortNo=+\n", 1, "statusPortNo=+", "invalid integer value"},
      {"  # word\n", 1, "#=word", "unknown symbol"},
      {"bogus on\n", 1, "bogus=on", "unknown symbol"},
      {"Laser=on\n", 1, "Laser=on", "unknown symbol"},  // plain keys compare exactly
      {"imageFile=/tmp/x.iso\n", 1, "imageFile=/tmp/x.iso", "now internal, remove line"},
      {"maxStoreMBs=10\n", 1, "maxStoreMBs=10",
       ": use maxMBytesInSpoolDir (see REDodorud/config.eg)"},
      {"laser=maybe\n", 1, "laser=maybe", "invalid boolean"},
      {"logRequests=sure\n", 1, "logRequests=sure", "invalid boolean"},
      {"device.X-1.CD=abc\n", 1, "device.X-1.CD=abc", "invalid integer <abc>"},
      {"waitForCD=5\nbad=1\nworse=2\n", 2, "bad=1", "unknown symbol"},  // only the first
  };
  for (const Case& c : cases) {
    // A new object for each row, so the error of the row before cannot linger.
    Config& config = make(c.text);
    Config::ReloadState state = config.reloadState();
    // State 100 stands for a recorded error, 0 for none and 95 for a pending reload.
    EXPECT_EQ(state.state, 100) << c.text;
    EXPECT_EQ(state.status, errorLine(c.line, c.keyValue, c.message)) << c.text;
  }
  Config& config = make("portNo=1\nportNo=2\nmaxCopies=3\n");
  EXPECT_EQ(config.getActiveInt("portNo"), 1);  // the bad line changed nothing
  EXPECT_EQ(config.plain().maxCopies, 3);       // the rest of the file still applies
}

TEST_F(ConfigTest, GoodLinesSetItemsAndPlainFields) {
  // Key and value may be parted by = or by a blank, and only the first = counts, so organization
  // becomes `Acme = Inc` with the tab at its end cut off. For maxOpenSessions and
  // maxProjectsPerAddress `auto` gives the default, 3 and 0.
  Config& config = make(
      "maxOpenSessions=auto\n"
      "cdrecordPath=/somewhere/else\n"
      "CDRECORDPATH=/again\n"
      "maxSpeed=99\n"
      "maxVerifySpeed=12\n"
      "device.PLEXTORCD-R-1.CD-R 12\n"
      "maxOpenConnections=\n"
      "LOGDIR = /tmp/logs here\n"
      "verify off\n"
      "organization = Acme = Inc\t\n"
      "cdrecordArgs=-v driveropts=burnfree\n"
      "mkisofsArgs=-quiet\n"
      "defaultFilesDir=/etc/defaults\n"
      "defaultSpeed= 12\n"
      "eMailOnError=admin@example.org\n"
      "homeDir=/home/burner\n"
      "imageOnTheFly=0\n"
      "laser=false\n"
      "maxCopies=-2\n"
      "removeSessions=1\n"
      "statusPortNo=70000\n"
      "waitForCD=3\n"
      "CDwriters=0,1,0\n"
      "CDROMs=auto\n"
      "cdrecordDevArg=x\n"
      "maxProjectsPerAddress=auto\n"
      "maxConnectionsPerAddress=5\n");
  // Covers the ignored lines as well: keys such as maxVerifySpeed and cdrecordDevArg have to pass
  // without an error.
  EXPECT_EQ(config.reloadState().state, 0) << config.reloadState().status;
  EXPECT_EQ(config.getActiveInt("maxOpenSessions"), 3);
  EXPECT_EQ(config.getEditorText("maxOpenSessions").str(), "3");  // the editor shows this load
  EXPECT_EQ(config.getActiveInt("maxProjectsPerAddress"), 0);     // "auto"
  EXPECT_EQ(config.getActiveInt("maxConnectionsPerAddress"), 5);
  // Both cdrecordPath lines are ignored, and the second is not reported as already set; the
  // built-in path stays.
  EXPECT_EQ(config.getActiveValue("cdrecordPath").str(), "/home/REDodorud/bin/cdrecord");
  // The device line creates its item while the file is read and uses its number for the default
  // too, so all four values are 12.
  ConfigItem device = config.itemCopy(config.findItem("device.PLEXTORCD-R-1.CD-R"));
  for (const Object* v :
       {&device.defaultValue(), &device.editorValue(), &device.fileValue(), &device.activeValue()})
    EXPECT_EQ(static_cast<const Integer*>(v)->value(), 12);
  EXPECT_EQ(device.line(), -1);
  // An empty number reads as 0, not as the default of 10.
  EXPECT_EQ(config.getActiveInt("maxOpenConnections"), 0);
  EXPECT_EQ(config.getActiveValue("logDir").str(), "/tmp/logs here");
  EXPECT_FALSE(config.getActiveBoolean("verify"));
  EXPECT_EQ(config.itemCopy(config.findItem("verify")).line(), 9);

  Config::Plain p = config.plain();
  EXPECT_EQ(p.organization, "Acme = Inc");
  EXPECT_EQ(p.cdrecordArgs, "-v driveropts=burnfree");
  EXPECT_EQ(p.mkisofsArgs, "-quiet");
  EXPECT_EQ(p.defaultFilesDir, "/etc/defaults");
  EXPECT_EQ(p.defaultSpeed, 12);
  EXPECT_TRUE(p.eMailOnErrorSet);
  EXPECT_EQ(p.eMailOnError, "admin@example.org");
  EXPECT_EQ(p.homeDir, "/home/burner");
  // The server's own HOME stays as it was (a reload runs beside threads that
  // read the environment); the children get homeDir as theirs.
  EXPECT_EQ(std::string(getenv("HOME") ? getenv("HOME") : ""), home_);
  std::vector<std::string> children = Process::childEnvironment();
  EXPECT_NE(std::find(children.begin(), children.end(), "HOME=/home/burner"), children.end());
  EXPECT_FALSE(p.imageOnTheFly);
  EXPECT_FALSE(p.laser);
  // A negative count is taken as it stands; the load sets no lower bound here.
  EXPECT_EQ(p.maxCopies, -2);
  EXPECT_EQ(p.maxSpeed, 8);  // accepted and ignored
  EXPECT_TRUE(p.removeSessions);
  // The port is kept modulo 65536 without an error, so 70000 becomes 4464.
  EXPECT_EQ(p.statusPortNo, 70000 % 65536);
  EXPECT_EQ(p.waitForCD, 3);
}

TEST_F(ConfigTest, UserAndGroupCountOnlyInTheRootFile) {
  Config& main = make("user=root\ngroup=root\n");
  EXPECT_EQ(main.plain().user, "cdwriter");
  EXPECT_EQ(main.plain().group, "cdwriter");

  // Has to exist before make(), because the lines looked for are logged while the Config is built.
  TestLog log(2);
  // A load passes logLevel on to the log, so the file asks for level 2 as well; the default of 1
  // would lower it.
  Config& root = make("logLevel=2\n", "user=root\ngroup=root\n");
  EXPECT_EQ(root.reloadState().state, 0);
  EXPECT_EQ(root.plain().user, "root");
  EXPECT_EQ(root.plain().userId, 0u);
  EXPECT_EQ(root.plain().groupId, 0u);
  EXPECT_TRUE(log.contains("user = root, uid = 0"));
  EXPECT_TRUE(log.contains("group = root, gid = 0"));
  EXPECT_TRUE(log.contains("Reading root config file " + cfg_ + "-root..."));

  // The root file's errors name the main file, as they always have.
  Config& unknown = make("\n", "user=nosuchuser\n");
  EXPECT_EQ(unknown.reloadState().status,
            errorLine(1, "user=nosuchuser", "Unknown user: nosuchuser"));
  // The name stays, unresolved, so start-up ends on it: never the built-in
  // default account in its place, even where that account exists.
  EXPECT_EQ(unknown.plain().user, "nosuchuser");
  // The type is unsigned, so the mark for an unresolved name is its largest value; a test for a
  // negative id would miss it.
  EXPECT_EQ(unknown.plain().userId, static_cast<uid_t>(-1));
  Config& unknownGroup = make("\n", "group=nosuchgroup\n");
  EXPECT_EQ(unknownGroup.plain().group, "nosuchgroup");
  EXPECT_EQ(unknownGroup.plain().groupId, static_cast<gid_t>(-1));
  // Keys of the root file after it are read as main-file keys again.
  Config& after = make("user=root\n", "group=root\n");
  // The second load reads the main file after a -root file has been read. Were the reader still in
  // its root-file state, user=root would count now.
  after.load();
  EXPECT_EQ(after.plain().user, "cdwriter");
}

TEST_F(ConfigTest, LongLinesAreSplitAndCounted) {
  std::string longValue(1200, 'x');
  Config& config = make("organization=" + longValue + "\nportNo=5\n");
  // A read takes at most 1023 characters. `organization=` uses 13 of them, so 1010 of the 1200 x
  // remain in the value.
  EXPECT_EQ(config.plain().organization, std::string(1023 - 13, 'x'));
  // The rest of the long line is line 2; the next line is line 3.
  std::string rest(1200 - (1023 - 13), 'x');
  // The 190 characters left over are read as a line of their own. They form a key without a value,
  // hence the = at the end of the quoted line.
  EXPECT_EQ(config.reloadState().status, errorLine(2, rest + "=", "unknown symbol"));
  EXPECT_EQ(config.itemCopy(config.findItem("portNo")).line(), 3);
}

TEST_F(ConfigTest, DeviceLinesBeyondTheRegistryAreAnErrorNotACrash) {
  // The device lines fill what the built-in items leave of the registry.
  const int room = Config::kMaxItems - make("\n").itemCount();
  std::string text;
  // Ten lines more than there is room for. Line i names device D<i> with speed i, so a failing
  // line can be told from its number alone.
  for (int i = 1; i <= room + 10; ++i)
    text += "device.D" + std::to_string(i) + "-1.CD=" + std::to_string(i) + "\n";
  Config& config = make(text);
  EXPECT_EQ(config.itemCount(), Config::kMaxItems);
  // The lines that fit are the room the fixed items leave.
  int devices = 0;
  for (const ConfigItem& item : config.items())
    devices += item.name().startsWith("device.") ? 1 : 0;
  // Makes sure that many device lines were really taken; with next to none the checks below would
  // prove little.
  ASSERT_GT(devices, 100);
  // With n device items stored, line n + 1 is the first without room. It is the one reported, and
  // the nine after it do not replace that error.
  const std::string first = std::to_string(devices + 1);
  EXPECT_EQ(config.reloadState().status,
            errorLine(devices + 1, "device.D" + first + "-1.CD=" + first,
                      "too many configuration items"));
  // The last line that fits has to be stored whole, with its own speed.
  EXPECT_EQ(config.getActiveInt(("device.D" + std::to_string(devices) + "-1.CD").c_str()), devices);
}

TEST_F(ConfigTest, LegacyLogSwitchesRaiseTheLevelOfThePreviousLoad) {
  // The old switches raise logLevel and do not lower it: logRequests to 3, logSubProcess to 4,
  // logVerbose to 5. None of these files has a logLevel line, so each load starts from the level
  // the one before left, and the loads depend on their order.
  Config& config = make("logRequests=on\n");
  EXPECT_EQ(config.getActiveInt("logLevel"), 3);
  write(cfg_, "logSubProcess=on\n");
  config.load();  // previous level 3: raised to 4
  EXPECT_EQ(config.getActiveInt("logLevel"), 4);
  write(cfg_, "logVerbose=true\n");
  config.load();
  EXPECT_EQ(config.getActiveInt("logLevel"), 5);
  write(cfg_, "logRequests=on\n");
  config.load();  // 5 is above 2: no change
  EXPECT_EQ(config.getActiveInt("logLevel"), 5);
}

TEST_F(ConfigTest, ALoadKeepsValuesOfLinesRemovedSince) {
  Config& config = make("portNo=5\ndevice.X-1.CD=8\n");
  write(cfg_, "maxCopies=2\n");
  config.load();
  // A load does not put items back to their defaults first, so a setting whose line was deleted
  // keeps its last value, and the device item stays registered.
  EXPECT_EQ(config.getActiveInt("portNo"), 5);
  EXPECT_EQ(config.getActiveInt("device.X-1.CD"), 8);
  // Line numbers, unlike values, are cleared by the load. A stale one would make the first portNo
  // line of a later file look like a repeat.
  EXPECT_EQ(config.itemCopy(config.findItem("portNo")).line(), -1);
}

TEST_F(ConfigTest, EveryLoadPushesTheLogSettings) {
  make("logLevel=4\ndebug=Process,Server::noDisc()\nlogDir=" + dir_ + "/log\n");
  EXPECT_EQ(theLog.level(), 4);
  // The debug list turns tracing on by name: Process is in it, Store is not.
  EXPECT_TRUE(theLog.traceOn("Process"));
  EXPECT_FALSE(theLog.traceOn("Store"));
  // make() has installed its object as the process-wide one, so get() returns the Config just
  // built.
  Config& config = Config::get();
  EXPECT_EQ(config.cachedDebug(), "Process,Server::noDisc()");
  write(cfg_, "logLevel=2\n");
  config.load();
  // The level reaches theLog within the load itself, with no further call.
  EXPECT_EQ(theLog.level(), 2);
  EXPECT_EQ(config.cachedLogLevel(), 2);
}

TEST_F(ConfigTest, LoadLogsWhatItReads) {
  TestLog log(2);
  make("logLevel=2\nCDwriters=0,1,0\nCDROM=auto\nbogus=1\n");
  EXPECT_TRUE(log.contains("L2 Reading config file " + cfg_ + "..."));
  EXPECT_TRUE(log.contains("L2 CDwriters line found"));
  // The file says CDROM and the log CDROMs: both spellings are read as the same key.
  EXPECT_TRUE(log.contains("L2 CDROMs line found"));
  // Errors are logged at level 1 and so show at the default level, while the notes on what is read
  // need level 2.
  EXPECT_TRUE(log.contains("L1 " + errorLine(4, "bogus=1", "unknown symbol")));
}

// ---------------------------------------------------------------- default files

// A first start writes useUTF8 as the server's locale speaks: on for a
// UTF-8 locale (the package's unit sets one), off otherwise.
TEST_F(ConfigTest, TheFirstStartWritesUseUTF8AsTheLocaleSpeaks) {
  const char* old = getenv("LC_ALL");
  // Copied before the loop, since setenv may invalidate the pointer from getenv. Afterwards `old`
  // only tells whether the variable was set at all.
  std::string saved = old ? old : "";
  for (const auto& [locale, value] :
       {std::pair<const char*, const char*>{"C.UTF-8", "on"}, {"C", "off"}}) {
    SCOPED_TRACE(locale);
    // LC_ALL overrides LANG and the other LC_ variables, so setting this one is enough.
    setenv("LC_ALL", locale, 1);
    ::unlink(cfg_.c_str());
    // With the file gone, create() writes the default text and then loads it, so the line in the
    // file and the active value have to agree.
    Config::create();
    EXPECT_NE(read(cfg_).find(std::string("\nuseUTF8=") + value + "\n"), std::string::npos);
    EXPECT_EQ(Config::get().active(setting::useUTF8), std::string(value) == "on");
  }
  if (old)
    setenv("LC_ALL", saved.c_str(), 1);
  else
    unsetenv("LC_ALL");
}

TEST_F(ConfigTest, AMissingOrEmptyFileGetsTheDefaultsWhichLoadAgain) {
  // No file exists yet: create() writes the configuration, the greeting and the reservation
  // message, then loads what it wrote.
  Config& config = Config::create();
  EXPECT_EQ(config.reloadState().state, 0) << config.reloadState().status;
  std::string text = read(cfg_);
  // rfind with position 0 can match only at the start, which makes it a test for a prefix.
  EXPECT_EQ(text.rfind("# Configuration of REDodorud\n# See config.html for details\n\n", 0), 0u);
  size_t at = 0;
  for (const char* title : {"# 1. Features", "# 2. Server", "# 3. Directories", "# 4. Cache",
                            "# 5. CD-ROM(s) and CD-writer(s)", "# 6. Programs", "# 7. Options"}) {
    // Each search starts behind the title found before, so the sections must also come in this
    // order.
    size_t found = text.find(std::string("\n") + title + "\n\n", at);
    ASSERT_NE(found, std::string::npos) << title;
    at = found + 1;
  }
  struct stat info;
  ASSERT_EQ(stat(cfg_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_EQ(read(dir_ + "/greeting"), "Welcome to REDodorud, the CD and DVD writing server.\n");
  // The $ names stand in the file unexpanded, so a custom text can use them too.
  EXPECT_EQ(read(dir_ + "/waitForCD"),
            "The CD-writer No. $writerNo ($writerType) was reserved for $reservedMinutes "
            "minutes.\nPlease insert a CD-R(W) and wait until it is ejected!\n");
  // Every setting is in the file with its value (only the editor's
  // password, which lives in a file of its own, and the grace time, which
  // follows cdrecord, are not).
  for (const ConfigItem& item : config.items()) {
    std::string name = item.name().str();
    // debug is skipped because the settings listing shows it commented out, as `#debug=`, and the
    // search wants a line feed right before the name.
    if (name == "password" || name == "gracetime" || name == "debug" ||
        name.rfind("device.", 0) == 0)
      continue;
    EXPECT_NE(text.find("\n" + name + "="), std::string::npos) << name;
  }

  // Loading the written file again: no error, and the ignored lines ignored.
  write(cfg_ + "-root", rootAccountLines());
  // Unlike load(), reload() checks the account, so the -root file has to name one that exists
  // before this call.
  config.reload();
  EXPECT_EQ(config.reloadState().state, 0) << config.reloadState().status;
  EXPECT_EQ(config.getActiveInt("portNo"), 12411);

  write(cfg_, "");  // an empty file is replaced as well
  config.load();
  EXPECT_NE(read(cfg_).find("# 7. Options"), std::string::npos);
  // Existing greeting files are left alone.
  write(dir_ + "/greeting", "Hello\n");
  // This load finds a configuration file with text in it and a greeting, and must write neither.
  config.load();
  EXPECT_EQ(read(dir_ + "/greeting"), "Hello\n");
}

TEST_F(ConfigTest, AnUnwritableDirectoryBecomesTheConfigurationError) {
  // A directory that does not exist stops root too, whom mere permissions would not.
  setenv("REDodorudConfig", (dir_ + "/missing/config").c_str(), 1);
  Config& config = Config::create();  // must not end the process
  // create() records the failure as the configuration error, whereas readFile(), called directly
  // further down, throws.
  EXPECT_EQ(config.reloadState().state, 100);
  EXPECT_EQ(config.reloadState().status, "Cannot create configFile " + dir_ + "/missing/config");
  EXPECT_EQ(thrownMessage([&] { config.readFile(dir_ + "/missing/config"); }),
            "Cannot open config file " + dir_ + "/missing/config");
}

// ---------------------------------------------------------------- reload

TEST_F(ConfigTest, ReloadRunsTheChecksAndRecordsTheirFirstFailure) {
  std::string root = rootAccountLines();
  Config& config = make("portNo=4\n", root.c_str());
  int runs = 0;
  // reload() calls the checks with the Config itself, after the file has been loaded, so they see
  // the new active values.
  config.setReloadChecks([&](Config& c) {
    EXPECT_EQ(&c, &config);
    EXPECT_EQ(c.getActiveInt("portNo"), 4);  // after the load
    ++runs;
  });
  config.reload();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(config.reloadState().state, 0);

  config.setReloadChecks([](Config&) {
    // The arrow binds before the throw, so what is thrown is the result of setHelp(), an exception
    // that already carries its help page. reload() hands that page out as the hint.
    throw(new Exception("spoolDir /x does not exist"))->setHelp("/config/error/help.html");
  });
  config.reload();
  Config::ReloadState state = config.reloadState();
  EXPECT_EQ(state.state, 100);
  EXPECT_EQ(state.status, "spoolDir /x does not exist");
  EXPECT_EQ(state.hint, "/config/error/help.html");
  EXPECT_TRUE(config.inError());

  // A standard exception is no Exception pointer and needs its own way out of the reload; it must
  // end as a status, not leave reload().
  config.setReloadChecks([](Config&) { throw std::runtime_error("boom"); });
  config.reload();
  EXPECT_EQ(config.reloadState().status, "internal error in Config::reload: boom");

  // An empty function takes the checks away, and reload() has to manage without any.
  config.setReloadChecks({});
  config.reload();  // repaired: the error is cleared
  EXPECT_EQ(config.reloadState().state, 0);
  EXPECT_EQ(config.reloadState().status, "");
  EXPECT_EQ(config.reloadState().hint, "");
}

TEST_F(ConfigTest, WhileAReloadRunsReadersSeeTheStateFromBeforeIt) {
  std::string root = rootAccountLines();
  Config& config = make("", root.c_str());
  config.setReloadChecks([](Config&) { throw new Exception("spoolDir /x does not exist"); });
  // Leaves an error behind, so that the next reload has an old state that can be seen.
  config.reload();
  ASSERT_TRUE(config.inError());

  // The reload starts from a cleared state; a page or a client looking while
  // its checks run must still meet the error, not a sound installation.
  Config::ReloadState during;
  // The check runs in the middle of the reload, so what it reads here is what a page or client
  // would be given at that moment.
  config.setReloadChecks([&](Config& c) { during = c.reloadState(); });
  config.reload();
  EXPECT_EQ(during.state, 100);
  EXPECT_EQ(during.status, "spoolDir /x does not exist");
  EXPECT_EQ(config.reloadState().state, 0);  // repaired once the reload ended

  // The opposite case: the state before this reload is sound, so 0 is still seen while the reload
  // is already about to fail.
  config.setReloadChecks([&](Config& c) {
    during = c.reloadState();
    throw new Exception("logDir /y does not exist");
  });
  config.reload();
  EXPECT_EQ(during.state, 0);
  EXPECT_EQ(config.reloadState().status, "logDir /y does not exist");
}

TEST_F(ConfigTest, ALineErrorStaysTheFirstErrorOfTheReload) {
  std::string root = rootAccountLines();
  Config& config = make("portNo=x\n", root.c_str());
  bool ran = false;
  // A line error does not keep the checks from running, but their failure must not take its place:
  // the first error of a reload stays.
  config.setReloadChecks([&](Config&) {
    ran = true;
    throw new Exception("later failure");
  });
  config.reload();
  EXPECT_TRUE(ran);
  EXPECT_EQ(config.reloadState().status, errorLine(1, "portNo=x", "invalid integer <x>"));
}

TEST_F(ConfigTest, UnresolvedDefaultUserIsAConfigurationErrorNotACrash) {
  // userName falls back to the number as text when no account has it. If even root has no name, no
  // account can be looked up here.
  if (Config::userName(0) == "0") GTEST_SKIP() << "no /etc/passwd";
  bool hasCdwriter = true;
  try {
    Config::userId("cdwriter");
  } catch (Exception* e) {
    // Exceptions are thrown as pointers, so whoever catches one has to delete it; the unique_ptr
    // does so on leaving the block.
    std::unique_ptr<Exception> owned(e);
    hasCdwriter = false;
  }
  if (hasCdwriter) GTEST_SKIP() << "this machine has a cdwriter user";
  Config& config = make("\n");  // builds although "cdwriter" is unknown
  EXPECT_EQ(config.plain().userId, static_cast<uid_t>(-1));
  bool ran = false;
  config.setReloadChecks([&](Config&) { ran = true; });
  config.reload();
  // The account is looked at before the checks, and when it cannot be resolved the reload ends
  // without calling them.
  EXPECT_FALSE(ran);
  EXPECT_EQ(config.reloadState().state, 100);
  EXPECT_EQ(config.reloadState().status, "Unknown user: cdwriter");
  EXPECT_NE(config.reloadState().hint.find(cfg_ + "-root"), std::string::npos);

  // Gives a user that exists, so the lookup gets as far as the group, whose default is unknown
  // too.
  write(cfg_ + "-root", "user=" + Config::userName(geteuid()) + "\n");
  config.reload();
  EXPECT_EQ(config.reloadState().status, "Unknown group: cdwriter");
}

TEST_F(ConfigTest, AUserOtherThanTheProcessIsRefused) {
  std::string other = Config::userName(65534);
  if (other == "65534" || geteuid() == 65534) GTEST_SKIP() << "no second account";
  // Both names resolve, and the group is the one the process has, so only the user can be the
  // reason for the refusal.
  std::string root = "user=" + other + "\n" + "group=" + Config::groupName(getegid()) + "\n";
  Config& config = make("\n", root.c_str());
  config.reload();
  EXPECT_EQ(config.reloadState().status,
            "Cannot set user \"" + other + "\" and group \"" + Config::groupName(getegid()) + "\"");
  EXPECT_EQ(config.reloadState().hint,
            "Restart REDodorud as root by [/etc/init.d/REDodorud restart]");
}

TEST_F(ConfigTest, PendingStepAndItsClearing) {
  std::string root = rootAccountLines();
  Config& config = make("\n", root.c_str());
  // Marks a reload that still waits for open connections to close. The mark is a state like an
  // error, with status and hint, and a completed reload clears it.
  config.setPending();
  Config::ReloadState state = config.reloadState();
  EXPECT_EQ(state.state, 95);
  EXPECT_EQ(state.status, "Reload config pending");
  EXPECT_EQ(state.hint, "Close all connections to REDodorud!");
  config.reload();
  EXPECT_EQ(config.reloadState().state, 0);
  EXPECT_EQ(config.reloadState().status, "");

  write(cfg_, "bogus=1\n");
  config.reload();
  config.setPending();  // a recorded error stays
  EXPECT_EQ(config.reloadState().state, 100);
  EXPECT_EQ(config.reloadState().status, errorLine(1, "bogus=1", "unknown symbol"));
}

TEST_F(ConfigTest, ReloadLogsTheActiveValuesAtLevelEight) {
  std::string root = rootAccountLines();
  TestLog log(8);
  // Level 8 has to stand in the file as well, because the load passes logLevel on to the log and
  // the default of 1 would silence the L8 lines.
  Config& config = make("logLevel=8\n", root.c_str());
  config.reload();
  EXPECT_TRUE(log.contains("L1 Config::reload() started"));
  EXPECT_TRUE(log.contains("L8 <portNo> <12411>"));
  EXPECT_TRUE(log.contains("L8 <anonymousUse> <true>"));
}

TEST_F(ConfigTest, ReadersSeeOldOrNewValuesWholeDuringLoads) {
  // The two values differ in length and letters, so a read that caught half a change would equal
  // neither.
  const std::string a = "/a/" + std::string(300, 'a'), b = "/b/" + std::string(500, 'b');
  Config& config = make("logDir=" + a + "\n");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      // The value is copied out before the comparison, so both tests look at the same text even if
      // a load comes between them.
      std::string v = config.getActiveValue("logDir").str();
      if (v != a && v != b) ++bad;
      ++reads;
    }
  });
  // Round 0 writes b over the a of the start, and the two then alternate, so every one of the 40
  // loads changes the value.
  for (int i = 0; i < 40; ++i) {
    write(cfg_, "logDir=" + (i % 2 ? a : b) + "\n");
    config.load();
  }
  stop = true;
  // The counters are final only once the reader has ended.
  reader.join();
  EXPECT_EQ(bad, 0);
  // Rules out a pass in which the reader never read at all.
  EXPECT_GT(reads, 0);
}

// ---------------------------------------------------------------- editor, writers

TEST_F(ConfigTest, EditorValuesConvertCommitAndReset) {
  Config& config = make("portNo=5\n");
  // Editor input arrives as text, is trimmed and becomes the class of the item: ` off ` turns into
  // a false Boolean.
  config.setEditorValue("anonymousUse", String(" off "));
  config.setEditorValue("PORTNO", String("6"));
  config.setEditorValue("logDir", String("/new/log"));
  config.setEditorValue("password", String("typed"));
  config.setMessage("password", String("<font color=\"#FF0000\">Invalid password</font>"));
  EXPECT_FALSE(config.getEditorBoolean("anonymousUse"));
  EXPECT_EQ(thrownMessage([&] { config.setEditorValue("verify", String("yes")); }),
            "invalid boolean");
  // A text that does not convert must leave the editor value as it was: the commit below still
  // finds 6.
  EXPECT_EQ(thrownMessage([&] { config.setEditorValue("portNo", String("1O")); }),
            "invalid integer <1O>");
  EXPECT_EQ(thrownMessage([&] { config.setEditorValue("nope", String("1")); }),
            "nope does not exist");
  EXPECT_EQ(config.itemCopy(config.findItem("password")).message().str(),
            "<font color=\"#FF0000\">Invalid password</font>");

  // Copies the editor values to the file values, except for the password, which has a file of its
  // own.
  config.commitEditorValues();
  EXPECT_EQ(fileInt(config, "portNo"), 6);
  EXPECT_EQ(config.getActiveInt("portNo"), 5);  // active values never change here
  EXPECT_EQ(
      static_cast<const String&>(config.itemCopy(config.findItem("password")).fileValue()).str(),
      "");  // the typed password is never stored

  config.setEditorValue("portNo", String("7"));
  // Takes the file values back into the editor: 7 gives way to the committed 6, not to the 5 that
  // was loaded. The password text and its message are emptied.
  config.resetEditorValues();
  EXPECT_EQ(config.getEditorText("portNo").str(), "6");
  EXPECT_EQ(config.getEditorText("password").str(), "");
  EXPECT_TRUE(config.itemCopy(config.findItem("password")).message().empty());
}

TEST_F(ConfigTest, WriterTableAndVersions) {
  Config& config = make("\n");
  EXPECT_EQ(config.writerCount(), 0);
  EXPECT_EQ(config.toolVersion("cdrecord"), "cdrecord");
  EXPECT_EQ(config.toolVersion("mkisofs"), "mkisofs");
  EXPECT_EQ(config.toolVersion("sox"), "");
  config.setToolVersion("sox", "v14.4.2");
  EXPECT_EQ(config.toolVersion("sox"), "v14.4.2");

  Writer w;
  w.id = "0,3,0";
  w.name = "device.PLEXTORCD-RPX-W1210A-1";
  // Two entries more than the table holds; setWriters has to cut the list at kMaxWriters.
  std::vector<Writer> table(Config::kMaxWriters + 2, w);
  // The other two arguments come back as copyPossible() and as maxSpeed, which a maxSpeed line in
  // the file cannot set.
  config.setWriters(table, true, 16);
  EXPECT_EQ(config.writerCount(), Config::kMaxWriters);
  EXPECT_TRUE(config.copyPossible());
  EXPECT_EQ(config.plain().maxSpeed, 16);
  config.setWriterDescription(1, "PLEXTOR CD-R   PX-W1210A");
  EXPECT_EQ(config.writers()[1].description, "PLEXTOR CD-R   PX-W1210A");
  // Index 40 is outside the table and has to throw; the wording of the message is left open.
  EXPECT_NE(thrownMessage([&] { config.setWriterDescription(40, "x"); }), "");

  // Changes the file value without the editor and a commit. The class is checked here too, so a
  // String item is refused.
  config.setFileValueInt("gracetime", 2);
  EXPECT_EQ(fileInt(config, "gracetime"), 2);
  EXPECT_EQ(config.getActiveInt("gracetime"), 9);  // active at the next load
  EXPECT_EQ(thrownMessage([&] { config.setFileValueInt("logDir", 2); }),
            "invalid item in setFileValueInt");
}

TEST_F(ConfigTest, CreateReplacesTheProcessWideObject) {
  Config& first = make("portNo=1\n");
  EXPECT_EQ(&Config::get(), &first);
  Config& second = make("portNo=2\n");
  EXPECT_EQ(&Config::get(), &second);
  // create() does not destroy the object it replaces, so code that still holds the old reference
  // can go on reading from it.
  EXPECT_EQ(first.getActiveInt("portNo"), 1);  // the old one stays usable
}

// ---------------------------------------------------------------- password

TEST_F(ConfigTest, AMissingPasswordIsDrawnAndKept) {
  Config& config = make("\n");
  std::string password = read(dir_ + "/password");
  ASSERT_EQ(password.size(), 8u);
  // Eight capitals and no line feed after them, which is why the raw file text can be compared
  // with getPassword().
  for (char c : password) EXPECT_TRUE(c >= 'A' && c <= 'Z') << password;
  EXPECT_EQ(config.getPassword(), password);
  struct stat info;
  ASSERT_EQ(stat((dir_ + "/password").c_str(), &info), 0);
  // The password stands in the file as plain text, so only its owner may read it.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  make("\n");  // a set password stays
  EXPECT_EQ(read(dir_ + "/password"), password);

  // Another directory gets another password.
  std::string otherDir = dir_ + "/other";
  ASSERT_EQ(mkdir(otherDir.c_str(), 0700), 0);
  // The path is taken from the environment when create() runs, so the variable has to be set
  // before.
  setenv("REDodorudConfig", (otherDir + "/config").c_str(), 1);
  Config& other = Config::create();
  EXPECT_EQ(other.getPassword().size(), 8u);
  EXPECT_NE(other.getPassword(), password);
}

TEST_F(ConfigTest, PasswordFileIsReadUpToTheFirstControlCharacter) {
  Config& config = make("\n");
  config.writePassword("new secret");
  EXPECT_EQ(read(dir_ + "/password"), "new secret");
  EXPECT_EQ(config.getPassword(), "new secret");
  // Text editors often end a file with a line feed; stopping at the first control character keeps
  // it out of the password. A tab ends it as well, the blank in `new secret` does not.
  write(dir_ + "/password", "abc\ndef");
  EXPECT_EQ(config.getPassword(), "abc");
  write(dir_ + "/password", "tab\there");
  EXPECT_EQ(config.getPassword(), "tab");
  write(dir_ + "/password", "");
  config.ensurePassword();  // an empty password counts as none
  EXPECT_EQ(config.getPassword().size(), 8u);
  // A missing file reads as an empty password instead of an error, so an empty result has to be
  // taken as no password set.
  unlink((dir_ + "/password").c_str());
  EXPECT_EQ(config.getPassword(), "");

  setenv("REDodorudConfig", (dir_ + "/missing/config").c_str(), 1);
  Config& broken = Config::create();
  // A failed write, unlike a failed read, is reported by an exception, so a password that was not
  // stored does not go unnoticed.
  EXPECT_EQ(thrownMessage([&] { broken.writePassword("x"); }),
            "Cannot write password to " + dir_ + "/missing/password");
}
