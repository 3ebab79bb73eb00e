#include "web/HTTPServer.h"

#include <strings.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/ProductInfo.h"
#include "core/Timeouts.h"
#include "os/InputStream.h"
#include "os/PrintWriter.h"
#include "os/Socket.h"
#include "protocol/Connections.h"
#include "web/ApiServer.h"
#include "web/ErrorPage.h"
#include "web/FileCache.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/PageBuilder.h"

namespace {

// These five are read without a lock while requests are served, so the setters must have finished
// before the first connection. Each is tested before its call: an unset hook is skipped, and
// without a protocol handler a QVNP request ends in the 501 answer.
std::function<void(Socket&)> clientProtocolHandler;             // set once at start-up
std::function<void()> requestParsedHook;                        // set once at start-up
std::function<void(const String&, const String&)> formHandler;  // set once at start-up
std::function<void()> formSaved;                                // set once at start-up
std::function<void()> formPause;                                // set once at start-up
std::mutex editorMutex;                                         // serialises editor posts

bool exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

bool endsWith(const std::string& text, std::string_view end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A text shorter than the start compares as unequal, so no length test is needed.
bool startsWith(const std::string& text, std::string_view start) {
  return text.compare(0, start.size(), start) == 0;
}

int hexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string httpDir() { return Config::get().active(setting::httpDir).str(); }

// A URI the server may look up below httpDir.
bool acceptable(const std::string& uri) {
  // Two dots in a row are refused wherever they stand, so a harmless name such as "/a..b.txt" is
  // turned down as well.
  return startsWith(uri, "/") && uri.find("..") == std::string::npos;
}

}  // namespace

void HTTPServer::setClientProtocolHandler(std::function<void(Socket&)> handler) {
  clientProtocolHandler = std::move(handler);
}

void HTTPServer::setRequestParsedHook(std::function<void()> hook) {
  requestParsedHook = std::move(hook);
}

// The handler applies the form, saved runs only if neither it nor the reload threw, and pause runs
// after every post, failed ones included, once the editor lock is released.
void HTTPServer::setFormHandler(std::function<void(const String&, const String&)> handler,
                                std::function<void()> saved, std::function<void()> pause) {
  formHandler = std::move(handler);
  formSaved = std::move(saved);
  formPause = std::move(pause);
}

// Looks for files below dir at every call, so installing or removing a jar takes effect without a
// restart. A URI that no rule matches comes back unchanged.
std::string HTTPServer::rewrite(const std::string& uri, const std::string& dir) {
  std::string result = uri;
  if (endsWith(uri, ".html")) {
    if (uri == "/Lumbrin/4netscape.html" && !exists(dir + "/Lumbrin/4netscape/swing.jar"))
      result = "/Lumbrin/4netscape/swing.html";
    // The tests look at the original uri, not at result, so for 4netscape.html a missing
    // Lumbrin.jar or version file overrides the swing page chosen above.
    if (uri == "/Lumbrin/4netscape.html" || endsWith(uri, "/4MJR.html") ||
        endsWith(uri, "/4pluginIE.html") || endsWith(uri, "/4pluginRSA.html")) {
      if (!exists(dir + "/Lumbrin/4pluginRSA/Lumbrin.jar") ||
          !exists(dir + "/Lumbrin/4pluginRSA/version-" + product::kVersion))
        result = "/Lumbrin/4pluginRSA/info.html";
    }
  }
  // The order matters: "/" first becomes "/index.html" and then "/status.html", while "/docs/"
  // stops at "/docs/index.html".
  if (endsWith(result, "/")) result += "index.html";
  if (result == "/index.html") result = "/status.html";
  return result;
}

// Turns a URL-encoded form into lines of name=value: "a=1&b=x+y%21" becomes "a=1" and "b=x y!",
// since %21 is 2 * 16 + 1 = 33. Malformed input never fails; it is copied or replaced.
std::string HTTPServer::decodeForm(std::string_view body) {
  std::string text;
  text.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c == '&') {
      text += '\n';
    } else if (c == '\r') {
      text += '\n';
      // A CR LF pair gives one line end, not two.
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
    } else if (c == '+') {
      text += ' ';
    } else if (c == '%' && i + 2 < body.size()) {
      int high = hexDigit(body[i + 1]), low = hexDigit(body[i + 2]);
      int byte = (high < 0 || low < 0) ? -1 : high * 16 + low;
      // Only ASCII comes through: %C3 is 195 and turns into "_", as does a pair that is not
      // hexadecimal.
      text += (byte < 0 || byte >= 128) ? '_' : static_cast<char>(byte);
      i += 2;
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}

std::string HTTPServer::maskPasswords(const std::string& form) {
  // The scan of the form handler's pair splitting, copying the text and
  // leaving out the values of the password fields.
  std::string out;
  out.reserve(form.size());
  // Everything before copied is already in out; the text between copied and at is still owed to
  // it.
  size_t at = 0, copied = 0;
  while (at < form.size()) {
    while (at < form.size() && (form[at] == '\n' || form[at] == ' ')) ++at;
    size_t name = at;
    while (at < form.size() && form[at] != '\n' && form[at] != ' ' && form[at] != '=') ++at;
    std::string key = form.substr(name, at - name);
    while (at < form.size() && form[at] == ' ') ++at;
    // A word without "=" is no field. Scanning resumes at the next word, so "a b=1" yields the
    // field b.
    if (at >= form.size() || form[at] != '=') continue;
    size_t value = ++at;
    while (at < form.size() && form[at] != '\n') ++at;
    for (const char* secret : {"password", "newPassword", "newPassword2"}) {
      if (strcasecmp(key.c_str(), secret) != 0) continue;
      // This piece reaches up to and including the "=", so "password=xyz" is logged as
      // "password=...", which hides the length too.
      out.append(form, copied, value - copied);
      out += "...";
      copied = at;
      break;
    }
  }
  out.append(form, copied, std::string::npos);
  return out;
}

// Reads the digits after the first "=": "/status.html?interval=30" gives 30, and no "=" or no
// digit gives 0.
int HTTPServer::parseInterval(const std::string& uri) {
  size_t equals = uri.find('=');
  if (equals == std::string::npos) return 0;
  long long value = 0;
  for (size_t i = equals + 1; i < uri.size() && uri[i] >= '0' && uri[i] <= '9'; ++i) {
    value = value * 10 + (uri[i] - '0');
    // Checked after each digit, so a very long number is capped before it can overflow.
    if (value > kMaxInterval) return kMaxInterval;
  }
  return static_cast<int>(value);
}

std::string HTTPServer::accessLine(const String& peer, const HTTPRequest& request, int status,
                                   long long bytes) {
  time_t now = ::time(nullptr);
  // localtime_r fills this local struct; localtime would share one static buffer among threads.
  struct tm local;
  localtime_r(&now, &local);
  char date[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
  snprintf(date, sizeof date, "%d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
           local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return peer.str() + " - - [" + date + "] \"" + request.method().str() + " " +
         request.uri().str() + " " + request.protocol().str() + "\" " + std::to_string(status) +
         " " + std::to_string(bytes);
}

void HTTPServer::answer(HTTPResponse& response, HTTPRequest& request, PrintWriter& out,
                        bool headOnly) {
  ErrorPage::dress(response, request);
  // The whole answer has a time of its own, by its size: a peer that takes
  // a little now and then cannot keep the thread, the file and the
  // descriptor for ever.
  long long size = static_cast<long long>(response.body().size()) +
                   (headOnly ? 0 : response.fileSize());
  out.setDeadline(std::chrono::steady_clock::now() + Timeouts::get().answerLimit(size));
  if (headOnly)
    response.sendHeader(out);
  else
    response.send(out);
  LOG_PRINT(
      1, String(accessLine(socket_.peerName(), request, response.status(), response.bytesSent())));
}

namespace {

// Fills `response` for `uri`: the page through the template engine, or the
// file; a file of at most `inMemory` bytes comes from the file cache. Throws
// Exception* when neither can be had.
void prepare(HTTPResponse& response, HTTPRequest& request, std::string uri,
             long long inMemory = 0) {
  int interval = 0;
  if (startsWith(uri, "/status.html?interval=")) {
    interval = HTTPServer::parseInterval(uri);
    uri = "/status.html";
  }
  // Reloading the status page retries a configuration that failed; the page
  // then shows the state the retry left.
  if (uri == "/status.html" && Config::get().reloadState().state > 99) Connections::reloadIfIdle();
  std::string path = httpDir() + "/" + uri;
  while (endsWith(path, "/")) path.pop_back();
  // One look at the path serves both the directory rule and the file cache.
  struct stat info;
  bool known = ::stat(path.c_str(), &info) == 0;
  if (known && S_ISDIR(info.st_mode)) {
    path += "/index.html";
    known = false;
  }
  // The includes and message tables (head, header, menu, messages_de, ...)
  // are pieces of pages, not pages: a file name without a dot is not served.
  if (path.find('.', path.rfind('/') + 1) == std::string::npos)
    throw new Exception(String("not a page: " + uri));
  if (endsWith(path, ".html") || endsWith(path, ".jnlp")) {
    std::string page = PageBuilder::buildPage(path, request, uri, interval);
    response.setContent(std::move(page),
                        endsWith(path, ".html") ? "text/html" : "application/x-java-jnlp-file");
  } else if (auto text = inMemory > 0
                             ? FileCache::readSmall(path, inMemory, known ? &info : nullptr)
                             : nullptr) {
    response.setContent(std::move(text), HTTPResponse::contentType(path));
  } else {
    response.setFile(path);
  }
}

}  // namespace

// Fills the response but sends nothing. An Exception* from the preparation ends here as a 404, so
// the caller has an answer to send in either case.
void HTTPServer::prepareGet(HTTPRequest& request, const String& peer, HTTPResponse& response,
                            long long inMemory) {
  LOG_PRINT(4, STR + peer + " <" + request.method() + "> <" + request.uri() + "> <" +
                   request.protocol() + ">");
  std::string uri = rewrite(request.uri().str(), httpDir());
  // Tested after the rewriting, so it judges the URI that is really looked up.
  if (!acceptable(uri)) {
    response.notFound();
    return;
  }
  try {
    prepare(response, request, uri, inMemory);
    theLog.print(4, "HTTPServer::run() OK");
  } catch (Exception* e) {
    // Exceptions are thrown with new, so the handler owns the object and has to delete it; the
    // unique_ptr does that on leaving the block.
    std::unique_ptr<Exception> owned(e);
    LOG_PRINT(4, STR + "HTTPServer::run() " + e->getMessage());
    response.notFound();
  }
}

bool HTTPServer::answerFromMemory(HTTPRequest& request, const String& peer, long long maxFile,
                                  Prepared& prepared) {
  bool head = request.isMethod("HEAD");
  if ((!head && !request.isMethod("GET")) || ApiServer::handles(request)) return false;
  HTTPResponse response;
  prepareGet(request, peer, response, maxFile);
  if (!head && response.fileSize() > maxFile) return false;
  ErrorPage::dress(response, request);
  response.render(head, prepared.header, prepared.body);
  prepared.status = response.status();
  return true;
}

HTTPServer::Prepared HTTPServer::serviceUnavailable(HTTPRequest& request) {
  HTTPResponse response;
  response.setStatus(503);
  response.setContent(HTTPResponse::errorPage(503, response.statusText()), "text/html");
  ErrorPage::dress(response, request);
  Prepared prepared;
  response.render(request.isMethod("HEAD"), prepared.header, prepared.body);
  prepared.status = response.status();
  return prepared;
}

// Takes uri as given, without rewriting, and lets an Exception* from the preparation pass to the
// caller, unlike prepareGet.
void HTTPServer::serve(HTTPRequest& request, const std::string& uri, PrintWriter& out) {
  HTTPResponse response;
  prepare(response, request, uri);
  answer(response, request, out, request.isMethod("HEAD"));
}

void HTTPServer::handlePost(HTTPRequest& request, PrintWriter& out) {
  LOG_PRINT(2, STR + "POST " + request.uri());
  // Held from before the form is applied until the page is built and the editor values are reset,
  // so that no other post mixes its values into this page.
  std::unique_lock<std::mutex> guard(editorMutex);
  Config& config = Config::get();
  HTTPResponse response;
  try {
    // The body is read only when its announced length is sane, and never
    // beyond it; it must arrive in full within kBodyTimeout. A form applied
    // from a cut body could set half a configuration, so a short body fails.
    int length = request.contentLength();
    if (length < 0) throw new Exception("POST body length %d", length);
    if (length > kMaxPostBody) throw new Exception("POST body of %d bytes is too long", length);
    std::string body;
    body.reserve(length);
    char chunk[4096];
    // One deadline covers the whole body, so a peer sending single bytes cannot extend it.
    auto deadline = std::chrono::steady_clock::now() + kBodyTimeout;
    InputStream& in = socket_.input();
    while (static_cast<int>(body.size()) < length) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Bytes that have already arrived are still read after the deadline; only a wait for more
      // fails.
      if (in.available() == 0 &&
          (left.count() <= 0 || !in.waitForInput(static_cast<int>(left.count()))))
        throw new Exception("POST body: timeout");
      // Never asks for more than is missing: with 5000 announced and 4096 read, the next read
      // wants at most 904.
      int want = std::min<int>(sizeof chunk, length - static_cast<int>(body.size()));
      int n = in.read(chunk, want);
      if (n <= 0) throw new Exception("POST body cut short");
      body.append(chunk, n);
    }
    std::string form = decodeForm(body);
    LOG_PRINT(5, STR + "HTTPServer::run() form " + maskPasswords(form));
    // A rejected form is logged and the page is still built below; only a bad body or a page that
    // cannot be had leads to the 501.
    try {
      if (formHandler) formHandler(String(form), socket_.peerName());
      Connections::reloadIfIdle();
      if (formHandler && formSaved) formSaved();
    } catch (Exception* e) {
      std::unique_ptr<Exception> owned(e);
      LOG_PRINT(5, e->getMessage());
    }
    // The password typed into the form never reaches the answer page.
    config.setEditorValue("password", String(""));
    std::string uri = rewrite(request.uri().str(), httpDir());
    if (!acceptable(uri)) {
      response.notFound();
    } else {
      prepare(response, request, uri);
    }
    // Only after prepare, since the page is built while the editor values are still set; the
    // failure path resets them too, so none leak into the next post.
    config.resetEditorValues();
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    LOG_PRINT(5, STR + "HTTPServer::run() POST " + e->getMessage());
    config.resetEditorValues();
    // Released before the pause here as well, so a failed post does not hold up the next editor.
    guard.unlock();
    if (formPause) formPause();
    HTTPResponse failed;
    failed.notImplemented();
    answer(failed, request, out, false);
    return;
  }
  // The answer is built: sending it (to a peer that may read slowly) and the
  // pause of a wrong password hold up no other editor.
  guard.unlock();
  if (formPause) formPause();
  answer(response, request, out, false);
}

void HTTPServer::run() {
  theLog.printf4("HTTPServer::run() start %d", socket_.descriptor());
  PrintWriter out(socket_.descriptor());
  // A parse failure leaves without an answer.
  HTTPRequest request(socket_.input(), Timeouts::get().httpRequest);
  // The hook is skipped for QVNP, so it sees web requests only.
  if (requestParsedHook && !request.isMethod("QVNP")) requestParsedHook();
  try {
    if (!request.isMethod("QVNP") && ApiServer::handles(request)) {
      // Closed before the socket is handed over, since from here on the API server does the
      // talking; the early return skips the common ending.
      out.close();
      ApiServer::serve(request, socket_);
      return;
    }
    if (request.isMethod("GET") || request.isMethod("HEAD")) {
      HTTPResponse response;
      prepareGet(request, socket_.peerName(), response);
      answer(response, request, out, request.isMethod("HEAD"));
    } else if (request.isMethod("QVNP") && clientProtocolHandler) {
      out.close();
      clientProtocolHandler(socket_);
      theLog.print(5, "~ServerPro()");
      return;
    } else if (request.isMethod("POST") && request.uri().startsWith("/config/")) {
      handlePost(request, out);
    } else {
      HTTPResponse response;
      response.notImplemented();
      answer(response, request, out, false);
    }
  } catch (Exception* e) {
    // Only the writer throws here (the peer stopped reading): the answer is
    // abandoned.
    std::unique_ptr<Exception> owned(e);
    LOG_PRINT(4, STR + "HTTPServer::run() " + e->getMessage());
  }
  theLog.print(4, "HTTPServer::run() end");
  out.close();
}
