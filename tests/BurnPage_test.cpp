// The "Write a CD" page in a real browser: headless Chromium, driven
// through its DevTools pipe, chooses a folder or audio files from a fixture
// directory as a person would (the file inputs are set), burns them on the
// simulated writers and follows the job to its end. Skips when Chromium is
// not installed (Debian package "chromium").
//
// With REDODORUD_SCREENSHOTS naming a directory, every stage is saved there
// as a PNG, in English and in German, for a person to look at.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "core/TestAudio.h"
#include "tests/BrowserSession.h"
#include "tests/DaemonHarness.h"
#include "tests/IsoImage.h"

namespace {

namespace fs = std::filesystem;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A promise that settles when the page's state satisfies `condition` (a
// JavaScript expression over `s`, the state, and `d`, the last event); its
// value is the state. The page announces every change with "burnstate".
std::string when(const std::string& condition) {
  return "new Promise(resolve => { const check = () => { const s = document.body.dataset.state, "
         "d = window.burnDetail || {}; if (" +
         condition +
         ") { document.removeEventListener('burnstate', check); resolve(s); } };"
         " document.addEventListener('burnstate', check); check(); })";
}

class BurnPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    browser_ = BrowserSession::findChromium();
    if (browser_.empty())
      GTEST_SKIP() << "chromium is not installed (Debian package \"chromium\"): test skipped";
    fs::copy((fs::path(__FILE__).parent_path().parent_path() / "www").string(),
             daemon_.path("http"),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    daemon_.set("ejectOnReservation", "on");  // each copy waits for a blank put in
    daemon_.set("useUTF8", "on");
    daemon_.set("maxCopies", "4");
  }
  std::string url(const std::string& uri) {
    return "http://127.0.0.1:" + std::to_string(daemon_.port()) + uri;
  }
  void keep(BrowserSession& browser, const std::string& name) {
    const char* dir = getenv("REDODORUD_SCREENSHOTS");
    std::string path =
        dir != nullptr ? std::string(dir) + "/" + name + ".png" : daemon_.path(name + ".png");
    if (dir != nullptr) fs::create_directories(dir);
    EXPECT_TRUE(browser.screenshot(path)) << name << ": " << browser.error();
  }
  std::string disc() { return daemon_.path("drives/0/disc.img"); }
  void open(BrowserSession& browser) {
    ASSERT_TRUE(browser.ok()) << browser.error();
    ASSERT_TRUE(browser.navigate(url("/burn.html"))) << browser.error();
    ASSERT_EQ(browser.await(when("s === 'choosing' || s === 'failed'")), "choosing")
        << browser.shownText();
  }
  std::string browser_;
  DaemonHarness daemon_;
};

// A folder with nested folders and non-ASCII names, two verified copies:
// both discs hold exactly the folder's files.
TEST_F(BurnPageTest, AFolderInTwoCopies) {
  daemon_.start();
  const std::string root = daemon_.path("fixtures/Projekt");
  const std::map<std::string, std::string> tree = {
      {"top.txt", "top\n"},
      {"docs/a b.txt", "with a blank\n"},
      {"docs/\xC3\x9C"
       "ber uns/caf\xC3\xA9.txt",
       "non-ASCII names\n"},
      {"bilder/2026/\xC3\xBC"
       "berblick.bin",
       std::string(70000, '\x5a')},
  };
  for (const auto& [path, data] : tree) {
    fs::create_directories(fs::path(root + "/" + path).parent_path());
    DaemonHarness::writeFile(root + "/" + path, data);
  }

  daemon_.simdrive("set 0 throughput=150");
  BrowserSession browser(browser_, "en-US,en");
  open(browser);
  EXPECT_TRUE(has(browser.shownText(), "What to burn")) << browser.shownText();
  keep(browser, "burn-1-choose-en");
  ASSERT_TRUE(browser.setFiles("#folder", {root})) << browser.error();
  ASSERT_EQ(browser.await(when("document.querySelectorAll('#list li').length === 4")), "choosing");
  std::string shown = browser.shownText();
  EXPECT_TRUE(has(shown,
                  "docs/\xC3\x9C"
                  "ber uns/caf\xC3\xA9.txt"))
      << shown;
  EXPECT_TRUE(has(shown, "4 files")) << shown;
  browser.evaluate(
      "document.getElementById('copies').value = '2';"
      "document.getElementById('volumeID').value = 'Browser disc';"
      "document.getElementById('verify').checked = true");
  EXPECT_EQ(browser.evaluate("String(document.getElementById('rowVerify').hidden)"), "false");
  keep(browser, "burn-2-chosen-en");

  browser.evaluate("document.getElementById('burn').click()");
  std::vector<std::string> copies;
  for (int copy = 1; copy <= 2; ++copy) {
    ASSERT_EQ(browser.await(when("(s === 'reserved' && d.copy === " + std::to_string(copy) +
                                 ") || s === 'failed'")),
              "reserved")
        << browser.shownText() << daemon_.log();
    std::string message = browser.evaluate("document.getElementById('reservation').innerText");
    EXPECT_TRUE(has(message, "CD-writer No. 1 (PLEXTOR")) << message;
    if (copy == 1) keep(browser, "burn-3-reserved-en");
    if (copy > 1) {
      copies.push_back(daemon_.path("copy" + std::to_string(copy - 1) + ".img"));
      fs::copy_file(disc(), copies.back());
    }
    daemon_.simdrive("insert 0 CD-R");
    if (copy == 1) {
      // The first copy is written slowly enough to be seen at work.
      std::string s =
          browser.await(when("(s === 'working' && d.step === 'write' && d.percent > 0) || (s === "
                             "'reserved' && d.copy === 2) ||"
                             " s === 'done' || s === 'failed'"));
      EXPECT_EQ(s, "working");
      keep(browser, "burn-4-writing-en");
      daemon_.simdrive("set 0 throughput=0");
    }
  }
  // Both copies were verified: the page says so.
  ASSERT_EQ(browser.await(when("s === 'done' || s === 'verified' || s === 'failed'")), "verified")
      << browser.shownText() << daemon_.log();
  copies.push_back(daemon_.path("copy2.img"));
  fs::copy_file(disc(), copies.back());
  EXPECT_EQ(browser.evaluate("document.body.dataset.writePercent"), "100");
  // The verify tool counts whole megabytes read back: the last report may
  // stop short of the medium's exact size.
  EXPECT_GE(std::stoi("0" + browser.evaluate("document.body.dataset.verifyPercent")), 99);
  shown = browser.shownText();
  EXPECT_TRUE(has(shown, "Done: all discs are written and verified.")) << shown;
  EXPECT_TRUE(has(shown, "2 discs written and verified")) << shown;
  EXPECT_TRUE(has(shown, "Written with cdrecord")) << shown;
  EXPECT_FALSE(has(shown, "cdrecord success")) << shown;
  EXPECT_TRUE(has(shown, "Uploaded 68.4 KB")) << shown;
  // A rate is a rounded figure, never "139.53488372093025 B/s".
  EXPECT_FALSE(std::regex_search(shown, std::regex("\\d\\.\\d{3,}"))) << shown;
  keep(browser, "burn-5-verified-en");
  // The status page of these jobs, for a person to look at.
  ASSERT_TRUE(browser.navigate(url("/status.html")));
  keep(browser, "status-en");

  std::set<std::string> expected;
  for (const auto& [path, data] : tree) {
    for (fs::path p = path; !p.empty(); p = p.parent_path()) expected.insert("/" + p.string());
  }
  for (const std::string& image : copies) {
    std::istringstream list(iso::files(image));
    std::set<std::string> found;
    for (std::string line; std::getline(list, line);)
      if (!line.empty()) found.insert(line);
    EXPECT_EQ(found, expected) << image;
    for (const auto& [path, data] : tree)
      EXPECT_TRUE(iso::file(image, "/" + path) == data) << image << " " << path;
    EXPECT_TRUE(has(iso::header(image), "Volume id: Browser disc")) << iso::header(image);
  }
}

// An audio CD from WAV, MP3 and Ogg, the tracks put in order in the list;
// the page in German.
TEST_F(BurnPageTest, AnAudioCdInGerman) {
  daemon_.start();
  const std::string dir = daemon_.path("fixtures/audio");
  fs::create_directories(dir);
  std::string files[] = {audiofixtures::wav(dir, "1-tone.wav", 1, 44100, 2),
                         audiofixtures::mp3(dir, "2-tone.mp3", 2, 44100, 2),
                         audiofixtures::ogg(dir, "3-tone.ogg", 3, 44100, 2)};
  BrowserSession browser(browser_, "de-DE,de");
  open(browser);
  EXPECT_TRUE(has(browser.shownText(), "Was gebrannt wird")) << browser.shownText();
  browser.evaluate("document.querySelector('input[value=audio]').click()");
  // Chosen in the wrong order, then the last one moved to the top, as a
  // drag in the list does.
  ASSERT_TRUE(browser.setFiles("#audioFiles", {files[2], files[0], files[1]})) << browser.error();
  ASSERT_EQ(browser.await(when("document.querySelectorAll('#list li').length === 3")), "choosing");
  browser.evaluate(
      "(() => { const items = document.querySelectorAll('#list li');"
      " const data = new DataTransfer();"
      " items[0].dispatchEvent(new DragEvent('dragstart', {dataTransfer: data, bubbles: true}));"
      " items[2].dispatchEvent(new DragEvent('drop', {dataTransfer: data, bubbles: true,"
      " cancelable: true})); })()");
  std::string order = browser.evaluate(
      "Array.from(document.querySelectorAll('#list li')).map(li => li.firstChild.textContent)"
      ".join(',')");
  ASSERT_EQ(order, "1-tone.wav,2-tone.mp3,3-tone.ogg");
  EXPECT_TRUE(has(browser.shownText(), "Ziehen Sie die Titel")) << browser.shownText();
  // Audio: the drop zone asks for audio files, no Verify (an audio CD is
  // not verified), playing times per track and in all (1 + 2 + 3 s).
  EXPECT_EQ(browser.evaluate("String(document.getElementById('rowVerify').hidden)"), "true");
  EXPECT_TRUE(has(browser.shownText(), "WAV-, MP3- oder Ogg-Dateien hierher ziehen"))
      << browser.shownText();
  ASSERT_EQ(browser.await(when("document.querySelectorAll('#list .time').length === 3")),
            "choosing");
  std::string times = browser.evaluate(
      "Array.from(document.querySelectorAll('#list .time')).map(t => t.textContent).join(',')");
  EXPECT_EQ(times, "0:01,0:02,0:03");
  EXPECT_TRUE(has(browser.shownText(), "3 Titel")) << browser.shownText();
  EXPECT_TRUE(has(browser.shownText(), "0:06 Spielzeit (eine CD fasst 80 Minuten)"))
      << browser.shownText();
  keep(browser, "burn-1-audio-de");

  browser.evaluate("document.getElementById('burn').click()");
  ASSERT_EQ(browser.await(when("s === 'reserved' || s === 'failed'")), "reserved")
      << browser.shownText() << daemon_.log();
  EXPECT_TRUE(has(browser.shownText(), "Brenner reserviert")) << browser.shownText();
  // The request in German, naming the medium; the server's own message
  // (its configuration's text) below it.
  std::string box = browser.evaluate("document.getElementById('reservation').innerText");
  EXPECT_TRUE(has(box, "Bitte legen Sie eine CD-R in den Brenner")) << box;
  EXPECT_TRUE(has(box, "CD-writer No. 1")) << box;
  keep(browser, "burn-2-reserved-de");
  daemon_.simdrive("insert 0 CD-R");
  ASSERT_EQ(browser.await(when("s === 'done' || s === 'failed'")), "done")
      << browser.shownText() << daemon_.log();
  std::string done = browser.shownText();
  EXPECT_TRUE(has(done, "Fertig: Alle Scheiben sind geschrieben.")) << done;
  EXPECT_TRUE(has(done, "1 Scheibe geschrieben")) << done;
  EXPECT_TRUE(has(done, "Geschrieben mit cdrecord")) << done;
  for (const char* english : {"cdrecord success", "Medium detected. Reading TOC", "Server answer"})
    EXPECT_FALSE(has(done, english)) << english << " in " << done;
  keep(browser, "burn-3-done-de");
  ASSERT_TRUE(browser.navigate(url("/status.html")));
  keep(browser, "status-de");
  ASSERT_TRUE(browser.navigate(url("/config/")));
  keep(browser, "config-de");
  // Three audio tracks of 1, 2 and 3 seconds, in that order.
  std::string state = DaemonHarness::readFile(daemon_.path("drives/0/state"));
  std::vector<long long> blocks;
  std::istringstream lines(state);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("track", 0) != 0 || line.rfind("tracks=", 0) == 0) continue;
    EXPECT_TRUE(has(line, "audio")) << line;
    std::istringstream fields(line.substr(line.find('=') + 1));
    if (fields.peek() == '"') fields.get();
    long long session = 0, start = 0, count = 0;
    fields >> session >> start >> count;
    blocks.push_back(count);
  }
  ASSERT_EQ(blocks.size(), 3u) << state;
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(static_cast<double>(blocks[i]), 75.0 * (i + 1), 4) << i;
}

// What the page checks before anything is uploaded: a project too large for
// the chosen medium (the larger medium offered, as lumbrin does), a file
// chosen as an image that is none, audio tracks on a DVD (not offered).
// A job from the page closes its disc, as lumbrin's do.
TEST_F(BurnPageTest, SizeImageAndAudioAreCheckedBeforeTheUpload) {
  daemon_.simdrive(
      "add 1 --address 1,0,0 --vendor HL-DT-ST --model DVD+-RW_GSA-H10N --media "
      "CD-R,CD-RW,DVD+R,DVD+RW --speeds CD-R:16,DVD+R:8,DVD+RW:4");
  daemon_.set("ejectOnReservation", "off");
  daemon_.start();
  const std::string dir = daemon_.path("fixtures/checks");
  fs::create_directories(dir + "/tree");
  std::string big = dir + "/big.bin";
  DaemonHarness::writeFile(big, "");
  ASSERT_EQ(truncate(big.c_str(), 800LL << 20), 0);  // sparse: nothing is read before the upload
  DaemonHarness::writeFile(dir + "/fake.iso", "hello world");
  DaemonHarness::writeFile(dir + "/tree/inside.txt", "inside the image\n");
  iso::capture("genisoimage -quiet -R -o '" + dir + "/real.iso' '" + dir + "/tree'");
  ASSERT_TRUE(fs::exists(dir + "/real.iso"));

  BrowserSession browser(browser_, "en-US,en");
  open(browser);
  auto value = [&](const std::string& id) {
    return browser.evaluate("document.getElementById('" + id + "').value");
  };
  auto hidden = [&](const std::string& id) {
    return browser.evaluate("String(document.getElementById('" + id + "').hidden)");
  };
  auto disabled = [&]() {
    return browser.evaluate("String(document.getElementById('burn').disabled)");
  };
  auto media = [&]() {
    return browser.evaluate(
        "Array.from(document.getElementById('medium').options).map(o => o.value).join(' ')");
  };
  EXPECT_EQ(media(), "CD-R CD-RW DVD+R DVD+RW");

  // 800 MB on a CD: refused at once, DVD+R offered; nothing went to the server.
  ASSERT_TRUE(browser.setFiles("#files", {big})) << browser.error();
  ASSERT_EQ(browser.await(when("document.querySelectorAll('#list li').length === 1")), "choosing");
  EXPECT_EQ(hidden("sizeWarning"), "false");
  std::string warning = browser.evaluate("document.getElementById('sizeWarning').innerText");
  EXPECT_TRUE(has(warning,
                  "The project needs 800 MB, more than fits on a CD (at most 702 MB): nothing is "
                  "uploaded."))
      << warning;
  EXPECT_TRUE(has(warning, "Write it on DVD+R")) << warning;
  EXPECT_EQ(disabled(), "true");
  keep(browser, "burn-too-large-en");
  browser.evaluate("document.getElementById('useLarger').click()");
  EXPECT_EQ(value("medium"), "DVD+R");
  EXPECT_EQ(hidden("sizeWarning"), "true");
  EXPECT_EQ(disabled(), "false");
  // (The page makes its project when files are chosen; nothing goes into it.)
  EXPECT_FALSE(has(daemon_.log(), "/files?path=")) << "something was uploaded";

  // A text file named .iso is no image; a real image is taken.
  browser.evaluate("document.querySelector('input[value=image]').click()");
  ASSERT_TRUE(browser.setFiles("#imageFile", {dir + "/fake.iso"})) << browser.error();
  ASSERT_EQ(browser.await(when("!document.getElementById('chooseWarning').hidden")), "choosing");
  EXPECT_EQ(browser.evaluate("document.getElementById('chooseWarning').innerText"),
            "fake.iso is not an ISO 9660 or UDF image: an image is written to the disc byte for "
            "byte.");
  EXPECT_EQ(browser.evaluate("String(document.querySelectorAll('#list li').length)"), "0");
  EXPECT_EQ(disabled(), "true");
  keep(browser, "burn-not-an-image-en");
  ASSERT_TRUE(browser.setFiles("#imageFile", {dir + "/real.iso"})) << browser.error();
  ASSERT_EQ(browser.await(when("document.querySelectorAll('#list li').length === 1")), "choosing");
  EXPECT_EQ(hidden("chooseWarning"), "true");

  // Audio tracks go on CDs only: the DVD types are not offered for them.
  browser.evaluate("document.querySelector('input[value=audio]').click()");
  EXPECT_EQ(media(), "CD-R CD-RW");
  keep(browser, "burn-audio-media-en");

  // The image burnt from the page on a CD-R: the disc is closed.
  browser.evaluate("document.querySelector('input[value=image]').click()");
  EXPECT_EQ(media(), "CD-R CD-RW DVD+R DVD+RW");
  browser.evaluate("document.getElementById('medium').value = 'CD-R'");
  ASSERT_TRUE(browser.setFiles("#imageFile", {dir + "/real.iso"})) << browser.error();
  ASSERT_EQ(browser.await(when("document.querySelectorAll('#list li').length === 1")), "choosing");
  EXPECT_EQ(browser.evaluate("String(document.getElementById('multi').checked)"), "false");
  daemon_.simdrive("insert 0 CD-R");
  browser.evaluate("document.getElementById('burn').click()");
  ASSERT_EQ(browser.await(when("s === 'done' || s === 'failed'")), "done")
      << browser.shownText() << daemon_.log();
  EXPECT_EQ(iso::file(disc(), "/inside.txt"), "inside the image\n");
  EXPECT_TRUE(has(DaemonHarness::readFile(daemon_.path("drives/0/state")), "disc=closed"));
}

// The ends a job can have besides "done", as the page shows them: a wrong
// password at the password field (the page stays as it was chosen), a job
// cancelled while it waits for its medium, and a project too big for the
// medium in the writer.
TEST_F(BurnPageTest, WrongPasswordCancelledAndTooBig) {
  daemon_.installFakeMail();
  DaemonHarness::writeFile(daemon_.path("etc/accounts"), "");
  daemon_.set("anonymousUse", "off");
  daemon_.start();
  {
    ProtocolClient client(daemon_.port());
    client.greeting();
    ASSERT_EQ(client.command("newAccount pia pia@example.org").final, "OK added");
  }
  std::string password = daemon_.mailedPassword();
  std::string file = daemon_.path("fixtures/report.txt");
  fs::create_directories(fs::path(file).parent_path());
  DaemonHarness::writeFile(file, std::string(3000, 'r'));

  BrowserSession browser(browser_, "en-US,en");
  auto choose = [&](const std::string& typed) {
    open(browser);
    ASSERT_TRUE(browser.setFiles("#files", {file})) << browser.error();
    ASSERT_EQ(browser.await(when("document.querySelectorAll('#list li').length === 1")),
              "choosing");
    browser.evaluate(
        "document.getElementById('user').value = 'pia';"
        "document.getElementById('password').value = '" +
        typed + "'");
    browser.evaluate("document.getElementById('burn').click()");
  };
  // The classic DES hash reads 8 characters: the first one is changed.
  choose((password[0] == 'A' ? "B" : "A") + password.substr(1));
  ASSERT_EQ(browser.await(when("s === 'choosing' && String(d).indexOf('login:') === 0 || "
                               "s === 'failed'")),
            "choosing")
      << browser.shownText();
  EXPECT_EQ(browser.evaluate("document.getElementById('passwordError').innerText"),
            "Wrong password: type it again.");
  EXPECT_EQ(browser.evaluate("String(document.getElementById('progress').hidden)"), "true");
  EXPECT_EQ(browser.evaluate("String(document.getElementById('burn').disabled)"), "false");
  EXPECT_FALSE(has(browser.shownText(), "The job failed")) << browser.shownText();
  keep(browser, "burn-6-wrong-password-en");

  daemon_.simdrive("eject 0");
  choose(password);
  ASSERT_EQ(browser.await(when("s === 'reserved' || s === 'failed'")), "reserved")
      << browser.shownText() << daemon_.log();
  {
    // Meanwhile the status page names the account and the browser's address
    // as the writer's owner (not the socket pair's "unknown"), in German.
    BrowserSession watcher(browser_, "de-DE,de");
    ASSERT_TRUE(watcher.ok()) << watcher.error();
    ASSERT_TRUE(watcher.navigate(url("/status.html")));
    EXPECT_TRUE(has(watcher.shownText(), "reserviert von pia@127.0.0.1")) << watcher.shownText();
    keep(watcher, "status-reserved-de");
  }
  browser.evaluate("document.getElementById('cancel').click()");
  ASSERT_EQ(browser.await(when("s === 'cancelled' || s === 'failed' || s === 'done'")), "cancelled")
      << browser.shownText();
  std::string cancelled = browser.shownText();
  EXPECT_TRUE(has(cancelled, "The job was cancelled: nothing was written.")) << cancelled;
  EXPECT_FALSE(has(cancelled, "The job failed")) << cancelled;
  keep(browser, "burn-7-cancelled-en");

  daemon_.simdrive("fault 0 may-not-fit");
  choose(password);
  ASSERT_EQ(browser.await(when("s === 'reserved' || s === 'failed'")), "reserved")
      << browser.shownText() << daemon_.log();
  daemon_.simdrive("insert 0 CD-R");
  ASSERT_EQ(browser.await(when("s === 'failed' || s === 'done'")), "failed") << browser.shownText();
  std::string tooBig = browser.shownText();
  EXPECT_TRUE(has(tooBig, "The job failed")) << tooBig;
  EXPECT_TRUE(has(tooBig, "may not fit: the project needs")) << tooBig;
  keep(browser, "burn-8-too-big-en");
}

// An image project: the drop zone asks for one ISO image.
TEST_F(BurnPageTest, TheDropZoneFollowsTheKind) {
  daemon_.start();
  BrowserSession browser(browser_, "en-US,en");
  open(browser);
  EXPECT_TRUE(has(browser.evaluate("document.getElementById('dropText').innerText"),
                  "Drop files or folders here"));
  browser.evaluate("document.querySelector('input[value=image]').click()");
  EXPECT_EQ(browser.evaluate("document.getElementById('dropText').innerText"),
            "Drop one ISO image here, or");
  // A file that is no image is named, not dropped without a word.
  std::string text = daemon_.path("fixtures/notes.txt");
  fs::create_directories(fs::path(text).parent_path());
  DaemonHarness::writeFile(text, "notes\n");
  ASSERT_TRUE(browser.setFiles("#imageFile", {text})) << browser.error();
  ASSERT_EQ(browser.await(when("!document.getElementById('chooseWarning').hidden")), "choosing");
  EXPECT_EQ(browser.evaluate("document.getElementById('chooseWarning').innerText"),
            "Not taken, as this kind takes one ISO image (.iso) only: notes.txt");
  EXPECT_EQ(browser.evaluate("String(document.querySelectorAll('#list li').length)"), "0");
  keep(browser, "burn-9-not-an-image-en");
}

// A job from the page waits behind one from lumbrin on the same writer,
// and burns when lumbrin's is done.
TEST_F(BurnPageTest, APageJobWaitsBehindLumbrin) {
  daemon_.start();
  const std::string dir = daemon_.path("fixtures/lumbrin");
  fs::create_directories(dir);
  DaemonHarness::writeFile(dir + "/from-lumbrin.txt", "lumbrin\n");
  DaemonHarness::writeFile(daemon_.path("fixtures/page.txt"), "page\n");
  // lumbrin's job takes the writer and waits for a medium (the tray opens).
  std::string out = daemon_.path("lumbrin.out");
  pid_t pid = fork();
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    execl(DaemonHarness::binary("lumbrin").c_str(), "lumbrin", "--server",
          ("127.0.0.1:" + std::to_string(daemon_.port())).c_str(), "burn", dir.c_str(), nullptr);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(daemon_.waitForLog("writer reserved - waiting for CD", 60000)) << daemon_.log();

  BrowserSession browser(browser_, "en");
  open(browser);
  ASSERT_TRUE(browser.setFiles("#files", {daemon_.path("fixtures/page.txt")})) << browser.error();
  ASSERT_EQ(browser.await(when("document.querySelectorAll('#list li').length === 1")), "choosing");
  browser.evaluate("document.getElementById('burn').click()");
  ASSERT_EQ(browser.await(when("s === 'waiting' || s === 'failed'")), "waiting")
      << browser.shownText();
  EXPECT_TRUE(has(browser.shownText(), "Waiting for a writer: 1 job ahead")) << browser.shownText();
  keep(browser, "burn-queue-en");
  // lumbrin's medium goes in; its job ends; the page's job gets the writer.
  daemon_.simdrive("insert 0 CD-R");
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0) << DaemonHarness::readFile(out);
  EXPECT_EQ(iso::file(disc(), "/from-lumbrin.txt"), "lumbrin\n");
  ASSERT_EQ(browser.await(when("s === 'reserved' || s === 'failed'")), "reserved")
      << browser.shownText();
  daemon_.simdrive("insert 0 CD-R");
  ASSERT_EQ(browser.await(when("s === 'done' || s === 'failed'")), "done") << browser.shownText();
  EXPECT_EQ(iso::file(disc(), "/page.txt"), "page\n");
  // Both are in the activity the status page shows.
  ASSERT_TRUE(browser.navigate(url("/status.json")));
  EXPECT_TRUE(has(browser.shownText(), "\"writers\":[")) << browser.shownText();
}

// DNS rebinding as a browser meets it: a site's name (here evil.example,
// which the browser is told to find at this machine's loopback address) now
// leads to this server, so its page and the API share one origin. The page
// loads, but the API answers it nothing, and a form sent from it to the
// server's own address is refused as well; the page reached by a local name
// works.
TEST_F(BurnPageTest, APageOfAReboundNameCannotUseTheApi) {
  daemon_.start();
  const std::string port = std::to_string(daemon_.port());
  BrowserSession browser(browser_, "en-US,en", 1100,
                         {"--host-resolver-rules=MAP evil.example 127.0.0.1"});
  ASSERT_TRUE(browser.ok()) << browser.error();
  ASSERT_TRUE(browser.navigate("http://evil.example:" + port + "/burn.html")) << browser.error();
  ASSERT_EQ(browser.await(when("s === 'choosing' || s === 'failed'")), "failed")
      << browser.shownText();
  EXPECT_TRUE(
      has(browser.shownText(), "evil.example:" + port + ", which is no name of this machine"))
      << browser.shownText();
  keep(browser, "burn-rebound-refused");
  // What a script of that page would try, with the API's own headers.
  const std::string attempts =
      "Promise.all(["
      "fetch('/api/sessions', {method: 'POST', headers: {'X-REDodorud': '1', 'Content-Type': "
      "'application/json'}, body: '{}'}).then(r => r.status),"
      "fetch('/status.json').then(r => r.status),"
      "fetch('/api/server', {headers: {'X-REDodorud': '1'}}).then(r => r.status),"
      // A form to the server's address: the browser sends it, but not the
      // API's header, and it names the page's origin.
      "fetch('http://127.0.0.1:" +
      port +
      "/api/sessions', {method: 'POST', mode: 'no-cors', headers: {'Content-Type': "
      "'text/plain'}, body: '{}'}).then(r => r.type, e => 'blocked')"
      "]).then(a => a.join(' '))";
  EXPECT_EQ(browser.await(attempts), "403 403 403 opaque");
  std::string log = daemon_.log();
  EXPECT_FALSE(has(log, "ApiServer: project")) << log;
  EXPECT_TRUE(has(log, "\"POST /api/sessions HTTP/1.1\" 403")) << log;

  // The same server by a local name is the page as it should be.
  ASSERT_TRUE(browser.navigate("http://localhost:" + port + "/burn.html")) << browser.error();
  ASSERT_EQ(browser.await(when("s === 'choosing' || s === 'failed'")), "choosing")
      << browser.shownText();
  EXPECT_EQ(browser.await("fetch('/api/sessions', {method: 'POST', headers: {'X-REDodorud': '1', "
                          "'Content-Type': 'application/json'}, body: '{}'}).then(r => r.status)"),
            "200");
}

// The page makes its project as soon as files are chosen and keeps it
// while the user goes on choosing: the server closes a project that has
// received no file after a short idle time (shortened here to 3 s), and
// the page's light requests (a quarter of that apart) keep this one until
// Burn uploads into it.
TEST_F(BurnPageTest, ThePageKeepsItsProjectWhileTheUserChooses) {
  daemon_.setEnv("REDodorudTimeouts", "emptyProject=3000");
  daemon_.start();
  fs::create_directories(daemon_.path("fixtures"));
  DaemonHarness::writeFile(daemon_.path("fixtures/kept.txt"), "kept\n");
  BrowserSession browser(browser_, "en");
  open(browser);
  ASSERT_TRUE(browser.setFiles("#files", {daemon_.path("fixtures/kept.txt")})) << browser.error();
  ASSERT_EQ(browser.await(when("document.querySelectorAll('#list li').length === 1")), "choosing");
  // Ten keep-alives: two and a half idle times pass while the user chooses.
  ASSERT_EQ(browser.await(when("Number(document.body.dataset.keepAlives || 0) >= 10"), 60000),
            "choosing")
      << daemon_.log();
  std::string log = daemon_.log();
  EXPECT_TRUE(has(log, "ApiServer: project ")) << log;
  EXPECT_FALSE(has(log, "received no file")) << log;
  browser.evaluate("document.getElementById('burn').click()");
  ASSERT_EQ(browser.await(when("s === 'reserved' || s === 'failed'")), "reserved")
      << browser.shownText() << daemon_.log();
  daemon_.simdrive("insert 0 CD-R");
  ASSERT_EQ(browser.await(when("s === 'done' || s === 'failed'")), "done") << browser.shownText();
  EXPECT_EQ(iso::file(disc(), "/kept.txt"), "kept\n");
  // One project: the one made while choosing was the one burnt.
  log = daemon_.log();
  size_t projects = 0;
  for (size_t at = log.find("ApiServer: project "); at != std::string::npos;
       at = log.find("ApiServer: project ", at + 1))
    ++projects;
  EXPECT_EQ(projects, 1u) << log;
}

// A page left while the user still chooses gives its project up at once
// (the only session place here goes to the next client): its close comes
// from the page, not from the empty project's idle time (shortened to 2 s
// only so that the first keep-alive, which shows the project made, comes
// soon).
TEST_F(BurnPageTest, ALeftPageGivesItsProjectUp) {
  daemon_.set("maxOpenSessions", "1");
  daemon_.setEnv("REDodorudTimeouts", "emptyProject=2000");
  daemon_.start();
  fs::create_directories(daemon_.path("fixtures"));
  DaemonHarness::writeFile(daemon_.path("fixtures/left.txt"), "left\n");
  BrowserSession browser(browser_, "en");
  open(browser);
  ASSERT_TRUE(browser.setFiles("#files", {daemon_.path("fixtures/left.txt")})) << browser.error();
  ASSERT_EQ(browser.await(when("Number(document.body.dataset.keepAlives || 0) >= 1"), 60000),
            "choosing")
      << daemon_.log();
  ASSERT_TRUE(browser.navigate(url("/about.html"))) << browser.error();
  ASSERT_TRUE(daemon_.waitForLog("/close HTTP/1.1\" 200")) << daemon_.log();
  ProtocolClient client(daemon_.port());
  ASSERT_TRUE(client.greeting().ok());
  ASSERT_EQ(client.command("setProtocol 4").final, "OK ");
  EXPECT_EQ(client.command("newSession").final, "OK ") << daemon_.log();
}

}  // namespace
