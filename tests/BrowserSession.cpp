/*
 * Drives a headless browser for tests by writing JSON commands to one pipe and reading JSON
 * answers and events from another, each message ended by a NUL byte. The constructor starts the
 * process, opens a page and attaches to it. After that the public methods build a command, hand it
 * to call and pick their result out of the parsed answer. Page load events are counted in loads_
 * whenever they arrive, because they may come before or after the answer to the command that
 * caused them. A failure recorded by fail clears ok_ for good, and the public commands then return
 * at once.
 */
#include "tests/BrowserSession.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

// ---- the little JSON the protocol needs: parsing answers, quoting texts

struct Json {
  // A default Json is null, and Parser relies on that: for the word null it leaves the object as
  // it is.
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  double number = 0;
  // Holds the characters of a string, and also the digits of a number as they were received;
  // evaluate and setFiles use those digits directly.
  std::string text;
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;

  // A missing key gives a shared null value instead of an error, so lookups can be chained:
  // json["result"]["targetId"].text is simply empty when either level is absent. The reference
  // points into this object, so the Message that owns it must outlive it. For a duplicate key the
  // first member wins.
  const Json& operator[](const std::string& key) const {
    static const Json none;
    for (const auto& [name, value] : members)
      if (name == key) return value;
    return none;
  }
  bool has(const std::string& key) const {
    for (const auto& member : members)
      if (member.first == key) return true;
    return false;
  }
};

// Recursive-descent parser over one complete message. It keeps a reference to the text, which must
// outlive it, and at_ is the next unread byte. After a false return the output may be partly
// filled.
class Parser {
 public:
  explicit Parser(const std::string& text) : s_(text) {}
  bool parse(Json& out) {
    bool good = value(out, 0);
    blanks();
    // Anything but blanks after the first value makes the message bad.
    return good && at_ == s_.size();
  }

 private:
  void blanks() {
    while (at_ < s_.size() &&
           (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\r' || s_[at_] == '\t'))
      ++at_;
  }
  bool literal(const char* word) {
    size_t n = strlen(word);
    if (s_.compare(at_, n, word) != 0) return false;
    at_ += n;
    return true;
  }
  // Appends one code point as one to four bytes of UTF-8. For example 0xE9 is below 0x800 and
  // gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
  static void utf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  bool hex4(unsigned& code) {
    if (at_ + 4 > s_.size()) return false;
    code = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[at_++];
      code <<= 4;
      if (c >= '0' && c <= '9')
        code |= c - '0';
      else if (c >= 'a' && c <= 'f')
        code |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        code |= c - 'A' + 10;
      else
        return false;
    }
    return true;
  }
  bool string(std::string& out) {
    if (at_ >= s_.size() || s_[at_] != '"') return false;
    ++at_;
    while (at_ < s_.size()) {
      char c = s_[at_++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= s_.size()) return false;
      char e = s_[at_++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          unsigned code;
          if (!hex4(code)) return false;
          if (code >= 0xD800 && code < 0xDC00 && s_.compare(at_, 2, "\\u") == 0) {
            at_ += 2;
            unsigned low;
            if (!hex4(low)) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          utf8(out, code);
          break;
        }
        default:
          out += e;  // \" \\ \/
      }
    }
    return false;
  }
  // Parses the value at at_, whatever its kind, and calls itself for members and items. The depth
  // limit bounds the recursion, so a deeply nested message is rejected rather than using up the
  // stack.
  bool value(Json& out, int depth) {
    if (depth > 64) return false;
    blanks();
    if (at_ >= s_.size()) return false;
    char c = s_[at_];
    if (c == '{') {
      out.kind = Json::kObject;
      ++at_;
      blanks();
      // The empty object is settled here because the loop below insists on a key after the brace
      // and after each comma; a trailing comma is therefore an error.
      if (at_ < s_.size() && s_[at_] == '}') return ++at_, true;
      for (;;) {
        blanks();
        std::string key;
        if (!string(key)) return false;
        blanks();
        if (at_ >= s_.size() || s_[at_++] != ':') return false;
        Json member;
        if (!value(member, depth + 1)) return false;
        out.members.emplace_back(std::move(key), std::move(member));
        blanks();
        if (at_ < s_.size() && s_[at_] == ',') {
          ++at_;
          continue;
        }
        return at_ < s_.size() && s_[at_++] == '}';
      }
    }
    if (c == '[') {
      out.kind = Json::kArray;
      ++at_;
      blanks();
      if (at_ < s_.size() && s_[at_] == ']') return ++at_, true;
      for (;;) {
        Json item;
        if (!value(item, depth + 1)) return false;
        out.items.push_back(std::move(item));
        blanks();
        if (at_ < s_.size() && s_[at_] == ',') {
          ++at_;
          continue;
        }
        return at_ < s_.size() && s_[at_++] == ']';
      }
    }
    if (c == '"') {
      out.kind = Json::kString;
      return string(out.text);
    }
    if (literal("true")) return out.kind = Json::kBool, out.boolean = true, true;
    if (literal("false")) return out.kind = Json::kBool, true;
    if (literal("null")) return true;
    // Collects the run of characters a number can have without checking their order; strtod then
    // reads as much of it as makes sense. An empty run means that no known value starts here.
    size_t begin = at_;
    while (at_ < s_.size() && strchr("+-0123456789.eE", s_[at_]) != nullptr) ++at_;
    if (at_ == begin) return false;
    out.kind = Json::kNumber;
    out.text = s_.substr(begin, at_ - begin);
    out.number = strtod(out.text.c_str(), nullptr);
    return true;
  }

  const std::string& s_;
  size_t at_ = 0;
};

std::string quote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Gathers 6 bits per digit and emits a byte as soon as 8 are there. For "TW": 19 and 22 give 1238
// in 12 bits, 1238 >> 4 = 77 is 'M', and 4 bits wait for the next digit. Bits left over at the end
// are dropped.
std::string base64Decode(const std::string& text) {
  auto digit = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    int d = digit(c);
    if (d < 0) continue;  // "=" padding and line breaks
    bits = (bits << 6) | static_cast<unsigned>(d);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// Never negative, because poll takes a negative timeout as waiting without end.
int millisLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

constexpr int kAnswerMillis = 60000;  // a loaded machine starts Chromium slowly

}  // namespace

// Defined here so that the header can pass messages around by pointer without knowing Json.
struct BrowserSession::Message {
  Json json;
};

std::string BrowserSession::findChromium() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (access(path, X_OK) == 0) return path;
  return "";
}

// Each failing step records its reason and returns, leaving ok_ false; the object still exists, so
// the destructor cleans up whatever was started. ok_ becomes true only after the last step.
BrowserSession::BrowserSession(const std::string& browser, const std::string& languages, int width,
                               const std::vector<std::string>& extra) {
  signal(SIGPIPE, SIG_IGN);  // a browser that died must not end the test
  char profile[] = "/tmp/redodorud-chromium-XXXXXX";
  if (mkdtemp(profile) == nullptr) {
    fail("no profile directory");
    return;
  }
  // Set only once the directory exists, since the destructor removes whatever profile_ names.
  profile_ = profile;
  int commands[2], answers[2];
  // Close-on-exec keeps the parent's ends out of the browser, which would otherwise hold the
  // writing end of its own command pipe.
  if (pipe2(commands, O_CLOEXEC) != 0) {
    fail("pipe");
    return;
  }
  if (pipe2(answers, O_CLOEXEC) != 0) {
    ::close(commands[0]);
    ::close(commands[1]);
    fail("pipe");
    return;
  }
  std::vector<std::string> args = {browser,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile_,
                                   "--accept-lang=" + languages,
                                   "--remote-debugging-pipe"};
  if (geteuid() == 0) args.push_back("--no-sandbox");  // Chromium refuses root otherwise
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("about:blank");
  pid_ = fork();
  if (pid_ == 0) {
    // Above 9 first, so that neither end already sits on 3 or 4 (dup2 onto
    // itself would keep close-on-exec).
    int in = fcntl(commands[0], F_DUPFD, 10), out = fcntl(answers[1], F_DUPFD, 10);
    dup2(in, 3);
    dup2(out, 4);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    // argv points into the strings of args, which must not change from here until execv. The list
    // has to end with a null pointer.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv failed. _exit leaves without running the test program's exit handlers
    // or flushing its copied output buffers; the parent notices through the closed pipes.
    _exit(127);
  }
  ::close(commands[0]);
  ::close(answers[1]);
  // With the child's ends closed above, the answer pipe reads as ended once the browser is gone.
  // Both ends are stored before the fork check so that the destructor closes them in that case
  // too.
  toBrowser_ = commands[1];
  fromBrowser_ = answers[0];
  if (pid_ < 0) {
    fail("fork");
    return;
  }

  // There is no page session yet, so this command and the next go to the browser itself. Attaching
  // with flatten yields the session id that later commands carry in their own sessionId field.
  std::unique_ptr<Message> target =
      call("Target.createTarget", "{\"url\":\"about:blank\"}", /*browserLevel=*/true);
  if (!target || target->json["result"]["targetId"].text.empty()) {
    fail("no page: " + error_);
    return;
  }
  std::unique_ptr<Message> attached =
      call("Target.attachToTarget",
           "{\"targetId\":" + quote(target->json["result"]["targetId"].text) + ",\"flatten\":true}",
           true);
  if (!attached || attached->json["result"]["sessionId"].text.empty()) {
    fail("cannot attach to the page");
    return;
  }
  session_ = attached->json["result"]["sessionId"].text;
  // Without this the browser sends no page events, and waitForLoad would run into its deadline.
  if (!call("Page.enable", "{}")) {
    fail("Page.enable");
    return;
  }
  // A scale factor of 1 makes one CSS pixel one image pixel, so screenshots do not depend on the
  // machine's display.
  if (!call("Emulation.setDeviceMetricsOverride",
            "{\"width\":" + std::to_string(width) +
                ",\"height\":800,\"deviceScaleFactor\":1,\"mobile\":false}")) {
    fail("window size");
    return;
  }
  ok_ = true;
}

// Asks the browser to close, waits up to 20 seconds for the process, then kills it. The profile is
// removed last, when the main process no longer writes to it.
BrowserSession::~BrowserSession() {
  if (pid_ > 0) {
    if (toBrowser_ >= 0) {
      std::string close = "{\"id\":" + std::to_string(nextId_++) + ",\"method\":\"Browser.close\"}";
      close.push_back('\0');
      ssize_t written = ::write(toBrowser_, close.data(), close.size());
      (void)written;
    }
    // The browser ends its helper processes itself; a browser that does not
    // go within its time is killed.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    // waitpid gives 0 only while the process still runs; its pid or an error ends the loop.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (millisLeft(deadline) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      // Its end closes the answer pipe: wait for that.
      pollfd p = {fromBrowser_, POLLIN, 0};
      // Waits at most a second at a time, so that the process state and the deadline are looked at
      // again even if the pipe stays silent. What is read is thrown away, which also keeps a full
      // pipe from blocking the browser.
      if (fromBrowser_ >= 0 && poll(&p, 1, std::min(millisLeft(deadline), 1000)) > 0) {
        char chunk[4096];
        if (::read(fromBrowser_, chunk, sizeof chunk) <= 0) {
          ::close(fromBrowser_);
          fromBrowser_ = -1;
        }
      } else if (fromBrowser_ < 0) {
        // The pipe has ended but the process has not yet been reaped: a short sleep avoids a busy
        // loop.
        usleep(10000);
      }
    }
  }
  if (toBrowser_ >= 0) ::close(toBrowser_);
  if (fromBrowser_ >= 0) ::close(fromBrowser_);
  if (!profile_.empty()) {
    // The overload with an error code does not throw for file system errors, which matters inside
    // a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(profile_, ignored);
  }
}

// Keeps the first reason, since later failures are often only its consequences.
void BrowserSession::fail(const std::string& why) {
  ok_ = false;
  if (error_.empty()) error_ = why;
}

// Returns the next message, or null after a failure. One read from the pipe may bring several
// messages or part of one, so buffer_ keeps the rest between calls, and complete messages in it
// are handed out before the pipe is touched again.
std::unique_ptr<BrowserSession::Message> BrowserSession::read(int timeoutMillis) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
  for (;;) {
    size_t end = buffer_.find('\0');
    if (end != std::string::npos) {
      auto message = std::make_unique<Message>();
      std::string text = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (!Parser(text).parse(message->json)) {
        fail("unreadable message from the browser");
        return nullptr;
      }
      return message;
    }
    if (fromBrowser_ < 0) return nullptr;
    pollfd p = {fromBrowser_, POLLIN, 0};
    int ready = poll(&p, 1, millisLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      fail("no answer from the browser in time");
      return nullptr;
    }
    char chunk[65536];
    // The :: is needed because the member function read hides the system call.
    ssize_t n = ::read(fromBrowser_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fail("the browser ended");
      return nullptr;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

// Sends one command and reads until the answer with the same id arrives. params is inserted as it
// stands and must already be valid JSON, with texts passed through quote. Messages read on the way
// are dropped, except that load events of this page are counted for waitForLoad.
std::unique_ptr<BrowserSession::Message> BrowserSession::call(const std::string& method,
                                                              const std::string& params,
                                                              bool browserLevel,
                                                              int timeoutMillis) {
  int id = nextId_++;
  std::string text =
      "{\"id\":" + std::to_string(id) + ",\"method\":" + quote(method) + ",\"params\":" + params;
  if (!browserLevel) text += ",\"sessionId\":" + quote(session_);
  text += "}";
  text.push_back('\0');
  // A pipe may take only part of a long message, so writing goes on from where it stopped.
  for (size_t sent = 0; sent < text.size();) {
    ssize_t n = ::write(toBrowser_, text.data() + sent, text.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fail("cannot send to the browser");
      return nullptr;
    }
    sent += static_cast<size_t>(n);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
  for (;;) {
    // Each read gets only what is left of the one deadline, so a stream of events cannot prolong
    // the wait.
    std::unique_ptr<Message> message = read(millisLeft(deadline));
    if (!message) return nullptr;
    const Json& json = message->json;
    if (json.has("id") && static_cast<int>(json["id"].number) == id) {
      if (json.has("error")) {
        fail(method + ": " + json["error"]["message"].text);
        return nullptr;
      }
      return message;
    }
    if (json["method"].text == "Page.loadEventFired" && json["sessionId"].text == session_)
      ++loads_;
  }
}

// Uses up one load event. One that call already counted satisfies the wait at once; otherwise
// messages are read until one comes, and any others are discarded.
bool BrowserSession::waitForLoad(int timeoutMillis) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
  while (loads_ == 0) {
    std::unique_ptr<Message> message = read(millisLeft(deadline));
    if (!message) return false;
    if (message->json["method"].text == "Page.loadEventFired" &&
        message->json["sessionId"].text == session_)
      ++loads_;
  }
  --loads_;
  return true;
}

bool BrowserSession::navigate(const std::string& url) {
  if (!ok_) return false;
  // Forgets loads counted earlier, which would otherwise end the wait before the new page is
  // there. It must come before call, which may itself count the new page's event.
  loads_ = 0;
  std::unique_ptr<Message> answer = call("Page.navigate", "{\"url\":" + quote(url) + "}");
  if (!answer) return false;
  // A navigation that fails, for instance on an unknown host, is still answered as a successful
  // command, with the reason in errorText.
  if (!answer->json["result"]["errorText"].text.empty()) {
    fail("navigate " + url + ": " + answer->json["result"]["errorText"].text);
    return false;
  }
  return waitForLoad(kAnswerMillis);
}

std::string BrowserSession::evaluate(const std::string& expression) {
  if (!ok_) return "";
  std::unique_ptr<Message> answer =
      call("Runtime.evaluate", "{\"expression\":" + quote(expression) + ",\"returnByValue\":true}");
  // An exception thrown by the script gives "" without calling fail, so the session stays usable.
  if (!answer || answer->json["result"].has("exceptionDetails")) return "";
  // The outer result is the command's answer, the inner one describes the value of the expression.
  const Json& value = answer->json["result"]["result"]["value"];
  switch (value.kind) {
    case Json::kString:
      return value.text;
    case Json::kNumber:
      return value.text;
    case Json::kBool:
      return value.boolean ? "true" : "false";
    default:
      return "";
  }
}

// With awaitPromise the browser holds back its answer until the promise settles, so timeoutMillis
// bounds the promise itself. Running out of time goes through fail and ends the use of this
// session, whereas a rejected promise only gives "".
std::string BrowserSession::await(const std::string& expression, int timeoutMillis) {
  if (!ok_) return "";
  std::unique_ptr<Message> answer = call(
      "Runtime.evaluate",
      "{\"expression\":" + quote(expression) + ",\"returnByValue\":true,\"awaitPromise\":true}",
      false, timeoutMillis);
  if (!answer || answer->json["result"].has("exceptionDetails")) return "";
  const Json& value = answer->json["result"]["result"]["value"];
  if (value.kind == Json::kBool) return value.boolean ? "true" : "false";
  return value.text;
}

bool BrowserSession::setFiles(const std::string& selector, const std::vector<std::string>& paths) {
  if (!ok_) return false;
  std::unique_ptr<Message> document = call("DOM.getDocument", "{}");
  if (!document) return false;
  // Node ids are numbers, so their digits go into the next command without quotes. They are
  // fetched anew on each call because they belong to the document currently loaded.
  std::string root = document->json["result"]["root"]["nodeId"].text;
  std::unique_ptr<Message> node =
      call("DOM.querySelector", "{\"nodeId\":" + root + ",\"selector\":" + quote(selector) + "}");
  if (!node) return false;
  std::string files;
  for (const std::string& path : paths) files += (files.empty() ? "" : ",") + quote(path);
  return call("DOM.setFileInputFiles", "{\"files\":[" + files + "],\"nodeId\":" +
                                           node->json["result"]["nodeId"].text + "}") != nullptr;
}

bool BrowserSession::submitAndWait(const std::string& expression) {
  if (!ok_) return false;
  // Cleared before the script runs, for the same reason as in navigate.
  loads_ = 0;
  if (!call("Runtime.evaluate", "{\"expression\":" + quote(expression) + "}")) return false;
  return waitForLoad(kAnswerMillis);
}

bool BrowserSession::screenshot(const std::string& path) {
  if (!ok_) return false;
  std::unique_ptr<Message> metrics = call("Page.getLayoutMetrics", "{}");
  if (!metrics) return false;
  // The size of the whole content, not of the window; together with captureBeyondViewport it takes
  // in what lies below the 800 pixels of window height.
  const Json& size = metrics->json["result"]["cssContentSize"];
  std::string clip = "{\"x\":0,\"y\":0,\"width\":" + size["width"].text +
                     ",\"height\":" + size["height"].text + ",\"scale\":1}";
  std::unique_ptr<Message> shot =
      call("Page.captureScreenshot",
           "{\"format\":\"png\",\"captureBeyondViewport\":true,\"clip\":" + clip + "}");
  if (!shot) return false;
  std::string png = base64Decode(shot->json["result"]["data"].text);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << png;
  // Comparing the eight-byte PNG signature also catches an answer with empty or undecodable image
  // data.
  return out.good() && png.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
}
