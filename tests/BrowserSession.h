// A headless Chromium driven through the DevTools protocol over a pipe
// (--remote-debugging-pipe: commands on the browser's descriptor 3, answers
// and events on 4, each message a JSON text ended by a NUL byte), for tests
// that use the web pages as a person would: load a page, fill in and submit
// its form, read what the browser shows, take a screenshot.
//
// One browser per object, with a fresh profile directory and one page; the
// destructor ends the browser (by its process id) and removes the profile.
// Every wait has a deadline and waits for the browser's own events (a
// page's load event), never for a fixed time.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

class BrowserSession {
 public:
  // The installed browser ("" when there is none: Debian package chromium).
  static std::string findChromium();

  // Starts `browser` asking for pages in `languages` (an Accept-Language
  // value such as "de-DE,de") with a window `width` pixels wide; `extra`
  // are further command-line switches (such as --host-resolver-rules).
  BrowserSession(const std::string& browser, const std::string& languages, int width = 1100,
                 const std::vector<std::string>& extra = {});
  ~BrowserSession();
  BrowserSession(const BrowserSession&) = delete;
  BrowserSession& operator=(const BrowserSession&) = delete;

  // False when the browser did not start or its page could not be opened;
  // `error` says why.
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  // Loads `url` and waits for the page's load event.
  bool navigate(const std::string& url);
  // Runs a JavaScript expression in the page; its value as a text ("" for
  // undefined, and on failure).
  std::string evaluate(const std::string& expression);
  // Runs a JavaScript expression whose value is a promise and waits (up to
  // `timeoutMillis`) until it settles; its value as a text, as evaluate.
  // The page's own events end the wait, so no time is guessed.
  std::string await(const std::string& expression, int timeoutMillis = 120000);
  // Sets the files of the file input `selector` to `paths` (a directory
  // for an input that takes folders), as a person choosing them would.
  bool setFiles(const std::string& selector, const std::vector<std::string>& paths);
  // Runs JavaScript that submits a form (or follows a link) and waits for
  // the load event of the page that comes back.
  bool submitAndWait(const std::string& expression);
  // The text the page shows (document.body.innerText).
  std::string shownText() { return evaluate("document.body ? document.body.innerText : ''"); }
  // Writes a PNG of the whole page (not only the window) to `path`.
  bool screenshot(const std::string& path);

 private:
  struct Message;
  // Sends a command (to the page's session unless `browserLevel`) and
  // returns its answer; events that arrive meanwhile are counted.
  std::unique_ptr<Message> call(const std::string& method, const std::string& params,
                                bool browserLevel = false, int timeoutMillis = 60000);
  std::unique_ptr<Message> read(int timeoutMillis);
  bool waitForLoad(int timeoutMillis);
  void fail(const std::string& why);

  pid_t pid_ = -1;
  int toBrowser_ = -1, fromBrowser_ = -1;
  std::string profile_, buffer_, session_, error_;
  int nextId_ = 1;
  int loads_ = 0;  // page load events seen and not yet waited for
  bool ok_ = false;
};
