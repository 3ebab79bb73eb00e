// The installation checks as the administrator meets them: a check that
// fails becomes the configuration error on the pages (with its help) and
// refuses clients until a reload passes; the about page shows what the
// checks read from the tools.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/DaemonHarness.h"

namespace {

namespace fs = std::filesystem;

std::string sourceWww() {
  return (fs::path(__FILE__).parent_path().parent_path() / "www").string();
}

std::string get(int port, const std::string& uri) {
  int fd = DaemonHarness::connectLoopback(port);
  if (fd < 0) return "connect failed";
  std::string request = "GET " + uri + " HTTP/1.0\r\nHost: burner\r\n\r\n";
  if (::write(fd, request.data(), request.size()) < 0) return "write failed";
  std::string answer;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) answer.append(chunk, n);
  ::close(fd);
  return answer;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string admission(int port) {
  ProtocolClient client(port);
  return client.greeting().final;
}

void withWebDirectory(DaemonHarness& daemon) {
  fs::copy(sourceWww(), daemon.path("http"),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

}  // namespace

TEST(Installation, AFailedCheckIsShownWithItsHelpUntilTheInstallationIsRepaired) {
  DaemonHarness daemon;
  withWebDirectory(daemon);
  std::string mpg123 = daemon.path("bin/mpg123");
  daemon.set("mpg123Path", mpg123);
  daemon.start();
  EXPECT_EQ(admission(daemon.port()).rfind("ERR server configuration error - see http://", 0), 0u)
      << daemon.log();

  std::string status = get(daemon.port(), "/status.html");
  EXPECT_TRUE(has(status, "Server Configuration Error")) << status;
  EXPECT_TRUE(has(status, "Cannot run mpg123 (" + mpg123 + ")")) << status;
  EXPECT_TRUE(has(status, "<a href=\"/config/error/mpg123.html\">")) << status;
  std::string help = get(daemon.port(), "/config/error/mpg123.html");
  EXPECT_TRUE(has(help, "200 OK")) << help;
  EXPECT_TRUE(has(help, "apt-get install mpg123")) << help;
  EXPECT_TRUE(has(help, "MP3decoding=off")) << help;

  // Repaired: the next status page runs the checks again and they pass.
  ASSERT_EQ(0, symlink("/usr/bin/mpg123", mpg123.c_str()));
  status = get(daemon.port(), "/status.html");
  EXPECT_FALSE(has(status, "Server Configuration Error")) << status;
  EXPECT_EQ(admission(daemon.port()), "OK connected");
}

TEST(Installation, AnHtmlHelpIsShownOnTheGeneralHelpPage) {
  DaemonHarness daemon;
  withWebDirectory(daemon);
  std::string accounts = daemon.path("etc/accounts");
  daemon.start();
  // The port takes connections before the first reload has run its checks.
  ASSERT_TRUE(daemon.waitForLog("waiting for request..."));
  chmod(accounts.c_str(), 0400);
  // Not looked at before the next reload, which a status page with an
  // error recorded would run; a server started afresh meets it at once.
  EXPECT_EQ(admission(daemon.port()), "OK connected");
  daemon.stop();
  daemon.start();
  EXPECT_EQ(admission(daemon.port()).rfind("ERR server configuration error", 0), 0u);
  std::string status = get(daemon.port(), "/status.html");
  EXPECT_TRUE(has(
      status, "The accountsFile " + accounts + " is not read and writable by user root / root."))
      << status;
  EXPECT_TRUE(has(status, "<a href=\"/config/error/help.html\">")) << status;
  std::string help = get(daemon.port(), "/config/error/help.html");
  // The commands of the help stand in a grey box.
  EXPECT_TRUE(has(
      help,
      "<li>run<br>\n<table bgcolor=#E0E0E0 cellpadding=10 width=\"100%\"><tr><td>\nchown root " +
          accounts))
      << help;
  chmod(accounts.c_str(), 0600);
  get(daemon.port(), "/status.html");
  EXPECT_EQ(admission(daemon.port()), "OK connected");
}

TEST(Installation, ANonRootServerNeedsSetUserIdRootTools) {
  if (geteuid() != 0) GTEST_SKIP() << "starting a server as another user needs root";
  DaemonHarness daemon;
  withWebDirectory(daemon);
  // The instance as another account can read it; the tool in a place that
  // account can reach.
  std::string tool = daemon.path("bin/cdrecord-dummy");
  fs::create_directories(daemon.path("bin"));
  fs::copy_file(DaemonHarness::binary("cdrecord-dummy"), tool);
  chmod(tool.c_str(), 0755);
  chmod(daemon.dir().c_str(), 0755);
  for (const auto& entry : fs::recursive_directory_iterator(daemon.dir()))
    chmod(entry.path().c_str(), entry.is_directory() ? 0755 : (entry.path() == tool ? 0755 : 0644));
  for (const char* writable : {"spool", "log", "home"})
    chown(daemon.path(writable).c_str(), 65534, 65534);
  daemon.set("cdrdao", "off");
  daemon.set("cdrecordSimulationPath", tool);
  daemon.setRoot("user", "nobody");
  daemon.setRoot("group", "nogroup");
  daemon.start();

  EXPECT_EQ(admission(daemon.port()).rfind("ERR server configuration error", 0), 0u)
      << daemon.log();
  std::string status = get(daemon.port(), "/status.html");
  EXPECT_TRUE(has(status, "Cannot run " + tool + " as root.")) << status << daemon.log();
  // The advice names the server's group and the root file.
  std::string help = get(daemon.port(), "/config/error/help.html");
  EXPECT_TRUE(has(help, "chown root.nogroup " + tool + "<br>\nchmod 4750 " + tool)) << help;
  EXPECT_TRUE(has(help, "set <b>user=root</b> in " + daemon.path("etc/config") + "-root")) << help;
}

TEST(Installation, TheAboutPageShowsWhatTheChecksReadFromTheTools) {
  DaemonHarness daemon;
  withWebDirectory(daemon);
  daemon.start();
  std::string about = get(daemon.port(), "/about.html");
  for (const char* shown :
       {">cdrecord</a>: Wodim 1.1.11", ">mkisofs</a>: genisoimage 1.1.11 (Linux)",
        ">dvd+rw-tools</a>: growisofs 7.1", ">mpg123</a>: mpg123 1.",
        ">ogg123</a>: ogg123 from vorbis-tools 1.", ">sox</a>: SoX v14.", ">cdrdao</a></li>"})
    EXPECT_TRUE(has(about, shown)) << shown << "\n" << about;
}
