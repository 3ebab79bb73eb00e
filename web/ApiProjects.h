// The browser API's projects: the registry that maps ids to ApiSessions,
// the cap per browser address, and the closing of projects left empty.
//
// A project holds a session place (maxOpenSessions) and a connection place
// without holding an HTTP connection, so three anonymous POSTs used to
// shut every protocol client out for the idle limit (15 minutes). Hence:
//  - one address may have at most maxProjectsPerAddress projects that have
//    not ended, the ones still being made included (Connections::
//    perAddressCap: "auto" is a quarter of maxOpenSessions, at least 2,
//    always below it); loopback counts like any other address;
//  - a project that has received no file yet and gets no request for
//    emptyProjectSeconds (120 s; REDodorudTimeouts "emptyProject") is
//    closed, which frees its places. The burn page keeps a project it is
//    still filling alive with a light request (keepalive) meanwhile. A
//    project with files keeps the protocol's idle limit.
// Finished projects stay in the registry for a while, so that a page
// reloaded after the end still reads the result; the oldest go first.
#pragma once

#include <chrono>
#include <memory>
#include <string>

class ApiSession;

class ApiProjects {
 public:
  // A place for a project from `address` that is being made: while it
  // lives it counts against the address's cap. `ok()` false when the
  // address has as many as it may (cap() says how many).
  class Reservation {
   public:
    explicit Reservation(const std::string& address);
    ~Reservation();
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    bool ok() const { return ok_; }
    int cap() const { return cap_; }

   private:
    friend class ApiProjects;
    std::string address_;
    bool ok_ = false;
    bool counted_ = false;  // still counts (not yet handed to its project)
    int cap_ = 0;
  };

  // A request's hold on a project: the empty-project clock stands still
  // while one runs and starts again when the last one ends.
  class Use {
   public:
    explicit Use(std::shared_ptr<ApiSession> session);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    std::shared_ptr<ApiSession> session_;
  };

  // Registers a project made under `reservation`, which from then on
  // counts as the project does: until it ends.
  static void add(const std::shared_ptr<ApiSession>& session, Reservation& reservation);
  // How long an empty project may go without a request.
  static std::chrono::milliseconds emptyIdle();
  static std::shared_ptr<ApiSession> find(const std::string& id);
  // Projects from `address` that have not ended, those being made included.
  static int liveFrom(const std::string& address);
};
