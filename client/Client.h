// The protocol session every subcommand starts with: connect, switch with
// QVNP, read the greeting and the admission, speak protocol 4, tell the
// server who we are, log in when a user is given. Then one command after
// the other: each gets exactly one final OK or ERR, with any number of
// intermediate lines before it, which go to the caller's handler.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client/Connection.h"
#include "client/ServerFeatures.h"

struct Reply {
  bool ok = false;
  std::string text;  // the final line's text ("" for "OK ")
};

struct LoginData {
  std::string user;      // empty: anonymous
  std::string password;  // clear text; sent encoded, hashed by the server
  // After "Invalid password.": asks for the password again ("" gives up).
  // Set only when the password was typed at a prompt; a file or the
  // environment would give the same wrong text again.
  std::function<std::string()> askAgain;
  static constexpr int kTries = 3;
};

class Client {
 public:
  // Intermediate line handler: the whole line, kind word first.
  using LineHandler = std::function<void(const std::string& line)>;

  // Connects and reads the greeting. A refused admission ("10 users (the
  // maximum) ...", a configuration error) throws ClientFailure (server)
  // with the server's text.
  explicit Client(const ServerAddress& address);
  ~Client();

  // setProtocol 4, system, user, and login when `login.user` is set.
  void start(const LoginData& login);

  const ServerFeatures& features() const { return features_; }
  Connection& connection() { return connection_; }
  bool loggedIn() const { return loggedIn_; }

  // Sends a line and reads up to its final reply. timeoutMillis bounds the
  // wait for each line (< 0: no bound; commands that queue use that).
  Reply call(const std::string& line, const LineHandler& handler = nullptr,
             int timeoutMillis = kTimeout);
  // As call; an ERR throws ClientFailure (server) with `context` before the
  // server's text when context is given ("--copies: missing or invalid argument").
  void expectOK(const std::string& line, const std::string& context = "",
                const LineHandler& handler = nullptr, int timeoutMillis = kTimeout);
  // Reads the final reply of a command already sent.
  Reply readReply(const LineHandler& handler, int timeoutMillis = kTimeout);
  // Sends quit without waiting for anything (the server may be busy with a
  // job that it finishes on its own).
  void quitNow();
  // quit and its reply, when the server is idle.
  void quit();
  // After an ERR in the middle of raw data the server may read our bytes as
  // commands: say nothing more on this connection, just close it.
  void markOutOfStep() { quitSent_ = true; }

  static constexpr int kTimeout = 300000;

 private:
  Connection connection_;
  ServerFeatures features_;
  bool loggedIn_ = false;
  bool quitSent_ = false;
};
