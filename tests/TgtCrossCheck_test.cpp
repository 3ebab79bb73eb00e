// The DVD+R cross-check: the same growisofs job on an emulated DVD+R and on
// Debian's tgtd, an independent MMC drive in user space whose DVD+R is a
// backing file, reached by the same preload library over loopback iSCSI
// (a drive whose description names iscsi=URL). Both must leave the same
// image and print the same kind of lines. The test starts and stops its own
// tgtd on a free loopback port; tgtd needs root (its control socket lives
// under /var/run/tgtd), so the test is skipped, with the reason, elsewhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

#include "core/TempDir.h"
#include "tests/DaemonHarness.h"
#include "tests/IsoImage.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string library() {
  return fs::absolute(fs::path(DaemonHarness::binary("simdrive")).parent_path() / ".." / "lib" /
                      "libmmcdrive.so")
      .lexically_normal()
      .string();
}

int run(const std::string& command) {
  int status = system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The lines of a tool's output with the device's name made neutral and the
// drive's speed left out (the two drives are different models).
std::vector<std::string> lines(const std::string& text, const std::string& device) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) {
    for (size_t at; (at = line.find(device)) != std::string::npos;)
      line.replace(at, device.size(), "DEVICE");
    if (line.empty() || line.find("Current Write Speed") != std::string::npos) continue;
    out.push_back(line);
  }
  return out;
}

class Tgtd {
 public:
  // Starts tgtd on 127.0.0.1:port with a DVD+R logical unit on `backing`;
  // `error` says why when it cannot.
  bool start(int port, const std::string& backing, const std::string& log, std::string& error) {
    std::mt19937 random(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(port));
    for (int attempt = 0; attempt < 20; ++attempt) {
      control_ = 1000 + static_cast<int>(random() % 8000);
      if (!fs::exists("/var/run/tgtd/socket." + std::to_string(control_))) break;
    }
    std::string portal = "portal=127.0.0.1:" + std::to_string(port);
    std::string controlText = std::to_string(control_);
    std::vector<std::string> args = {"/usr/sbin/tgtd", "-f", "-C", controlText, "--iscsi", portal};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      error = "cannot start tgtd";
      pid_ = -1;
      return false;
    }
    // tgtd is ready once its control socket answers.
    std::string admin = "tgtadm -C " + controlText + " --lld iscsi ";
    bool ready = false;
    for (int i = 0; i < 200 && !ready; ++i) {
      ready = run(admin + "--op show --mode target >/dev/null 2>&1") == 0;
      if (!ready) {
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          error = "tgtd ended: " + DaemonHarness::readFile(log);
          return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (!ready) {
      error = "tgtd's control socket never answered";
      return false;
    }
    if (run(admin + "--op new --mode target --tid 1 -T " + target()) != 0 ||
        run(admin + "--op new --mode logicalunit --tid 1 --lun 1 --device-type cd -b '" + backing +
            "'") != 0 ||
        run(admin + "--op bind --mode target --tid 1 -I ALL") != 0) {
      error = "tgtadm could not set up the target";
      return false;
    }
    return true;
  }
  static std::string target() { return "iqn.2027-01.org.redodorud:crosscheck"; }
  ~Tgtd() {
    if (pid_ <= 0) return;
    // tgtd leaves on its control channel's word (it ignores SIGTERM).
    run("tgtadm -C " + std::to_string(control_) + " --mode system --op delete >/dev/null 2>&1");
    int status;
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int control_ = 0;
};

TEST(TgtCrossCheck, GrowisofsWritesTheSameDvdPlusROnBothDrives) {
  if (geteuid() != 0) GTEST_SKIP() << "tgtd needs root (its control socket is under /var/run/tgtd)";
  for (const char* tool : {"/usr/sbin/tgtd", "/usr/sbin/tgtadm", "/usr/bin/growisofs"})
    if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  if (access("/usr/lib/x86_64-linux-gnu/libiscsi.so.7", R_OK) != 0 &&
      access("/usr/lib/libiscsi.so.7", R_OK) != 0)
    GTEST_SKIP() << "libiscsi (libiscsi7) is not installed";
  TempDir dir("tgt-crosscheck");
  std::string backing = dir.write("dvdplusr.img", "");  // an empty backing file: a blank DVD+R
  int port = DaemonHarness::freeLoopbackPort();
  Tgtd tgtd;
  std::string error;
  if (!tgtd.start(port, backing, dir.file("tgtd.log"), error)) GTEST_SKIP() << error;

  // Drive 0 the emulated DVD+R, drive 1 tgtd's.
  std::string sim = dir.file("drives");
  std::string simdrive = DaemonHarness::binary("simdrive") + " --dir '" + sim + "' ";
  ASSERT_EQ(run(simdrive + "add 0 --vendor HL-DT-ST --model DVD+-RW_GSA-H10N --media "
                           "DVD+R,DVD+RW --speeds DVD+R:8 >/dev/null"),
            0);
  ASSERT_EQ(run(simdrive + "insert 0 DVD+R >/dev/null"), 0);
  ASSERT_EQ(run(simdrive + "add 1 --address 1,0,0 --media DVD+R >/dev/null"), 0);
  ASSERT_EQ(run(simdrive + "set 1 'iscsi=iscsi://127.0.0.1:" + std::to_string(port) + "/" +
                Tgtd::target() + "/1' >/dev/null"),
            0);
  ASSERT_EQ(run(simdrive + "insert 1 DVD+R >/dev/null"), 0);

  fs::create_directories(dir.file("tree"));
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  dir.write("tree/data.bin", data);
  dir.write("tree/note.txt", "cross-checked\n");
  std::string image = dir.file("image.iso");
  ASSERT_EQ(run("genisoimage -quiet -R -o '" + image + "' '" + dir.file("tree") + "'"), 0);

  auto growisofs = [&](const std::string& device, const std::string& out) {
    return run("env REDodorudSimulation='" + sim + "' LD_PRELOAD='" + library() +
               "' growisofs -Z " + device + "='" + image + "' >'" + out + "' 2>&1");
  };
  int emulated = growisofs("/dev/sr0", dir.file("emulated.txt"));
  int target = growisofs("/dev/sr1", dir.file("tgtd.txt"));
  std::string emulatedText = DaemonHarness::readFile(dir.file("emulated.txt"));
  std::string targetText = DaemonHarness::readFile(dir.file("tgtd.txt"));
  EXPECT_EQ(emulated, 0) << emulatedText;
  ASSERT_EQ(target, 0) << targetText;

  // The same image on both media: the ISO image padded to a 32 KB block.
  std::string onEmulated = DaemonHarness::readFile(sim + "/0/disc.img");
  std::string onTarget = DaemonHarness::readFile(backing);
  std::string iso = DaemonHarness::readFile(image);
  ASSERT_GE(onTarget.size(), iso.size());
  EXPECT_TRUE(onTarget.compare(0, iso.size(), iso) == 0);
  EXPECT_TRUE(onEmulated == onTarget)
      << onEmulated.size() << " and " << onTarget.size() << " bytes";
  EXPECT_EQ(iso::file(backing, "/note.txt"), "cross-checked\n");

  // The same kind of output: tgtd answers no GET EVENT STATUS NOTIFICATION,
  // which growisofs reports and goes on; every other line is the same.
  std::vector<std::string> a = lines(emulatedText, "/dev/sr0"), b = lines(targetText, "/dev/sr1");
  std::erase_if(
      b, [](const std::string& l) { return l.find("GET EVENT failed") != std::string::npos; });
  EXPECT_EQ(a, b) << "emulated:\n" << emulatedText << "\ntgtd:\n" << targetText;
  // The disc the emulated drive keeps is a closed DVD+R session, not blank.
  std::string state = DaemonHarness::readFile(sim + "/0/state");
  EXPECT_NE(state.find("tracks=1"), std::string::npos) << state;
}

}  // namespace
