// Black-box tests of the daemon: start-up, the protocol decision, greeting
// and admission, the command table, the anonymous gate, password masking and
// the accounts flows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "tests/DaemonHarness.h"

namespace {

namespace fs = std::filesystem;

// The zero-filled buffer and the length one short of its size keep the name terminated even when
// it fills the space. The reply to a configuration error carries the machine's name, so the
// expected text has to be built at run time.
std::string hostName() {
  char host[4096] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

TEST(Daemon, UsageForAnyOtherArgument) {
  std::string out = "/tmp/redodorud-usage-" + std::to_string(getpid());
  // A valid option comes before the unknown one, so the test also shows that a good argument does
  // not hide a bad one. The process id in the file name keeps parallel runs apart.
  std::string command = DaemonHarness::binary("REDodorud") + " --fg --bogus > " + out;
  int status = system(command.c_str());
  // The exit status has a meaning only after a normal exit, hence WIFEXITED first. Printing the
  // usage counts as success: status 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string text = DaemonHarness::readFile(out);
  unlink(out.c_str());
  // The second line may hold anything but must not be empty, and a path may precede the program
  // name in the usage line. Because regex_match covers the whole text, extra output before or
  // after fails the test.
  std::regex usage(
      "REDodorud 2\\.6\\.0\n[^\n]+\nUsage: [^\n]*REDodorud \\[options\\]\n"
      "\t--fg\t\tdo not go to the background\n\t--stdout\twrite the log to stdout\n\n");
  EXPECT_TRUE(std::regex_match(text, usage)) << text;
}

TEST(Daemon, GreetingThroughQVNP) {
  DaemonHarness daemon;
  // The greeting file has to exist before the start. Its "% s" would be taken for a conversion if
  // the text were ever used as a printf format, so the line must come back unchanged.
  DaemonHarness::writeFile(daemon.path("etc/greeting"), "Hello 100% sure\nsecond line\n");
  daemon.start();
  ProtocolClient client(daemon.port());
  Reply greeting = client.greeting();
  // An assertion rather than an expectation: front() on an empty vector is undefined, so the test
  // has to stop here.
  ASSERT_FALSE(greeting.lines.empty()) << daemon.log();
  EXPECT_EQ(greeting.lines.front(), "INFO REDodorud Pro 2.6.0");
  EXPECT_TRUE(greeting.has("HINT anonymousUse"));
  EXPECT_TRUE(greeting.has("HINT defaultSpeed 4"));
  EXPECT_TRUE(greeting.has("HINT maxCopies 10"));
  EXPECT_TRUE(greeting.has("HINT maxSpeed 8"));  // the detected PX-W1210A writes CD-R at 8x
  EXPECT_TRUE(greeting.has("INFO Hello 100% sure"));
  EXPECT_TRUE(greeting.has("INFO second line"));
  EXPECT_EQ(greeting.final, "OK connected");
  // The blank after OK is part of the reply, which here has no text. The answer to quit comes
  // before the connection closes.
  EXPECT_EQ(client.command("quit").final, "OK ");
  EXPECT_TRUE(client.closedByServer());
}

TEST(Daemon, SilentClientIsGreetedAfterTenSeconds) {
  DaemonHarness daemon;
  daemon.start();
  ProtocolClient client(daemon.port(), /*qvnp=*/false);
  // The clock starts once the client object exists, so the measured time can be slightly shorter
  // than the daemon's own wait. The bound of 9.5 seconds leaves room for that; a greeting sent
  // without waiting would still fail.
  auto begin = std::chrono::steady_clock::now();
  Reply greeting = client.greeting();
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_EQ(greeting.final, "OK connected");
  EXPECT_GE(waited, 9.5);
  EXPECT_EQ(client.command("noop").final, "OK ");
}

TEST(Daemon, NoClientByteIsLostAtTheSwitch) {
  DaemonHarness daemon;
  daemon.start();
  ProtocolClient client(daemon.port(), /*qvnp=*/false);
  // The request line and the first commands in one packet.
  client.sendRaw("QVNP /whatever HTTP/1.0\r\nnoop\nsetCopies 2\nquit\n");
  // Replies are read in the order the lines were sent. If the newline of the request line were
  // left in the buffer, it would count as an empty command and shift all later replies by one.
  EXPECT_EQ(client.greeting().final, "OK connected");
  EXPECT_EQ(client.readReply().final, "OK ");  // noop, not "empty command"
  EXPECT_EQ(client.readReply().final, "OK ");  // setCopies 2
  EXPECT_EQ(client.readReply().final, "OK ");  // quit
  EXPECT_TRUE(client.closedByServer());
}

// Both clients live to the end of the test, so the first still holds the single place when the
// second arrives.
TEST(Daemon, AdmissionLimit) {
  DaemonHarness daemon;
  daemon.set("maxOpenConnections", "1");
  daemon.start();
  ProtocolClient first(daemon.port());
  // Reading the greeting first makes sure this client has been admitted before the second one
  // connects; otherwise the two could race for the place.
  EXPECT_EQ(first.greeting().final, "OK connected");
  ProtocolClient second(daemon.port());
  EXPECT_EQ(second.greeting().final, "ERR 1 users (the maximum) are already connected");
  EXPECT_TRUE(second.closedByServer());
  // Turning the second client away must not disturb the first.
  EXPECT_EQ(first.command("noop").final, "OK ");
}

TEST(Daemon, ConfigurationErrorRefusesClients) {
  DaemonHarness daemon;
  // A bad value does not stop the daemon from listening. The error shows up when a client
  // connects, as a refusal in place of the greeting, and the log gives the line.
  daemon.set("anonymousUse", "yes");
  daemon.start();
  ProtocolClient client(daemon.port());
  Reply greeting = client.greeting();
  EXPECT_EQ(greeting.final, "ERR server configuration error - see http://" + hostName() + ":" +
                                std::to_string(daemon.port()) + "/ for details");
  // The command is sent after the refusal and must not be served: the connection just ends.
  client.sendRaw("noop\n");
  EXPECT_TRUE(client.closedByServer());
  EXPECT_NE(daemon.log().find(": line "), std::string::npos);
}

TEST(Daemon, NoWriterIsAConfigurationError) {
  DaemonHarness daemon;
  // The directory is emptied but still exists, so the scan finds no drive rather than a missing
  // path. This has to happen before the start.
  fs::remove_all(daemon.path("drives"));
  fs::create_directories(daemon.path("drives"));
  daemon.start();
  ProtocolClient client(daemon.port());
  // rfind with position 0 can match only at the beginning, so this is a prefix test that leaves
  // the host and port open.
  EXPECT_EQ(client.greeting().final.rfind("ERR server configuration error", 0), 0u);
  EXPECT_NE(daemon.log().find("Config::reload(): Error running \"cdrecord -scanbus\""),
            std::string::npos)
      << daemon.log();
}

TEST(Daemon, TwoWritersAreDetected) {
  DaemonHarness daemon;
  daemon.simdrive(
      "add 1 --address 1,0,0 --vendor HL-DT-ST --model \"DVDRAM GSA-H42L\" "
      "--media CD-R,CD-RW,DVD-R,DVD+RW --device /dev/sr1");
  // The key joins vendor and model without blanks and adds a number: HL-DT-ST and "DVDRAM
  // GSA-H42L" become HL-DT-STDVDRAMGSA-H42L-1. The value 24 replaces the detected CD-R speed of 8.
  daemon.set("device.PLEXTORCD-RPX-W1210A-1.CD-R", "24");
  // The model name marks no DVD writer: its speeds come from the file.
  for (const char* type : {"DVD-R", "DVD-RW", "DVD+R", "DVD+RW"})
    daemon.set(std::string("device.HL-DT-STDVDRAMGSA-H42L-1.") + type, "4");
  daemon.start();
  ProtocolClient client(daemon.port());
  Reply greeting = client.greeting();
  EXPECT_EQ(greeting.final, "OK connected") << daemon.log();
  // The hint gives the highest speed over both writers: 24 from the first against 4 from the
  // second.
  EXPECT_TRUE(greeting.has("HINT maxSpeed 24"));
  EXPECT_TRUE(greeting.has("HINT DVD-R DVD-RW DVD+R DVD+RW"));
  // With the CD writer alone, a DVD medium is refused, as the command table test shows; the second
  // drive makes it acceptable.
  EXPECT_EQ(client.command("setMedium DVD+RW").final, "OK ");
}

// Root starts the daemon to bind its port; a user or group of the -root
// file that this machine does not know must end the start-up, not leave the
// daemon serving pages with root's rights.
TEST(Daemon, UnknownUserOrGroupEndsTheStartUp) {
  if (geteuid() != 0) GTEST_SKIP() << "the privilege drop needs root";
  for (const char* key : {"user", "group"}) {
    SCOPED_TRACE(key);
    // Each key gets its own daemon, since the previous one has ended, and only one of the two
    // settings is wrong at a time.
    DaemonHarness daemon;
    daemon.setRoot(key, "no-such-account-here");
    EXPECT_EQ(daemon.startExpectingExit(), 1);
    std::string out = daemon.log();
    EXPECT_NE(out.find(std::string("Unknown ") + key + ": no-such-account-here"), std::string::npos)
        << out;
    // The message must also name the setting and the full path of its file, so that the
    // administrator knows where to correct it.
    EXPECT_NE(
        out.find(std::string("(setting ") + key + " in " + daemon.path("etc/config-root") + ")"),
        std::string::npos)
        << out;
  }
}

// After the drop every id of the process is the configured one.
TEST(Daemon, RunsAsTheConfiguredUserAndGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "the privilege drop needs root";
  DaemonHarness daemon;
  // The checks below expect both names to stand for id 65534, as on Debian-like systems.
  daemon.setRoot("user", "nobody");
  daemon.setRoot("group", "nogroup");
  daemon.start();
  // The daemon reports its port while still root (it binds first) and
  // drops its rights right after; its first log line with the ids comes
  // once the drop is done.
  ASSERT_TRUE(daemon.waitForLog(", egid = ", 30000)) << daemon.log();
  std::string status = DaemonHarness::readFile("/proc/" + std::to_string(daemon.pid()) + "/status");
  // The four columns are the real, effective, saved and file system ids. All must change, because
  // a saved id of 0 would let the process become root again.
  EXPECT_NE(status.find("\nUid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\nGid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << status;
  // The kernel prints a blank after each group id. A single entry shows that root's supplementary
  // groups were dropped too.
  EXPECT_NE(status.find("\nGroups:\t65534 \n"), std::string::npos) << status;
}

TEST(Daemon, CommandTable) {
  DaemonHarness daemon;
  daemon.start();
  ProtocolClient client(daemon.port());
  ASSERT_EQ(client.greeting().final, "OK connected");
  // The rows run in order on one connection, so a row may depend on the state left by earlier
  // ones. Copies are refused at 0 and 11 but accepted at 10, the announced maximum, while speed 99
  // is accepted although the hint says 8. An empty line and a line of blanks get different errors,
  // and closeSession succeeds with no session open.
  const std::pair<const char*, const char*> cases[] = {
      {"noop", "OK "},
      {"client anything at all", "OK "},
      {"", "ERR empty command"},
      {"   ", "ERR unknown command"},
      {"frobnicate", "ERR unknown command"},
      {"setProtocol x", "ERR invalid"},
      {"setProtocol", "ERR invalid"},
      {"setCopies 0", "ERR missing or invalid argument"},
      {"setCopies 11", "ERR missing or invalid argument"},
      {"setCopies 10", "OK "},
      {"setSpeed 99", "OK "},
      {"setSpeed", "ERR missing or invalid argument"},
      {"setMedium",
       "ERR setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R | BD-R | BD-RE]"},
      {"setMedium CD-RW", "OK "},
      {"setMedium DVD+R", "ERR No DVD+R writer available!"},
      {"setMedium BD-RE", "ERR No BD-RE writer available!"},
      {"setVolumeID", "ERR setVolumeID <ID>"},
      {"setVolumeID a b", "ERR setVolumeID <ID>"},
      {"setAcceptKey k", "OK "},
      {"setWriteProtection", "ERR setWriteProtection <key>"},
      {"setBootImage ../x", "ERR file name contains /../"},
      {"setBootImage //boot/img", "OK "},
      {"setVerify", "OK "},
      {"setJoliet ignored args", "OK "},
      {"resetOptions", "OK "},
      {"login a b c", "ERR error in command"},
      {"changePassword pw", "ERR Not logged in."},
      {"saveProject p", "ERR Not logged in."},
      {"getSessionInfo", "ERR in command getSessionInfo"},
      {"mkdir a 755", "ERR no open session"},
      {"putFileEnd 9 1", "ERR no open session"},
      {"remove x", "ERR no open session"},
      {"burnSession", "ERR no open session"},
      {"closeSession", "OK "},
      {"system Linux 6.1", "OK "},
  };
  for (const auto& [line, reply] : cases) EXPECT_EQ(client.command(line).final, reply) << line;
  // The unrecognised lines were saved for diagnosis, 1024 bytes each.
  int saved = 0;
  for (const auto& entry : fs::directory_iterator(daemon.path("log/lineStr"))) {
    EXPECT_EQ(fs::file_size(entry.path()), 1024u);
    ++saved;
  }
  // Two rows answer "unknown command": the line of blanks and frobnicate. The empty line has its
  // own error and leaves no file.
  EXPECT_EQ(saved, 2);
}

TEST(Daemon, ControlCharacterEndsTheConnection) {
  DaemonHarness daemon;
  daemon.start();
  ProtocolClient client(daemon.port());
  client.greeting();
  // The hex escape ends before the x, which is no hex digit, so the line holds byte 1 between
  // "noop" and "x". Unlike an unknown command, this error also closes the connection.
  EXPECT_EQ(client.command("noop\x01x").final, "ERR command contains control-characters");
  EXPECT_TRUE(client.closedByServer());
}

TEST(Daemon, RefusedUploadBytesAreNeverCommands) {
  DaemonHarness daemon;
  daemon.start();
  ProtocolClient client(daemon.port());
  client.greeting();
  // No session is open: the announced bytes (command lines!) are dropped.
  std::string content = "quit\nsetCopies 99\n";
  // The content is 18 bytes long: 5 for the quit line and 13 for the other. The daemon must read
  // past exactly that many although it refuses the upload; otherwise quit would run and end the
  // connection.
  client.sendRaw("putFile evil.txt " + std::to_string(content.size()) + " 644 0\n" + content);
  EXPECT_EQ(client.readReply().final, "ERR no open session");
  client.sendRaw("putTrack raw " + std::to_string(content.size()) + "\n" + content);
  EXPECT_EQ(client.readReply().final, "ERR no open session");
  // This also checks the count from the other side: skipping too many bytes would swallow the
  // noop, too few would put another reply in front of its own.
  EXPECT_EQ(client.command("noop").final, "OK ");
}

TEST(Daemon, AnonymousGate) {
  DaemonHarness daemon;
  daemon.set("anonymousUse", "off");
  daemon.start();
  ProtocolClient client(daemon.port());
  Reply greeting = client.greeting();
  EXPECT_FALSE(greeting.has("HINT anonymousUse"));
  EXPECT_EQ(client.command("listSessions").final, "ERR Anonymous use is not permitted.");
  // Here the empty and the blank line get the gate's error instead of their usual ones, so the
  // gate comes before the command is examined.
  EXPECT_EQ(client.command("").final, "ERR Anonymous use is not permitted.");
  EXPECT_EQ(client.command("   ").final, "ERR Anonymous use is not permitted.");
  EXPECT_EQ(client.command("setProtocol 4").final, "OK ");
  // The user command passes the gate but does not open it, as the refused noop after it shows.
  EXPECT_EQ(client.command("user 1000 alice").final, "OK ");
  EXPECT_EQ(client.command("noop").final, "ERR Anonymous use is not permitted.");
}

TEST(Daemon, AccountsFlow) {
  DaemonHarness daemon;
  // The substitute mail program has to be in place before the daemon starts. It keeps its
  // arguments and the message text in files, from which the test learns the generated password.
  daemon.installFakeMail();
  DaemonHarness::writeFile(daemon.path("etc/accounts"), "");
  daemon.start();
  ProtocolClient client(daemon.port());
  client.greeting();
  EXPECT_EQ(client.command("newAccount log a@b").final, "ERR reserved user name");
  EXPECT_EQ(client.command("newAccount a-b a@b").final, "ERR invalid user name");
  // An address with a leading dash could be taken for an option by the mail program, so it is
  // refused before an account is made.
  EXPECT_EQ(client.command("newAccount mallory -oX").final, "ERR invalid eMail address -oX");
  EXPECT_EQ(client.command("newAccount alice alice@example.org").final, "OK added");
  // The "--" ends the options, so whatever follows is read as an address.
  EXPECT_EQ(DaemonHarness::readFile(daemon.path("mail.args")),
            "-s REDodorud Account -- alice@example.org\n");
  std::string body = DaemonHarness::readFile(daemon.path("mail.body"));
  std::smatch match;
  ASSERT_TRUE(std::regex_match(body, match, std::regex("User: alice, Password: ([A-Z]{8})\n")))
      << body;
  std::string password = match[1];
  // The repeated request must leave the existing account alone: the password mailed first is still
  // the one that logs in below.
  EXPECT_EQ(client.command("newAccount alice alice@example.org").final, "ERR ID already in use.");

  // The protocol number has to be set before login. Without it a login completes for an unknown
  // name, as OldProtocolLoginGrantsNothing shows.
  EXPECT_EQ(client.command("setProtocol 3").final, "OK ");
  // The wrong password has the right length but contains a digit, so it can never equal a
  // generated one, which consists of capital letters.
  EXPECT_EQ(client.command("login alice WRONGPW1").final, "ERR Invalid password.");
  EXPECT_EQ(client.command("login bob " + password).final, "ERR Unknown user.");
  EXPECT_EQ(client.command("login alice " + password).final, "OK LOGIN completed");
  EXPECT_EQ(client.command("changePassword NEWSECRET").final, "OK ");

  // A new connection carries no login over from the first, so it proves that the changed password
  // was stored and not just kept for that session.
  ProtocolClient other(daemon.port());
  other.greeting();
  other.command("setProtocol 4");
  EXPECT_EQ(other.command("login alice " + password).final, "ERR Invalid password.");
  EXPECT_EQ(other.command("login alice NEWSECRET").final, "OK LOGIN completed");

  // Neither password ever reaches the log; the hashes do.
  std::string log = daemon.log();
  EXPECT_EQ(log.find(password), std::string::npos);
  EXPECT_EQ(log.find("NEWSECRET"), std::string::npos);
  // The command itself is still logged with the user name; only the password is withheld.
  EXPECT_NE(log.find("command: <login alice "), std::string::npos);
  std::string accounts = DaemonHarness::readFile(daemon.path("etc/accounts"));
  EXPECT_NE(accounts.find("alice:"), std::string::npos);
  EXPECT_NE(accounts.find(":alice@example.org\n"), std::string::npos);
}

TEST(Daemon, FailedMailRemovesTheAccount) {
  DaemonHarness daemon;
  // The argument makes the substitute mail program fail.
  daemon.installFakeMail(1);
  DaemonHarness::writeFile(daemon.path("etc/accounts"), "");
  daemon.start();
  ProtocolClient client(daemon.port());
  client.greeting();
  EXPECT_EQ(client.command("newAccount carol carol@x").final,
            "ERR Sending an eMail to carol@x failed.");
  // An account left behind would have a password that nobody received, and its name would be
  // refused as already in use at the next try.
  EXPECT_EQ(DaemonHarness::readFile(daemon.path("etc/accounts")).find("carol"), std::string::npos);
}

TEST(Daemon, OldProtocolLoginGrantsNothing) {
  DaemonHarness daemon;
  daemon.set("anonymousUse", "off");
  daemon.start();
  ProtocolClient client(daemon.port());
  client.greeting();
  // No setProtocol was sent, so login answers with success even for a name that has no account.
  // The refused noop shows that this success does not open the gate.
  EXPECT_EQ(client.command("login nobody whatever").final, "OK LOGIN completed");
  EXPECT_EQ(client.command("noop").final, "ERR Anonymous use is not permitted.");
}

TEST(Daemon, ProjectsRecordAndList) {
  DaemonHarness daemon;
  daemon.installFakeMail();
  DaemonHarness::writeFile(daemon.path("etc/accounts"), "");
  daemon.start();
  ProtocolClient client(daemon.port());
  client.greeting();
  client.command("newAccount pat pat@x");
  std::string password = daemon.mailedPassword();
  client.command("setProtocol 4");
  ASSERT_EQ(client.command("login pat " + password).final, "OK LOGIN completed");
  // No project saved yet: an empty listing, not a server path.
  Reply none = client.command("listProjects");
  EXPECT_EQ(none.final, "OK ");
  EXPECT_TRUE(none.lines.empty());
  ProtocolClient anonymous(daemon.port());
  anonymous.greeting();
  EXPECT_EQ(anonymous.command("listProjects").final, "OK ");
  EXPECT_EQ(client.command("saveProject ../escape").final, "ERR file name contains /../");
  // The name arrives encoded: %20 becomes a blank in the file name below and is encoded again in
  // the listing. From here on, project lines are recorded until another command comes.
  EXPECT_EQ(client.command("saveProject My%20Project").final, "OK ");
  EXPECT_EQ(client.command("add a b").final, "OK ");
  EXPECT_EQ(client.command("mkdir dir 755 0").final, "OK ");
  EXPECT_EQ(client.command("noop").final, "OK ");  // ends the recording
  // Outside a recording, add is no command at all. The noop that ended the recording was answered
  // normally and is missing from the saved file.
  EXPECT_EQ(client.command("add a b").final, "ERR unknown command");
  EXPECT_EQ(DaemonHarness::readFile(daemon.path("home/pat/My Project")),
            "add a b\nmkdir dir 755 0\n");
  Reply load = client.command("loadProject My%20Project");
  EXPECT_EQ(load.final, "OK ");
  // Loading returns the recorded lines in order, each as a hint, and leaves it to the client to
  // act on them.
  EXPECT_EQ(load.lines, (std::vector<std::string>{"HINT add a b", "HINT mkdir dir 755 0"}));
  Reply list = client.command("listProjects");
  ASSERT_EQ(list.lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(list.lines[0], std::regex("HINT My%20Project 0 0 0 \\d+")))
      << list.lines[0];
}

TEST(Daemon, UnknownHttpMethodGets501) {
  DaemonHarness daemon;
  daemon.start();
  ProtocolClient client(daemon.port(), false);
  client.sendRaw("PUT /status.html HTTP/1.0\r\n\r\n");
  // readLine removes the newline but keeps the carriage return, so it appears in the expected
  // text.
  EXPECT_EQ(client.readLine(), "HTTP/1.0 501 Not Implemented\r");
}

TEST(Daemon, SignalsHupAndTerm) {
  DaemonHarness daemon;
  daemon.start();
  daemon.signal(SIGHUP);
  // Waiting for each handler's log line before sending the next signal ties every line to its own
  // signal.
  EXPECT_TRUE(daemon.waitForLog("sigHupHandler: reopening the log file"));
  daemon.signal(SIGPIPE);
  EXPECT_TRUE(daemon.waitForLog("sigPipeHandler: broken pipe"));
  ProtocolClient client(daemon.port());
  // Neither SIGHUP nor SIGPIPE may end the daemon, so it must still greet a client before SIGTERM
  // stops it with status 0.
  EXPECT_EQ(client.greeting().final, "OK connected");
  EXPECT_EQ(daemon.stop(), 0);
  EXPECT_NE(daemon.log().find("sigTermHandler: preparing for termination"), std::string::npos);
}

// A crash is a failure to whoever waits for the server (systemd restarts
// it): the process ends by the signal, after its log line.
TEST(Daemon, ACrashEndsByItsSignalNotWithStatusZero) {
  for (int sig : {SIGSEGV, SIGABRT, SIGBUS}) {
    SCOPED_TRACE(sig);
    DaemonHarness daemon;
    daemon.start();
    // The signal must not arrive before the daemon has got this far in its start-up.
    ASSERT_TRUE(daemon.waitForLog("Config::reload() started")) << daemon.log();
    daemon.signal(sig);
    // Death by a signal is reported as 1000 plus its number, 1011 for SIGSEGV, so it cannot be
    // confused with an exit status, which is at most 255.
    EXPECT_EQ(daemon.waitForEnd(), 1000 + sig) << daemon.log();
    EXPECT_NE(daemon.log().find("Handler: preparing for termination"), std::string::npos)
        << daemon.log();
  }
}

TEST(Daemon, StartUpLinesAndPidFile) {
  DaemonHarness daemon;
  daemon.start();
  // The port may take connections before the log has reached the file.
  EXPECT_TRUE(daemon.waitForLog("*** REDodorud 2.6.0, ")) << daemon.log();
  // The zeros hold only when the tests run as root.
  EXPECT_TRUE(daemon.waitForLog("uid = 0, euid = 0, gid = 0, egid = 0")) << daemon.log();
  EXPECT_EQ(DaemonHarness::readFile(daemon.path("REDodorud.pid")),
            std::to_string(daemon.pid()) + "\n");
}

}  // namespace

namespace {

// Started without --fg, the starting process returns only once the daemon
// listens; the pid file holds the daemon's id, and a clean stop removes it.
TEST(Daemon, ABackgroundStartReturnsWhenListeningAndAStopRemovesThePidFile) {
  DaemonHarness daemon;
  // The result is the exit status of the starting process, not of the daemon, which goes on
  // running. A failed start would make the remaining checks pointless.
  ASSERT_EQ(daemon.startInBackground(), 0) << daemon.standardError() << daemon.log();
  ASSERT_GT(daemon.port(), 0);
  ProtocolClient client(daemon.port());
  EXPECT_EQ(client.greeting().final, "OK connected");
  client.close();
  ASSERT_GT(daemon.backgroundPid(), 0);
  // The daemon must outlive the process that started it, and the recorded id must be that of the
  // survivor.
  EXPECT_FALSE(DaemonHarness::processGone(daemon.backgroundPid()));
  EXPECT_EQ(daemon.stop(), 0);
  EXPECT_NE(daemon.log().find("sigTermHandler: preparing for termination"), std::string::npos);
  EXPECT_FALSE(fs::exists(daemon.path("REDodorud.pid")));
}

// A second server beside a running one: the start fails with the reason on
// standard error, the retrying ends soon, and the running server's pid file
// stays as it was.
TEST(Daemon, ASecondServerOnATakenPortFailsAndLeavesThePidFileAlone) {
  DaemonHarness first;
  first.start();
  std::string pidFile = first.path("REDodorud.pid");
  std::string running = DaemonHarness::readFile(pidFile);
  // The later comparison means something only if the file holds the first server's id at this
  // point.
  ASSERT_EQ(running, std::to_string(first.pid()) + "\n");

  DaemonHarness second;
  second.set("portNo", std::to_string(first.port()));
  // Both servers are given the same pid file, so a second one that wrote or removed it before
  // owning the port would be noticed.
  second.setEnv("pidFile", pidFile);
  // A pause of 50 milliseconds between attempts lets the retries run out quickly.
  second.setEnv("REDodorudTimeouts", "bindPause=50");
  EXPECT_EQ(second.startInBackground(), 1);
  std::string err = second.standardError();
  EXPECT_NE(err.find("REDodorud: cannot bind socket to port " + std::to_string(first.port()) +
                     ": Address already in use"),
            std::string::npos)
      << err;
  EXPECT_EQ(DaemonHarness::readFile(pidFile), running);
  ProtocolClient client(first.port());
  EXPECT_EQ(client.greeting().final, "OK connected");
}

// SIGTERM ends a server that still waits for its port, at once.
TEST(Daemon, SigtermEndsAStartThatWaitsForItsPort) {
  DaemonHarness first;
  first.start();
  DaemonHarness second;
  second.set("portNo", std::to_string(first.port()));
  // The long pause makes sure that no further attempt, and no end of the retrying, can finish the
  // process during the test; only the signal can.
  second.setEnv("REDodorudTimeouts", "bindPause=600000");  // ten minutes between attempts
  pid_t pid = second.launch(true);
  // The log line shows that the first attempt has failed and the pause is about to begin or has
  // begun.
  ASSERT_TRUE(second.waitForLog("trying again", 30000)) << second.log();
  kill(pid, SIGTERM);
  // The value -1 does not count as a normal exit, so a process that never ended leads to the
  // failure branch below.
  int status = -1;
  // At most 600 polls of 50 milliseconds, about 30 seconds in all, far less than the ten-minute
  // pause. While the process runs, waitpid returns 0.
  for (int i = 0; i < 600 && waitpid(pid, &status, WNOHANG) != pid; ++i) usleep(50000);
  if (!WIFEXITED(status)) {
    // FAIL leaves the test at once, so the process is killed and collected first; otherwise it
    // would go on running after the test.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "SIGTERM did not end the start-up\n" << second.log();
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << second.log();
  // A server that never got its port must not leave a pid file.
  EXPECT_FALSE(fs::exists(second.path("REDodorud.pid")));
}

}  // namespace
