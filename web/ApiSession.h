// One project of the browser API, served by an ordinary client-protocol
// connection handler: the API talks to it over a socket pair with the same
// commands lumbrin sends (setProtocol, login, newSession, putFile,
// putTrack, set..., burnSession), so a job started from the page is a job
// like any other: it waits in the writer queues with the protocol clients,
// counts as a connection, shows on the status page and goes into the
// activity logs. One implementation of burning, two ways in.
//
// The handler runs on a thread of its own, started through the starter the
// daemon installs (the web floor cannot build the burn layer's handler
// itself). A reader thread collects every line the handler sends; commands
// wait for their final line among them, and the lines of the burn job are
// turned into events (JobEvents) for the event streams.
//
// The object is shared: the API's registry, the reader thread and every
// request that uses it hold it. The handler's end of the pair closes when
// the handler ends; this end when the last holder lets go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "web/JobEvents.h"

class ApiSession : public std::enable_shared_from_this<ApiSession> {
 public:
  // Runs a connection handler on `fd` and closes it afterwards, on a new
  // thread; `peer` is the browser's address, which the handler shows for
  // its jobs (a socket pair has none). Installed once by the daemon before
  // the first connection.
  using Starter = std::function<void(int fd, const std::string& peer)>;
  static void setStarter(Starter starter);

  struct Reply {
    bool ok = false;
    std::string text;                // the final line's text
    std::vector<std::string> lines;  // the lines before it
    bool cut = false;                // the body ended before all its bytes came
  };

  // Connects a handler and reads its greeting. `error` and false when the
  // server refused (configuration error, too many users) or no handler can
  // be started.
  static std::shared_ptr<ApiSession> connect(std::string& error, const std::string& peer = "");
  ~ApiSession();
  ApiSession(const ApiSession&) = delete;
  ApiSession& operator=(const ApiSession&) = delete;

  const std::string& id() const { return id_; }
  // The feature summary of the greeting ("HINT ..." texts without "HINT ").
  const std::vector<std::string>& features() const { return features_; }
  // The account that owns it ("" for anonymous use).
  const std::string& owner() const { return owner_; }
  void setOwner(const std::string& owner) { owner_ = owner; }
  // The address of the browser that made it (the per-address cap).
  const std::string& address() const { return address_; }
  void setAddress(const std::string& address) { address_ = address; }

  // Requests that use the project hold it (ApiProjects::Use); the empty
  // project's idle time counts from the end of the last one.
  void beginUse();
  void endUse();
  // While the project has no file, no job and no request and has not
  // ended: when it has been idle for `idle` (the end of its last request
  // and `idle`). Nothing otherwise.
  std::optional<std::chrono::steady_clock::time_point> emptyUntil(
      std::chrono::milliseconds idle) const;

  // Sends one command line (no line feed) and waits for its final line.
  // Reply.ok false with "connection closed" when the handler has gone.
  Reply command(const std::string& line);
  // The same for a command that may wait long (newSession waits for a
  // session place) on behalf of the HTTP client on `clientFd`: when that
  // client hangs up meanwhile, the wait is ended (any line read during it
  // cancels it) and `gone` is set; the project is then of no use.
  Reply commandWhileConnected(const std::string& line, int clientFd, bool& gone);
  // A command that announces `size` raw bytes (putTrack), followed by those
  // bytes as `read` gives them (it returns how many it put into the buffer,
  // 0 at the end of the body). The body goes to the handler as it comes,
  // also after an early refusal (the handler then reads and drops what it
  // was promised). Nothing is ever made up for a body that ends early
  // (Reply.cut): the handler's input is closed instead, so its command
  // fails, the handler ends and its temporary session is deleted with it;
  // upload then returns once the handler has ended (waiting a minute at
  // most). `received` tells how many bytes came from `read`.
  Reply upload(const std::string& line, long long size,
               const std::function<long(char*, long)>& read, long long& received);
  // Stores the file `name` (encoded for the protocol) of `size` bytes from
  // `read` in pieces: putFileStart, one putFileContinue per piece once the
  // piece has arrived, and putFileEnd with mode 644 and `mtime`, which also
  // closes the file when the body ended early or a piece was refused. So a
  // body that ends early leaves the protocol in step and the project usable
  // with only the bytes that came written; the caller removes the part.
  // Reply.ok false when the handler refused (the file may exist in part);
  // Reply.cut when the body ended early (ok unless a piece was refused).
  Reply putFile(const std::string& name, long long size, long long mtime,
                const std::function<long(char*, long)>& read, long long& received);

  // Counters of what was stored (the API refuses to burn an empty project).
  void countStored();
  int stored() const;
  // Claims the project for a kind of content: "data" (files), "audio"
  // (tracks) or "image" (one ISO image). An image project holds the image
  // alone; files and audio tracks may share a project (a mixed-mode CD).
  // False when `kind` does not fit what was stored.
  bool claim(const std::string& kind);

  // Starts `line` (burnSession or blank) as the job; its lines become the
  // events. False when a job was already started.
  bool startJob(const std::string& line);
  bool jobStarted() const;
  // Waits until the job has produced at least one event; the first event.
  std::string firstEvent();
  // Event number `index` (from 0) of the job, waiting for it; false when
  // the job ended (or the handler went away) before it came.
  bool event(size_t index, std::string& out);
  // The same, waiting until `deadline` at most.
  enum class Next { kEvent, kEnd, kTimeout };
  Next eventBefore(size_t index, std::string& out, std::chrono::steady_clock::time_point deadline);
  // True while the job waits for a writer or a medium (Cancel works).
  bool waiting() const;
  // Cancels a waiting job: any line read during the wait ends it.
  bool cancel();
  // Ends the handler (quit) unless a job runs.
  void close();
  bool ended() const;

 private:
  ApiSession(int fd, std::string id);
  void readLoop();
  bool send(const std::string& bytes);
  bool send(const char* bytes, size_t count);
  // The checks every command makes first: an empty text when the handler
  // takes commands, else the reason it does not.
  std::string refusal() const;
  // Sends `line` (a line feed is added) and, when `count` > 0, `count` bytes
  // after it; the index from which its final line is looked for, -1 when the
  // handler has gone. Callers hold commandMutex_.
  long sendCommand(const std::string& line, const char* bytes = nullptr, size_t count = 0);
  // Waits for the final line at or after `from` (-1: none will come) and
  // makes it a Reply.
  Reply replyFrom(long from);
  // Index of the first final line at or after `from` (waits); -1 when the
  // handler ended first.
  long waitFinal(size_t from);
  // Waits until the handler has ended, at most `limit`.
  void waitEnded(std::chrono::milliseconds limit);

  const int fd_;
  const std::string id_;
  std::string owner_;
  std::string address_;
  int users_ = 0;                                  // guarded by mutex_
  std::chrono::steady_clock::time_point lastUse_;  // guarded by mutex_
  std::vector<std::string> features_;
  int stored_ = 0;    // guarded by mutex_
  std::string kind_;  // guarded by mutex_

  std::mutex commandMutex_;  // one command at a time
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;   // guarded by mutex_
  std::vector<std::string> events_;  // guarded by mutex_
  JobEvents job_;                    // guarded by mutex_
  long jobStart_ = -1;               // guarded by mutex_; line index of the job
  bool ended_ = false;               // guarded by mutex_
  bool quitSent_ = false;            // guarded by mutex_
};
