/*
 * Runs the line protocol: a command goes out, intermediate lines go to the handler, and the first
 * OK or ERR ends the exchange. The constructor reads the greeting through the same readReply, so
 * the features are known before start sends the first command. quitSent_ is shared by quit,
 * quitNow and markOutOfStep, which keeps the client from sending a second quit, or one after an
 * interrupted read.
 */
#include "client/Client.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "client/ArgumentEncoder.h"
#include "client/ClientFailure.h"

namespace {
// Fills reply only for a final line. "ERR disk full" gives ok = false and the text "disk full", a
// bare "OK" gives an empty text, and "OKAY" is not final because the blank is missing.
bool isFinal(const std::string& line, Reply& reply) {
  if (line == "OK" || line.rfind("OK ", 0) == 0) {
    reply.ok = true;
  } else if (line == "ERR" || line.rfind("ERR ", 0) == 0) {
    reply.ok = false;
  } else {
    return false;
  }
  size_t blank = line.find(' ');
  reply.text = blank == std::string::npos ? "" : line.substr(blank + 1);
  return true;
}
}  // namespace

Client::Client(const ServerAddress& address) : connection_(address) {
  connection_.switchToClientProtocol();
  // A server that says nothing within this time is not the server we want.
  Reply admission = readReply([this](const std::string& line) { features_.take(line); }, 30000);
  if (!admission.ok)
    throw new ClientFailure(exitcode::kServer, "server refused the connection: " + admission.text);
}

Client::~Client() = default;

void Client::start(const LoginData& login) {
  expectOK("setProtocol 4", "setProtocol");
  utsname system = {};
  if (uname(&system) == 0)
    call("system " + ArgumentEncoder::encode(system.sysname) + " " +
         ArgumentEncoder::encode(system.release));
  // The replies to system and user are ignored, so an ERR there does not stop the login. A user id
  // without a passwd entry is sent as "unknown".
  passwd* me = getpwuid(getuid());
  std::string name = me != nullptr && me->pw_name != nullptr ? me->pw_name : "unknown";
  call("user " + std::to_string(getuid()) + " " + ArgumentEncoder::encode(name));
  if (!login.user.empty()) {
    std::string password = login.password;
    Reply reply;
    // Allows three logins in all: the given password and two typed ones. An empty answer leaves
    // the loop with the last refusal still in reply, which the failure below then reports.
    for (int attempt = 1;; ++attempt) {
      reply = call("login " + ArgumentEncoder::encode(login.user) + " " +
                   ArgumentEncoder::encode(password));
      if (reply.ok || reply.text != "Invalid password." || !login.askAgain ||
          attempt >= LoginData::kTries)
        break;
      password = login.askAgain();
      if (password.empty()) break;
    }
    if (!reply.ok)
      throw new ClientFailure(exitcode::kServer,
                              "login as " + login.user + " failed: " + reply.text);
    loggedIn_ = true;
  }
}

Reply Client::readReply(const LineHandler& handler, int timeoutMillis) {
  Reply reply;
  std::string line;
  for (;;) {
    // The limit starts anew for each line, so a command that keeps reporting may run longer than
    // timeoutMillis.
    Connection::Read r = connection_.readLine(line, timeoutMillis, true);
    if (r == Connection::Read::kTimeout)
      throw new ClientFailure(exitcode::kConnection,
                              "no answer from " + connection_.address().text() + " (timed out)");
    if (r == Connection::Read::kInterrupted) {
      // The command's reply is still outstanding and will not be read, so no quit may follow it.
      markOutOfStep();
      throw new ClientFailure(exitcode::kInterrupted, "interrupted");
    }
    if (isFinal(line, reply)) return reply;
    if (handler) handler(line);
  }
}

Reply Client::call(const std::string& line, const LineHandler& handler, int timeoutMillis) {
  // The server reads at most 1023 bytes as one command; more would be cut
  // into pieces that each run as a command of their own.
  if (line.size() > 1023)
    throw new ClientFailure(exitcode::kLocalFile,
                            "command too long for the server: " + line.substr(0, 60) + "...");
  connection_.sendLine(line);
  return readReply(handler, timeoutMillis);
}

void Client::expectOK(const std::string& line, const std::string& context,
                      const LineHandler& handler, int timeoutMillis) {
  Reply reply = call(line, handler, timeoutMillis);
  if (!reply.ok)
    throw new ClientFailure(exitcode::kServer,
                            context.empty() ? reply.text : context + ": " + reply.text);
}

void Client::quitNow() {
  if (quitSent_) return;
  quitSent_ = true;
  try {
    connection_.sendLine("quit");
  } catch (Exception* e) {
    delete e;  // the server has gone already: nothing left to end
  }
}

void Client::quit() {
  if (quitSent_) return;
  quitSent_ = true;
  try {
    connection_.sendLine("quit");
    // A failure here is dropped, so a lost goodbye does not change the exit status of finished
    // work.
    readReply(nullptr, 5000);
  } catch (Exception* e) {
    delete e;
  }
}
