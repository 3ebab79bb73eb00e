// The browser API against the running daemon: projects are ordinary
// client-protocol connections, so what the protocol refuses the API refuses
// too, each time as a JSON error with an HTTP status, and a project stays
// usable where the protocol's session would.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "tests/DaemonHarness.h"
#include "tests/IsoImage.h"

namespace {

namespace fs = std::filesystem;

struct Http {
  int status = 0;
  std::string head, body;
};

// Reads an answer up to the end of the connection (HTTP/1.0, one request).
Http readAnswer(int fd, int timeoutMillis = 60000) {
  std::string all;
  char chunk[8192];
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMillis) <= 0) break;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    all.append(chunk, static_cast<size_t>(n));
  }
  Http h;
  size_t end = all.find("\r\n\r\n");
  h.head = all.substr(0, end);
  if (end != std::string::npos) h.body = all.substr(end + 4);
  if (all.rfind("HTTP/1.0 ", 0) == 0) h.status = std::stoi(all.substr(9, 3));
  return h;
}

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_.set("ejectOnReservation", "off");
    daemon_.set("useUTF8", "on");
    daemon_.set("logLevel", "4");
  }
  // Sends `method path` with the API's header (unless `plain`), `extra`
  // header lines and `body`; half-closes when `cut` (the body then ends early).
  Http request(const std::string& method, const std::string& path, const std::string& body = "",
               const std::string& extra = "", bool plain = false, long long length = -1,
               bool cut = false) {
    std::string text = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
    if (!plain) text += "X-REDodorud: 1\r\n";
    if (method == "POST" && extra.find("Content-Type") == std::string::npos && !plain)
      text += "Content-Type: application/json\r\n";
    text += extra;
    text += "Content-Length: " + std::to_string(length >= 0 ? length : (long long)body.size()) +
            "\r\n\r\n" + body;
    return exchange(text, cut);
  }
  // Sends a whole request as it is and reads the answer.
  Http exchange(const std::string& text, bool cut = false) {
    int fd = DaemonHarness::connectLoopback(daemon_.port());
    size_t sent = 0;
    while (sent < text.size()) {
      ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    if (cut) ::shutdown(fd, SHUT_WR);
    Http h = readAnswer(fd);
    ::close(fd);
    return h;
  }
  Http upload(const std::string& id, const std::string& path, const std::string& data,
              const std::string& auth = "") {
    return request(
        "POST",
        "/api/sessions/" + id + "/files?path=" + path + "&size=" + std::to_string(data.size()),
        data, "Content-Type: application/octet-stream\r\n" + auth);
  }
  std::string create(const std::string& auth = "") {
    Http h = request("POST", "/api/sessions", "{}", auth);
    EXPECT_EQ(h.status, 200) << h.body;
    size_t at = h.body.find("\"id\":\"");
    return at == std::string::npos ? "" : h.body.substr(at + 6, 32);
  }
  // The job's events up to its result; `onEvent` sees each one.
  std::string follow(const std::string& id,
                     const std::function<void(const std::string&)>& onEvent = {}) {
    int fd = DaemonHarness::connectLoopback(daemon_.port());
    std::string text = "GET /api/jobs/" + id + "/events HTTP/1.0\r\nX-REDodorud: 1\r\n\r\n";
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string all, pending;
    char chunk[4096];
    for (;;) {
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 120000) <= 0) break;
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      pending.append(chunk, static_cast<size_t>(n));
      for (size_t end; (end = pending.find("\n\n")) != std::string::npos;) {
        std::string block = pending.substr(0, end);
        pending.erase(0, end + 2);
        size_t data = block.find("data: ");
        if (data == std::string::npos) continue;
        std::string event = block.substr(data + 6);
        all += event + "\n";
        if (onEvent) onEvent(event);
      }
    }
    ::close(fd);
    return all;
  }
  std::string disc(int drive = 0) {
    return daemon_.path("drives/" + std::to_string(drive) + "/disc.img");
  }
  DaemonHarness daemon_;
};

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The header line of HTTP Basic credentials "name:password".
std::string basic(const std::string& pair) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < pair.size(); i += 3) {
    unsigned n = (unsigned char)pair[i] << 16;
    if (i + 1 < pair.size()) n |= (unsigned char)pair[i + 1] << 8;
    if (i + 2 < pair.size()) n |= (unsigned char)pair[i + 2];
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    out += i + 1 < pair.size() ? digits[(n >> 6) & 63] : '=';
    out += i + 2 < pair.size() ? digits[n & 63] : '=';
  }
  return "Authorization: Basic " + out + "\r\n";
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Every regular file below `dir` but the session info files, by its path
// there, with its size.
std::map<std::string, long long> filesBelow(const std::string& dir) {
  std::map<std::string, long long> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file() && entry.path().filename() != "REDodorud.info")
      found[fs::relative(entry.path(), dir).string()] = static_cast<long long>(entry.file_size());
  return found;
}

// A page of another site can make the browser send forms, not the API's
// header or a JSON body: such requests are refused before anything happens.
TEST_F(ApiTest, CrossSiteRequestsAreRefused) {
  daemon_.start();
  struct Case {
    const char* what;
    std::string method, path, extra;
    bool plain;
    int status;
  } cases[] = {
      {"no header", "POST", "/api/sessions", "Content-Type: application/json\r\n", true, 403},
      {"form body", "POST", "/api/sessions",
       "X-REDodorud: 1\r\nContent-Type: application/x-www-form-urlencoded\r\n", true, 403},
      {"text/plain", "POST", "/api/sessions", "X-REDodorud: 1\r\nContent-Type: text/plain\r\n",
       true, 403},
      {"wrong value", "POST", "/api/sessions",
       "X-REDodorud: yes\r\nContent-Type: application/json\r\n", true, 403},
      {"GET without header", "GET", "/api/server", "", true, 403},
      {"with both", "POST", "/api/sessions", "", false, 200},
  };
  for (const Case& c : cases) {
    Http h = request(c.method, c.path, "{}", c.extra, c.plain);
    EXPECT_EQ(h.status, c.status) << c.what << ": " << h.body;
    EXPECT_TRUE(has(h.head, "Content-Type: application/json")) << c.what;
    if (c.status == 403) {
      EXPECT_TRUE(has(h.body, "\"error\":")) << c.what;
    }
  }
  // Only the last request made a project.
  std::string log = daemon_.log();
  size_t projects = 0;
  for (size_t at = log.find("ApiServer: project"); at != std::string::npos;
       at = log.find("ApiServer: project", at + 1))
    ++projects;
  EXPECT_EQ(projects, 1u);
  // The status tables as JSON are read without the header (monitoring).
  Http status = request("GET", "/status.json", "", "", true);
  EXPECT_EQ(status.status, 200);
  EXPECT_TRUE(has(status.body, "\"writers\":[{\"number\":1,")) << status.body;
  EXPECT_TRUE(has(status.body, "\"connections\":{\"now\":1,")) << status.body;
}

// A page that the browser takes for this server's because its site's name
// was pointed at this server (DNS rebinding) names that site in Host; a page
// of another site names itself in Origin. Neither gets an answer to read nor
// starts anything; the server's own names and addresses, and tools that send
// no Host, are served.
TEST_F(ApiTest, RebindingAndForeignOriginsAreRefused) {
  daemon_.set("maxOpenSessions", "10");  // every project served stays open
  // All of them come from 127.0.0.1: the cap per address is raised to match.
  daemon_.set("maxProjectsPerAddress", "10");
  daemon_.start();
  const std::string port = ":" + std::to_string(daemon_.port());
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  struct Case {
    const char* what;
    std::string method, path, host, origin;
    int status;
    const char* text;
  } cases[] = {
      {"rebound create", "POST", "/api/sessions", "evil.example" + port, "", 403,
       "is no name of this machine"},
      {"rebound create, its own origin", "POST", "/api/sessions", "evil.example" + port,
       "http://evil.example" + port, 403, "is no name of this machine"},
      {"rebound read", "GET", "/api/server", "evil.example" + port, "", 403, "no name"},
      {"rebound status", "GET", "/status.json", "evil.example" + port, "", 403, "no name"},
      {"a public name's look-alike", "GET", "/status.json", "localhost.evil.example" + port, "",
       403, "no name"},
      {"another site's page", "POST", "/api/sessions", "127.0.0.1" + port,
       "http://evil.example" + port, 403, "a page of another site (http://evil.example"},
      {"another port of this host", "POST", "/api/sessions", "127.0.0.1" + port,
       "http://127.0.0.1:1", 403, "another site"},
      {"a hidden origin", "POST", "/api/sessions", "127.0.0.1" + port, "null", 403, "another site"},
      {"the page's own origin", "POST", "/api/sessions", "127.0.0.1" + port,
       "http://127.0.0.1" + port, 200, "\"id\":"},
      {"by local name", "POST", "/api/sessions", "localhost" + port, "http://localhost" + port, 200,
       "\"id\":"},
      {"by host name", "POST", "/api/sessions", name + port, "", 200, "\"id\":"},
      {"a tool without Host", "POST", "/api/sessions", "", "", 200, "\"id\":"},
      {"a read names no origin rule", "GET", "/api/server", "localhost" + port,
       "http://evil.example", 200, "\"writers\":"},
  };
  int created = 0;
  for (const Case& c : cases) {
    std::string text = c.method + " " + c.path + " HTTP/1.1\r\nX-REDodorud: 1\r\n";
    if (!c.host.empty()) text += "Host: " + c.host + "\r\n";
    if (!c.origin.empty()) text += "Origin: " + c.origin + "\r\n";
    if (c.method == "POST")
      text += "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    else
      text += "\r\n";
    Http h = exchange(text);
    EXPECT_EQ(h.status, c.status) << c.what << ": " << h.body;
    EXPECT_TRUE(has(h.body, c.text)) << c.what << ": " << h.body;
    if (c.method == "POST" && c.status == 200) ++created;
  }
  std::string log = daemon_.log();
  int projects = 0;
  for (size_t at = log.find("ApiServer: project"); at != std::string::npos;
       at = log.find("ApiServer: project", at + 1))
    ++projects;
  EXPECT_EQ(projects, created);
}

// Disc images pass 2 GiB: the API reads the length with 64 bits, so a 4.7 GB
// image reaches the protocol's quotas (which refuse it here); a length past
// 2^63 is refused. The pages keep their 32-bit length.
TEST_F(ApiTest, UploadLengthsPast32Bits) {
  // 4.7 GB cut to 32 bits is 386 MB, which would fit.
  daemon_.set("maxMBytesInSpoolDir", "500");
  daemon_.start();
  const std::string raw = "Content-Type: application/octet-stream\r\n";
  std::string id = create();
  ASSERT_EQ(id.size(), 32u);
  // Refused at once, before any byte of the body: no body comes here.
  for (const char* kind : {"files?path=dvd.iso", "tracks?type=iso"}) {
    Http big = request("POST", "/api/sessions/" + id + "/" + kind + "&size=4700000000", "", raw,
                       false, 4700000000LL, true);
    EXPECT_EQ(big.status, 413) << kind << ": " << big.body;
    EXPECT_TRUE(has(big.body, "session to big")) << kind << ": " << big.body;
  }
  EXPECT_TRUE(filesBelow(daemon_.path("spool")).empty());

  std::string other = create();
  ASSERT_EQ(other.size(), 32u);
  const std::string files = "/api/sessions/" + other + "/files?path=a.txt&size=1";
  struct Case {
    const char* what;
    std::string path, type, length;
    const char* text;
  } cases[] = {
      {"2^63", files, raw, "9223372036854775808", "must be a number from 0 to 2^63-1"},
      {"2^64", files, raw, "18446744073709551616", "must be a number from 0 to 2^63-1"},
      {"negative", files, raw, "-4700000000", "must be a number from 0 to 2^63-1"},
      {"size and body differ by 2^32", files, raw, "4294967297",
       "the body has 4294967297 bytes, the size announced is 1"},
      {"options past 32 bits", "/api/sessions/" + other + "/options",
       "Content-Type: application/json\r\n", "4294967298", "a small JSON object"},
  };
  for (const Case& c : cases) {
    Http h = exchange("POST " + c.path + " HTTP/1.0\r\nX-REDodorud: 1\r\n" + c.type +
                          "Content-Length: " + c.length + "\r\n\r\nx",
                      true);
    EXPECT_EQ(h.status, 400) << c.what << ": " << h.body;
    EXPECT_TRUE(has(h.body, c.text)) << c.what << ": " << h.body;
  }
  // The project took none of them and still works.
  EXPECT_EQ(upload(other, "a.txt", "a").status, 200);
  // An editor post keeps the 32-bit rule: such a request gets no answer.
  Http editor = exchange(
      "POST /config/index.html HTTP/1.0\r\nContent-Length: 4700000000\r\n\r\npassword=x", true);
  EXPECT_EQ(editor.status, 0) << editor.head;
}

// Bad input, each a JSON error with its status; the project stays usable
// and the disc holds exactly the files that were stored whole.
TEST_F(ApiTest, BadInputLeavesTheProjectUsable) {
  daemon_.set("maxMBytesPerSession", "1");
  daemon_.set("MP3decoding", "off");
  daemon_.start();
  std::string id = create();
  ASSERT_EQ(id.size(), 32u);
  const std::string files = "/api/sessions/" + id + "/files";
  const std::string raw = "Content-Type: application/octet-stream\r\n";
  struct Case {
    const char* what;
    std::string path, body, extra;
    long long length;
    bool cut;
    int status;
    const char* text;
  } cases[] = {
      {"dot-dot", files + "?path=a/../../etc/x&size=3", "abc", raw, -1, false, 400,
       "file name contains /../"},
      {"absolute", files + "?path=%2Fetc%2Fpasswd&size=3", "abc", raw, -1, false, 400,
       "absolute paths are refused"},
      {"control character", files + "?path=a%0AputFile&size=3", "abc", raw, -1, false, 400,
       "control character"},
      {"no size", files + "?path=a.txt", "abc", raw, -1, false, 400, "size is missing"},
      {"size past 2^63", files + "?path=a.txt&size=9223372036854775808", "abc", raw, -1, false, 400,
       "size is missing or no number"},
      {"size differs from the body", files + "?path=a.txt&size=5", "abc", raw, -1, false, 400,
       "the body has 3 bytes, the size announced is 5"},
      {"body cut short", files + "?path=short.txt&size=10", "abcd", raw, 10, true, 400,
       "the body ended after 4 of 10 bytes; the file was not stored"},
      {"body longer than announced", files + "?path=long.txt&size=3", "abcdef", raw, 3, false, 400,
       "longer than the 3 bytes announced"},
      {"over the session quota", files + "?path=big.bin&size=2000000", std::string(2000000, 'x'),
       raw, -1, false, 413, "session to big"},
      // Refused when it begins: the body still goes to the protocol, which
      // drops it, and the next upload is read as one.
      {"a track type switched off", "/api/sessions/" + id + "/tracks?type=mp3&size=300000",
       std::string(300000, 'm'), raw, -1, false, 400, "no MP3 decoding"},
      {"upload as a form", files + "?path=a.txt&size=3", "abc",
       "Content-Type: multipart/form-data\r\n", -1, false, 403, "application/octet-stream"},
      {"unknown project", "/api/sessions/00000000000000000000000000000000/files?path=a&size=1", "a",
       raw, -1, false, 404, "unknown project"},
      {"bad JSON options", "/api/sessions/" + id + "/options", "{\"copies\":}", "", -1, false, 400,
       "invalid JSON"},
      {"unknown option", "/api/sessions/" + id + "/options", "{\"colour\":\"red\"}", "", -1, false,
       400, "unknown option colour"},
      {"copies above the limit", "/api/sessions/" + id + "/options", "{\"copies\":1000}", "", -1,
       false, 400, "setCopies: missing or invalid argument"},
      {"a medium no writer takes", "/api/sessions/" + id + "/options", "{\"medium\":\"DVD-RAM\"}",
       "", -1, false, 400, "setMedium"},
      {"burn of an empty project", "/api/sessions/" + id + "/burn", "{}", "", -1, false, 400,
       "empty session"},
      {"unknown job", "/api/jobs/ffffffffffffffffffffffffffffffff/cancel", "{}", "", -1, false, 404,
       "unknown project or job"},
      {"cancel before the job", "/api/jobs/" + id + "/cancel", "{}", "", -1, false, 404,
       "no job yet"},
  };
  for (const Case& c : cases) {
    Http h = request("POST", c.path, c.body, c.extra, false, c.length, c.cut);
    EXPECT_EQ(h.status, c.status) << c.what << ": " << h.body;
    EXPECT_TRUE(has(h.body, "{\"error\":\"")) << c.what << ": " << h.body;
    EXPECT_TRUE(has(h.body, c.text)) << c.what << ": " << h.body;
  }
  // A browser that goes away in the middle of an upload (the connection
  // closed, no answer read): the part is not kept either.
  {
    int fd = DaemonHarness::connectLoopback(daemon_.port());
    std::string text = "POST " + files +
                       "?path=gone.txt&size=100000 HTTP/1.0\r\nX-REDodorud: 1\r\n" + raw +
                       "Content-Length: 100000\r\n\r\n" + std::string(5000, 'g');
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), (ssize_t)text.size());
    ::close(fd);
  }
  // The same project takes good files afterwards (one request at a time: the
  // next waits for the abandoned one), and burns only them.
  EXPECT_EQ(upload(id, "docs/caf%C3%A9.txt", "caf\xC3\xA9\n").status, 200);
  EXPECT_EQ(upload(id, "top.txt", "top\n").status, 200);
  Http options = request("POST", "/api/sessions/" + id + "/options",
                         "{\"volumeID\":\"API disc\",\"copies\":1,\"medium\":\"CD-R\"}");
  EXPECT_EQ(options.status, 200) << options.body;
  Http burn = request("POST", "/api/sessions/" + id + "/burn", "{}");
  ASSERT_EQ(burn.status, 200) << burn.body;
  Http second = request("POST", "/api/sessions/" + id + "/burn", "{}");
  EXPECT_EQ(second.status, 409) << second.body;
  EXPECT_TRUE(has(second.body, "already has its job")) << second.body;
  std::string events = follow(id);
  EXPECT_TRUE(has(events, "{\"type\":\"result\",\"ok\":true,\"text\":\"cdrecord success\"}"))
      << events << daemon_.log();
  // Nothing after the job: the project has ended.
  EXPECT_EQ(upload(id, "late.txt", "x").status, 409);
  std::string list = iso::files(disc());
  EXPECT_TRUE(has(list, "/docs/caf\xC3\xA9.txt")) << list;
  EXPECT_TRUE(has(list, "/top.txt")) << list;
  for (const char* absent : {"short.txt", "long.txt", "big.bin", "a.txt", "passwd", "gone.txt"})
    EXPECT_FALSE(has(list, absent)) << absent << " in " << list;
  EXPECT_TRUE(has(iso::header(disc()), "Volume id: API disc"));
  EXPECT_FALSE(has(daemon_.log(), "Authorization"));
}

// Without anonymous use, a project needs an account; the password is
// checked on every request, and another account does not see the project.
TEST_F(ApiTest, AccountsAndTheAnonymousGate) {
  daemon_.set("anonymousUse", "off");
  daemon_.installFakeMail();
  daemon_.start();
  std::string passwords[2];
  const char* names[] = {"alice", "bob"};
  for (int i = 0; i < 2; ++i) {
    ProtocolClient client(daemon_.port());
    ASSERT_TRUE(client.greeting().ok());
    ASSERT_EQ(client.command("setProtocol 4").final, "OK ");
    ASSERT_EQ(client.command(std::string("newAccount ") + names[i] + " a@b").final, "OK added");
    passwords[i] = daemon_.mailedPassword();
  }
  Http anonymous = request("POST", "/api/sessions", "{}");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_TRUE(has(anonymous.body, "Anonymous use is not permitted.")) << anonymous.body;
  Http wrong =
      request("POST", "/api/sessions", "{}",
              basic("alice:" + passwords[0].substr(0, 7) + (passwords[0][7] == 'A' ? "B" : "A")));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_TRUE(has(wrong.body, "Invalid password.")) << wrong.body;
  Http junk = request("POST", "/api/sessions", "{}", "Authorization: Basic !!!\r\n");
  EXPECT_EQ(junk.status, 401);

  std::string alice = basic("alice:" + passwords[0]), bob = basic("bob:" + passwords[1]);
  std::string id = create(alice);
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(upload(id, "a.txt", "a\n", alice).status, 200);
  EXPECT_EQ(upload(id, "b.txt", "b\n").status, 401);
  EXPECT_EQ(upload(id, "b.txt", "b\n", basic("alice:nope")).status, 401);
  EXPECT_EQ(upload(id, "b.txt", "b\n", bob).status, 404);  // not bob's
  // The password never reaches the log in the clear.
  EXPECT_FALSE(has(daemon_.log(), passwords[0])) << daemon_.log();
}

// The credentials of every API request are a login: guessing through them
// (a wrong password for the project, or other accounts' passwords tried on
// one's own project, which would tell right from wrong) is slowed and
// blocked per address as the protocol's logins are. Times shortened: 200 ms
// a failure, a window and block of 6 s (ten requests fit well into it on a
// loaded machine).
TEST_F(ApiTest, GuessedPasswordsAreSlowedAndBlocked) {
  daemon_.set("anonymousUse", "off");
  daemon_.setEnv("REDodorudLoginDelayMillis", "200");
  daemon_.setEnv("REDodorudLoginBlockSeconds", "6");
  daemon_.installFakeMail();
  daemon_.start();
  ProtocolClient client(daemon_.port());
  ASSERT_TRUE(client.greeting().ok());
  ASSERT_EQ(client.command("setProtocol 4").final, "OK ");
  ASSERT_EQ(client.command("newAccount alice a@b").final, "OK added");
  const std::string alice = basic("alice:" + daemon_.mailedPassword());
  std::string id = create(alice);
  ASSERT_EQ(id.size(), 32u);

  auto begin = std::chrono::steady_clock::now();
  Http wrong = request("POST", "/api/sessions", "{}", basic("alice:WRONG001"));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_TRUE(has(wrong.body, "Invalid password.")) << wrong.body;
  EXPECT_GE(secondsSince(begin), 0.2);
  for (int i = 2; i <= 10; ++i) {
    Http guess = upload(id, "a.txt", "a", basic("root:GUESS" + std::to_string(i)));
    EXPECT_EQ(guess.status, 401) << i << ": " << guess.body;
  }
  auto blockedAt = std::chrono::steady_clock::now();
  // Blocked: the owner's right password from this address too, at once.
  Http blocked = upload(id, "a.txt", "a", alice);
  EXPECT_EQ(blocked.status, 429) << blocked.body;
  EXPECT_TRUE(has(blocked.body, "Too many failed logins")) << blocked.body;
  EXPECT_EQ(request("POST", "/api/sessions", "{}", alice).status, 429);
  // The protocol's logins share the count.
  EXPECT_EQ(client.command("login alice " + daemon_.mailedPassword()).final,
            "ERR Too many failed logins; try again in a minute.");
  int status = 0;
  while (secondsSince(blockedAt) < 30) {
    status = upload(id, "a.txt", "a", alice).status;
    if (status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(status, 200);
  EXPECT_GE(secondsSince(blockedAt), 5.5);
}

// A body cut short is never made up to its announced size: only the bytes
// that came reach the spool. Made-up bytes would count against the spool's
// limit, so that the store deletes other users' closed projects to make
// room for them, and against the project's allowance.
TEST_F(ApiTest, ACutUploadWritesOnlyWhatCame) {
  daemon_.set("imageOnTheFly", "on");
  daemon_.set("maxMBytesInSpoolDir", "2");
  daemon_.set("maxMBytesPerSession", "1");
  // Another user's closed project of 1500 KB: 879 KB more (a cut body of
  // 900,000 bytes made up) pass the spool's 2048 KB, 300 KB do not.
  const std::string spool = daemon_.path("spool");
  fs::create_directories(spool + "/alice-kept/track001");
  DaemonHarness::writeFile(spool + "/alice-kept/REDodorud.info",
                           "sizeInKBytes=1500\nfiles=1\ntracks=1\n");
  DaemonHarness::writeFile(spool + "/alice-kept/track001/kept.txt", "kept\n");
  const std::map<std::string, long long> before = filesBelow(spool);
  daemon_.start();
  const std::string raw = "Content-Type: application/octet-stream\r\n";
  struct Case {
    const char* what;
    std::string upload;
    const char* text;
  } cases[] = {
      // A track cannot be taken out of a project: the project ends.
      {"track", "tracks?type=iso&size=900000",
       "the body ended after 10 of 900000 bytes; the project was discarded, start a new one"},
      {"audio track", "tracks?type=wav&size=900000",
       "the body ended after 10 of 900000 bytes; the project was discarded, start a new one"},
      // A file's part is removed, and the project goes on.
      {"file", "files?path=cut.bin&size=900000",
       "the body ended after 10 of 900000 bytes; the file was not stored"},
  };
  for (const Case& c : cases) {
    std::string id = create();
    ASSERT_EQ(id.size(), 32u);
    Http cut = request("POST", "/api/sessions/" + id + "/" + c.upload, "0123456789", raw, false,
                       900000, true);
    EXPECT_EQ(cut.status, 400) << c.what << ": " << cut.body;
    EXPECT_TRUE(has(cut.body, c.text)) << c.what << ": " << cut.body;
    // Nothing of the cut upload is left, and the other project was not
    // touched to make room.
    EXPECT_EQ(filesBelow(spool), before) << c.what << "\n" << daemon_.log();
    if (c.what != std::string("file")) {
      EXPECT_NE(upload(id, "late.txt", "x").status, 200);
      continue;
    }
    Http after = upload(id, "after.bin", std::string(300 * 1024, 'a'));
    EXPECT_EQ(after.status, 200) << after.body;
    std::map<std::string, long long> now = filesBelow(spool);
    EXPECT_EQ(now.size(), before.size() + 1);
    EXPECT_EQ(now.count("alice-kept/track001/kept.txt"), 1u);
  }
}

// A file of several pieces arrives whole, with its time.
TEST_F(ApiTest, ABigFileArrivesWhole) {
  daemon_.start();
  std::string data(3 * 1048576 + 12345, '\0');
  unsigned state = 12345;
  for (char& c : data) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  std::string id = create();
  Http put = request("POST",
                     "/api/sessions/" + id + "/files?path=big/piece.bin&mtime=1000000000&size=" +
                         std::to_string(data.size()),
                     data, "Content-Type: application/octet-stream\r\n");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_TRUE(has(put.body, "\"bytes\":" + std::to_string(data.size()))) << put.body;
  ASSERT_EQ(request("POST", "/api/sessions/" + id + "/burn", "{}").status, 200);
  EXPECT_TRUE(has(follow(id), "\"ok\":true"));
  EXPECT_TRUE(iso::file(disc(), "/big/piece.bin") == data) << "the disc's file differs";
  std::string listing = iso::listing(disc());
  size_t at = listing.find("piece.bin");
  ASSERT_NE(at, std::string::npos) << listing;
  size_t begin = listing.rfind('\n', at) + 1;
  std::string entry = listing.substr(begin, listing.find('\n', at) - begin);
  EXPECT_TRUE(has(entry, " 2001 ")) << entry;
}

// One ISO image is burnt as it is; an image project takes nothing else.
TEST_F(ApiTest, AnIsoImageAsItIs) {
  daemon_.start();
  fs::create_directories(daemon_.path("fixtures/tree"));
  DaemonHarness::writeFile(daemon_.path("fixtures/tree/inside.txt"), "inside the image\n");
  ASSERT_EQ(system(("genisoimage -quiet -R -V 'Image disc' -o " + daemon_.path("fixtures/x.iso") +
                    " " + daemon_.path("fixtures/tree") + " 2>/dev/null")
                       .c_str()),
            0);
  std::string image = DaemonHarness::readFile(daemon_.path("fixtures/x.iso"));
  std::string id = create();
  Http put = request(
      "POST", "/api/sessions/" + id + "/tracks?type=iso&size=" + std::to_string(image.size()),
      image, "Content-Type: application/octet-stream\r\n");
  ASSERT_EQ(put.status, 200) << put.body;
  Http more = upload(id, "extra.txt", "x");
  EXPECT_EQ(more.status, 400);
  EXPECT_TRUE(has(more.body, "exactly one ISO image")) << more.body;
  Http bad = request("POST", "/api/sessions/" + id + "/tracks?type=exe&size=1", "x",
                     "Content-Type: application/octet-stream\r\n");
  EXPECT_EQ(bad.status, 400);
  ASSERT_EQ(request("POST", "/api/sessions/" + id + "/burn", "{}").status, 200);
  EXPECT_TRUE(has(follow(id), "\"ok\":true"));
  EXPECT_EQ(iso::file(disc(), "/inside.txt"), "inside the image\n");
  EXPECT_TRUE(has(iso::header(disc()), "Volume id: Image disc"));
}

// A page's job closes its disc as lumbrin's does; "multi" leaves it open
// for a further session. The server info gives each medium's capacity.
TEST_F(ApiTest, JobsCloseTheDiscUnlessAskedToLeaveItOpen) {
  daemon_.start();
  Http info = request("GET", "/api/server");
  EXPECT_TRUE(has(info.body, "\"capacity\":{\"CD-R\":{\"bytes\":736970752,\"words\":\"a CD\"}"))
      << info.body;
  struct Case {
    std::string options, disc;
  };
  for (const Case& c :
       std::vector<Case>{{"{\"medium\":\"CD-R\"}", "disc=closed"},
                         {"{\"medium\":\"CD-R\",\"multi\":false}", "disc=closed"},
                         {"{\"medium\":\"CD-R\",\"multi\":true}", "disc=appendable"}}) {
    daemon_.simdrive("insert 0 CD-R");
    std::string id = create();
    ASSERT_EQ(upload(id, "a.txt", "a\n").status, 200);
    Http options = request("POST", "/api/sessions/" + id + "/options", c.options);
    ASSERT_EQ(options.status, 200) << options.body;
    ASSERT_EQ(request("POST", "/api/sessions/" + id + "/burn", "{}").status, 200);
    EXPECT_TRUE(has(follow(id), "\"ok\":true")) << daemon_.log();
    std::string state = DaemonHarness::readFile(daemon_.path("drives/0/state"));
    EXPECT_TRUE(has(state, c.disc)) << c.options << "\n" << state;
  }
  std::string id = create();
  Http bad = request("POST", "/api/sessions/" + id + "/options", "{\"multi\":\"yes\"}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(has(bad.body, "multi must be true or false")) << bad.body;
}

// Cancel works while the job waits for its medium, and not after the end.
TEST_F(ApiTest, CancelWhileWaiting) {
  daemon_.simdrive("eject 0");
  daemon_.start();
  std::string id = create();
  EXPECT_EQ(upload(id, "a.txt", "a\n").status, 200);
  ASSERT_EQ(request("POST", "/api/sessions/" + id + "/burn", "{}").status, 200);
  std::string events = follow(id, [&](const std::string& event) {
    if (has(event, "\"type\":\"reserved\"")) {
      // The writer's owner is the browser's address, not the socket pair's
      // "unknown".
      std::string status = request("GET", "/status.json", "", "", true).body;
      EXPECT_TRUE(has(status, "\"owner\":\"unknown@127.0.0.1\"")) << status;
      Http cancel = request("POST", "/api/jobs/" + id + "/cancel", "{}");
      EXPECT_EQ(cancel.status, 200) << cancel.body;
    }
  });
  EXPECT_TRUE(has(events, "{\"type\":\"result\",\"ok\":false,\"text\":\"reservation cancelled\"}"))
      << events;
  // The recorded session's time without padding.
  std::string recorded = request("GET", "/status.json", "", "", true).body;
  EXPECT_TRUE(std::regex_search(recorded, std::regex("\"time\":\"\\d\\d:\\d\\d:\\d\\d\"")))
      << recorded;
  Http late = request("POST", "/api/jobs/" + id + "/cancel", "{}");
  EXPECT_EQ(late.status, 409) << late.body;
  // Nothing was written, and the writer is free again.
  EXPECT_FALSE(has(request("GET", "/status.json", "", "", true).body, "\"state\":\"reserved\""));
}

// A job from the API and one from a protocol client share the writer's
// queue: the second waits its turn and then burns.
TEST_F(ApiTest, SharesTheWriterQueueWithProtocolClients) {
  daemon_.simdrive("eject 0");
  daemon_.start();
  ProtocolClient client(daemon_.port());
  ASSERT_TRUE(client.greeting().ok());
  ASSERT_EQ(client.command("setProtocol 4").final, "OK ");
  ASSERT_EQ(client.command("newSession").final, "OK ");
  ASSERT_EQ(client.command("setRockRidge").final, "OK ");
  client.sendRaw("putFile first.txt 6 644 1300000000\nfirst\n");
  ASSERT_EQ(client.readReply().final, "OK file stored");
  client.sendRaw("burnSession\n");
  // The protocol job holds the writer, waiting for a medium.
  for (std::string line; (line = client.readLine()) != "HINT writer reserved";)
    ASSERT_FALSE(line.empty());

  std::string id = create();
  EXPECT_EQ(upload(id, "second.txt", "second\n").status, 200);
  Http burn = request("POST", "/api/sessions/" + id + "/burn", "{}");
  ASSERT_EQ(burn.status, 200) << burn.body;
  EXPECT_TRUE(has(burn.body, "\"first\":{\"type\":\"rank\",\"ahead\":1}")) << burn.body;
  // The status page shows the API's project among the connections.
  EXPECT_TRUE(has(request("GET", "/status.json", "", "", true).body, "\"now\":2,"));

  std::string firstImage = daemon_.path("first.img");
  std::promise<void> firstKept;
  std::shared_future<void> kept = firstKept.get_future().share();
  std::thread events([&] {
    std::string all = follow(id, [&](const std::string& event) {
      // The operator takes the first disc out before a blank goes in.
      if (has(event, "\"type\":\"reserved\"")) {
        kept.wait();
        daemon_.simdrive("insert 0 CD-R");
      }
    });
    EXPECT_TRUE(has(all, "\"ok\":true")) << all;
    EXPECT_TRUE(has(all, "{\"type\":\"medium\",\"copy\":1}")) << all;
    EXPECT_TRUE(has(all, "\"type\":\"step\",\"step\":\"write\"")) << all;
  });
  daemon_.simdrive("insert 0 CD-R");
  Reply done;
  for (std::string line; !(line = client.readLine(120000)).empty();)
    if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0) {
      done.final = line;
      break;
    }
  EXPECT_EQ(done.final, "OK cdrecord success");
  fs::copy_file(disc(), firstImage);
  firstKept.set_value();
  events.join();
  EXPECT_EQ(iso::file(firstImage, "/first.txt"), "first\n");
  EXPECT_EQ(iso::file(disc(), "/second.txt"), "second\n");
}

// A project's POST waits for a session place while they are all taken; a
// browser that goes away meanwhile used to leave that wait (and, after
// it, a project nobody uses) behind. The wait ends with the browser, and
// the place it would have taken goes to the next client.
TEST_F(ApiTest, AProjectsWaitEndsWithItsBrowser) {
  daemon_.set("maxOpenSessions", "1");
  daemon_.set("maxProjectsPerAddress", "3");  // both projects come from 127.0.0.1
  daemon_.start();
  std::string holder = create();
  ASSERT_EQ(holder.size(), 32u);
  int waiting = DaemonHarness::connectLoopback(daemon_.port());
  const std::string text =
      "POST /api/sessions HTTP/1.0\r\nX-REDodorud: 1\r\nContent-Type: application/json\r\n"
      "Content-Length: 2\r\n\r\n{}";
  ASSERT_EQ(::send(waiting, text.data(), text.size(), MSG_NOSIGNAL), (ssize_t)text.size());
  ASSERT_TRUE(daemon_.waitForLog("Server::waitForService until 1 now 2")) << daemon_.log();
  ::close(waiting);
  ASSERT_TRUE(
      daemon_.waitForLog("went away while its new project waited for a place; the wait "
                         "ended"))
      << daemon_.log();
  // The holder gives its place up (its handler ends a moment later): the
  // place goes to a protocol client, not to the project nobody waits for.
  EXPECT_EQ(request("POST", "/api/sessions/" + holder + "/close", "{}").status, 200);
  ProtocolClient client(daemon_.port());
  ASSERT_TRUE(client.greeting().ok());
  ASSERT_EQ(client.command("setProtocol 4").final, "OK ");
  EXPECT_EQ(client.command("newSession").final, "OK ") << daemon_.log();
}

// A project that has received no file closes after a short idle time
// (shortened here from 120 s), which frees its places; one with a file
// keeps the protocol's idle limit, and a keep-alive is refused for the
// closed one.
TEST_F(ApiTest, AnEmptyProjectIdlesOut) {
  daemon_.set("maxOpenSessions", "2");
  daemon_.set("maxProjectsPerAddress", "2");
  daemon_.setEnv("REDodorudTimeouts", "emptyProject=1500");
  daemon_.start();
  std::string empty = create(), filled = create();
  ASSERT_EQ(empty.size(), 32u);
  ASSERT_EQ(filled.size(), 32u);
  EXPECT_EQ(upload(filled, "a.txt", "a\n").status, 200);
  Http server = request("GET", "/api/server");
  EXPECT_TRUE(has(server.body, "\"emptyProjectMillis\":1500")) << server.body;
  ASSERT_TRUE(
      daemon_.waitForLog("ApiServer: project " + empty + " received no file and no request"))
      << daemon_.log();
  Http late = request("POST", "/api/sessions/" + empty + "/keepalive", "{}");
  EXPECT_EQ(late.status, 404) << late.body;
  EXPECT_TRUE(has(late.body, "the project has ended")) << late.body;
  // Its session place is free (once its handler has ended): a protocol
  // client gets it.
  ProtocolClient client(daemon_.port());
  ASSERT_TRUE(client.greeting().ok());
  ASSERT_EQ(client.command("setProtocol 4").final, "OK ");
  EXPECT_EQ(client.command("newSession").final, "OK ") << daemon_.log();
  // The project with a file is still there.
  EXPECT_EQ(upload(filled, "b.txt", "b\n").status, 200);
  EXPECT_FALSE(has(daemon_.log(), "project " + filled + " received no file"));
}

// An upload must keep a minimum rate (4 KB/s, judged here over windows of
// a second): a byte now and then, which restarted the minute's pause limit
// each time, is cut, and the part is not kept; the project goes on.
TEST_F(ApiTest, ATrickleUploadIsCut) {
  daemon_.setEnv("REDodorudTimeouts", "uploadWindow=1000");
  daemon_.start();
  std::string id = create();
  ASSERT_EQ(id.size(), 32u);
  int fd = DaemonHarness::connectLoopback(daemon_.port());
  std::string head = "POST /api/sessions/" + id +
                     "/files?path=slow.bin&size=100000 HTTP/1.0\r\nX-REDodorud: 1\r\n"
                     "Content-Type: application/octet-stream\r\nContent-Length: 100000\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), (ssize_t)head.size());
  // A byte every 50 ms until the server answers (bounded: 30 s of bytes).
  bool answered = false;
  for (int i = 0; i < 600 && !answered; ++i) {
    if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) break;
    pollfd p = {fd, POLLIN, 0};
    answered = poll(&p, 1, 50) > 0;
  }
  ASSERT_TRUE(answered) << daemon_.log();
  Http h = readAnswer(fd);
  ::close(fd);
  EXPECT_EQ(h.status, 400) << h.body;
  EXPECT_TRUE(has(h.body, "the upload came slower than 4 KB/s (over 1 s)")) << h.body;
  EXPECT_TRUE(has(h.body, "the file was not stored")) << h.body;
  // An upload that moves is taken whole, in the same project.
  EXPECT_EQ(upload(id, "fast.bin", std::string(3 << 20, 'f')).status, 200);
}

// The event stream of a waiting job: a browser that reads keeps it, with
// a comment line after every quiet spell, for as long as the job runs; one
// that never reads (its buffers kept tiny) is cut once it takes nothing
// for the stall limit. Both shortened here (20 ms, 500 ms).
TEST_F(ApiTest, EventStreamsOfAWaitingJob) {
  daemon_.simdrive("eject 0");
  daemon_.setEnv("REDodorudTimeouts", "streamKeepAlive=20,streamStall=500");
  daemon_.start();
  std::string id = create();
  EXPECT_EQ(upload(id, "a.txt", "a\n").status, 200);
  ASSERT_EQ(request("POST", "/api/sessions/" + id + "/burn", "{}").status, 200);
  const std::string get = "GET /api/jobs/" + id + "/events HTTP/1.0\r\nX-REDodorud: 1\r\n\r\n";

  int unread = DaemonHarness::connectLoopback(daemon_.port(), 1);
  ASSERT_EQ(::send(unread, get.data(), get.size(), MSG_NOSIGNAL), (ssize_t)get.size());
  ASSERT_TRUE(daemon_.waitForLog("ApiServer: event stream of " + id + " to 127.0.0.1 cut", 60000))
      << daemon_.log();
  ::close(unread);

  // The reader outlasts many stall limits, then sees the job's end.
  int fd = DaemonHarness::connectLoopback(daemon_.port());
  ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), (ssize_t)get.size());
  std::string all;
  size_t keepAlives = 0;
  bool cancelled = false;
  char chunk[4096];
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) break;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    all.append(chunk, static_cast<size_t>(n));
    keepAlives = 0;
    for (size_t at = all.find(": keep-alive\n\n"); at != std::string::npos;
         at = all.find(": keep-alive\n\n", at + 1))
      ++keepAlives;
    if (keepAlives >= 100 && !cancelled) {
      EXPECT_EQ(request("POST", "/api/jobs/" + id + "/cancel", "{}").status, 200);
      cancelled = true;
    }
  }
  ::close(fd);
  EXPECT_GE(keepAlives, 100u) << all;
  EXPECT_TRUE(has(all, "{\"type\":\"result\",\"ok\":false,\"text\":\"reservation cancelled\"}"))
      << all;
  EXPECT_EQ(daemon_.log().find("cut:", daemon_.log().find("to 127.0.0.1 cut") + 20),
            std::string::npos)
      << daemon_.log();
}

// A line feed in a value once ended the API's command and started another
// one in the project ({"medium":"CD-R\nburnSession"}): control characters
// are refused in every value that becomes a protocol argument, and the
// rest arrives as it was sent.
TEST_F(ApiTest, ValuesCannotInjectCommands) {
  daemon_.start();
  std::string id = create();
  ASSERT_EQ(upload(id, "a.txt", "a\n").status, 200);
  struct Case {
    const char* what;
    std::string path, body;
    const char* text;
  } cases[] = {
      {"a command in the medium", "/options", "{\"medium\":\"CD-R\\nburnSession\"}",
       "the medium holds a control character (code 10)"},
      {"a carriage return in the medium", "/options", "{\"medium\":\"CD-R\\rquit\"}",
       "the medium holds a control character (code 13)"},
      {"a bell in the volume ID", "/options", "{\"volumeID\":\"a\\u0007b\"}",
       "the volumeID holds a control character (code 7)"},
      {"a character the protocol cannot carry", "/files?path=%F0%9F%98%80.txt&size=1", "x",
       "above U+FFFF"},
  };
  for (const Case& c : cases) {
    Http h = request("POST", "/api/sessions/" + id + c.path, c.body,
                     c.path[1] == 'f' ? "Content-Type: application/octet-stream\r\n" : "");
    EXPECT_EQ(h.status, 400) << c.what << ": " << h.body;
    EXPECT_TRUE(has(h.body, c.text)) << c.what << ": " << h.body;
  }
  // Nothing was burnt, and the project answers its own commands still: a
  // volume ID with a blank and "%" arrives as it was typed.
  EXPECT_FALSE(has(daemon_.log(), "burnSession")) << daemon_.log();
  Http options = request("POST", "/api/sessions/" + id + "/options",
                         "{\"volumeID\":\"50% off\",\"medium\":\"CD-R\"}");
  EXPECT_EQ(options.status, 200) << options.body;
  ASSERT_EQ(request("POST", "/api/sessions/" + id + "/burn", "{}").status, 200);
  EXPECT_TRUE(has(follow(id), "\"ok\":true"));
  EXPECT_TRUE(has(iso::header(disc()), "Volume id: 50% off")) << iso::header(disc());
  EXPECT_EQ(iso::files(disc()), "/a.txt\n");
}

}  // namespace
