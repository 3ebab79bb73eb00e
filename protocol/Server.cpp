#include "protocol/Server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/ProductInfo.h"
#include "core/Timeouts.h"
#include "os/File.h"
#include "os/Process.h"
#include "protocol/ActivityLog.h"
#include "protocol/Connections.h"
#include "protocol/Session.h"
#include "protocol/Store.h"

namespace {

// localtime_r fills a struct of the caller, so connection threads can format times at once without
// sharing localtime's static buffer.
std::string timeText(time_t when) {
  struct tm local;
  localtime_r(&when, &local);
  char text[80];
  snprintf(text, sizeof text, "%04d%02d%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
           local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

constexpr int kMaxReply = 8192;  // 8191 bytes and the NUL

// "15 minutes", or "90 seconds" for a time that is no whole number of minutes.
std::string durationText(std::chrono::milliseconds wait) {
  long long ms = wait.count();
  if (ms % 60000 == 0) return std::to_string(ms / 60000) + " minutes";
  // Rounds up, so a started second counts: 1500 ms gives (1500 + 999) / 1000 = 2 seconds.
  return std::to_string((ms + 999) / 1000) + " seconds";
}

// The result is an absolute point in time, so a read that should get the full limit again needs a
// new call.
CommandInput::Clock::time_point after(std::chrono::milliseconds wait) {
  return CommandInput::Clock::now() + wait;
}

}  // namespace

Server::Server(int fd, std::string preloaded)
    : clientNumber_(Connections::enter()),
      startTime_(time(nullptr)),
      fd_(fd),
      out_(fd, Timeouts::get().write) {
  options_.reset(protocol_);
  LOG_PRINT(2, STR + "Server::Server started " + timeText(startTime_));

  struct sockaddr_in peer;
  socklen_t length = sizeof peer;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
      peer.sin_family == AF_INET) {
    char address[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address)) {
      peerName_ = address;
      LOG_PRINT(
          2, STR + "peerName <" + peerName_ + "> port = " + static_cast<int>(ntohs(peer.sin_port)));
      Connections::enterFrom(peerName_);
      countedFrom_ = peerName_;
    }
    // Replies go out when they are due (held ones are sent in batches), so
    // Nagle's algorithm has nothing to gather: it would only hold the last
    // reply of a file back until the client's delayed acknowledgement, tens
    // of milliseconds for every file a client uploads.
    int noDelay = 1;
    if (setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay) != 0)
      LOG_PRINT(1, STR + "setsockopt TCP_NODELAY: " + strerror(errno));
  }
  int on = 1;
  if (setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
    LOG_PRINT(1, STR + "setsockopt SO_KEEPALIVE: " + strerror(errno));
  inStream_ = std::make_unique<CommandInput>(fd_, std::move(preloaded));
  inStream_->onWait([this] { flushHeldReplies(); });
}

Server::~Server() {
  inStream_.reset();
  // The session refers to this handler: it goes first.
  session_.reset();
  // Nothing may leave a destructor: a failure here is logged.
  try {
    if (!temporarySession_.empty())
      if (std::shared_ptr<Store> store = Store::current()) store->removeSession(temporarySession_);
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    LOG_PRINT(1, STR + "Server::~Server: " + e->getMessage());
  }
  closeProject();
  ActivityLog::instance().logConnection(startTime_, loginName_, bytesReceived_);
  Connections::leaveFrom(countedFrom_);
  Connections::leave();
  LOG_PRINT(2, STR + "Server::~Server terminated " + timeText(time(nullptr)));
}

void Server::serve() {
  greetClient();
  while (!quit_) readCommand();
  // The loop can end with a reply still held: a putFile whose upload stalls sets quit_, and the
  // ERR that follows is held like any putFile reply.
  flushHeldReplies();
}

void Server::greetClient() {
  sendLine("INFO", "%s %s %s", product::kName, product::kEdition, product::kVersion);
  sendFeatureSummary();
  Config& config = Config::get();
  if (File greeting(config.greetingFile(), "re"); greeting) {
    char line[1024];
    while (fgets(line, sizeof line, greeting.get())) {
      line[strcspn(line, "\n")] = '\0';
      toClient("INFO", line);
    }
  }
  ++openCommands_;
  if (config.inError()) {
    char host[4096] = "localhost";
    if (gethostname(host, sizeof host) != 0) strcpy(host, "localhost");
    host[sizeof host - 1] = '\0';
    replyERR("server configuration error - see http://%s:%d/ for details", host,
             config.active(setting::portNo));
    quit_ = true;
    return;
  }
  int limit = config.active(setting::maxOpenConnections);
  // One address may not take every place either (ten idle clients of one
  // host would hold them all until their idle limit).
  int perAddress =
      Connections::perAddressCap(config.active(setting::maxConnectionsPerAddress), limit);
  if (Connections::liveCount() > limit) {
    replyERR("%d users (the maximum) are already connected", limit);
    quit_ = true;
  } else if (!countedFrom_.empty() && Connections::liveCountFrom(countedFrom_) > perAddress) {
    Connections::logRefusal(countedFrom_, perAddress);
    replyERR("%d connections from %s (the most for one address) are already open", perAddress,
             countedFrom_.c_str());
    quit_ = true;
  } else {
    replyOK("connected");
  }
}

void Server::readCommand() {
  // filterCancel() may already have read the next command into lineStr_; it is then used as it
  // stands.
  if (commandBuffered_) {
    commandBuffered_ = false;
  } else {
    // The idle limit: an admitted client that sends no complete line for
    // this long while none of its jobs runs (jobs run inside a command, so
    // never here) holds a connection place, maybe a session place, and
    // delays a pending reload. It is told and closed.
    const std::chrono::milliseconds idle = Timeouts::get().idle;
    switch (inStream_->readLine(lineStr_, sizeof lineStr_, after(idle))) {
      case CommandInput::LineResult::kLine:
        break;
      case CommandInput::LineResult::kOverlong:
        lineOverlong_ = true;
        break;
      case CommandInput::LineResult::kTimeout:
        LOG_PRINT(2, STR + "Server::readCommand: idle for " + durationText(idle).c_str());
        // No command is being executed, so the reply that sendFinal() demands is opened by hand.
        ++openCommands_;
        replyERR("no command for %s, connection closed", durationText(idle).c_str());
        quit_ = true;
        return;
      case CommandInput::LineResult::kEnd:
        theLog.print(3, "fgets(..., inStream) == NULL");
        quit_ = true;
        return;
    }
  }
  if (lineOverlong_) {
    // One answer for the whole line; its rest is skipped up to its line
    // end by the next read, never executed.
    lineOverlong_ = false;
    ++openCommands_;
    replyERR("command line too long (more than %d bytes)", kLineSize - 1);
    return;
  }
  lineStr_[strcspn(lineStr_, "\r\n")] = '\0';
  // Runs after the line end was cut off, so that does not count, but a tab does. Bytes from 0x80
  // on pass whether char is signed or not, which lets UTF-8 names through.
  for (const char* c = lineStr_; *c; ++c) {
    if (*c >= 1 && *c <= 31) {
      ++openCommands_;
      replyERR("command contains control-characters");
      quit_ = true;
      return;
    }
  }
  try {
    executeCommand();
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    discardOwedBytes();
    LOG_PRINT(1, STR + "exception: " + e->getMessage());
    // The message can contain client text, so it is passed as an argument, never as the format.
    replyERR("%s", e->what());
  }
  // Cleared for replies sent outside a command, such as the idle time-out, which have to go out at
  // once.
  holdReply_ = false;
  // A command that ended without reading all it announced must not leave raw
  // bytes behind to be read as commands.
  discardOwedBytes();
}

void Server::sendReply(const char* kind, const char* format, va_list args, bool final) {
  char text[kMaxReply];
  vsnprintf(text, sizeof text, format, args);
  // A second line would reach the client as a reply of its own, so the text ends at its first
  // newline.
  text[strcspn(text, "\n")] = '\0';
  writeLine(std::string(kind) + " " + text + "\n", final || Process::runningOnThisThread() == 0,
            final && holdReply_);
}

void Server::sendFinal(const char* kind, const char* format, va_list args) {
  if (detached_) return;
  // Enforces one final reply per command: if a command throws after its replyOK(), the count is
  // back at 0 and the ERR is logged instead of sent.
  if (openCommands_ <= 0) {
    theLog.printf3("error: openCommands = %d", openCommands_);
    return;
  }
  --openCommands_;
  sendReply(kind, format, args, true);
}

void Server::replyOK(const char* format, ...) {
  va_list args;
  va_start(args, format);
  sendFinal("OK", format, args);
  va_end(args);
}

void Server::replyERR(const char* format, ...) {
  va_list args;
  va_start(args, format);
  sendFinal("ERR", format, args);
  va_end(args);
}

void Server::sendLine(const char* kind, const char* format, ...) {
  if (detached_) return;
  if ((!showCdrecord_ && strcmp(kind, "CDRECORD") == 0) ||
      (!showMkisofs_ && strcmp(kind, "MKISOFS") == 0))
    return;
  va_list args;
  va_start(args, format);
  sendReply(kind, format, args, false);
  va_end(args);
}

void Server::toClient(const char* kind, const std::string& text) {
  if (detached_) return;
  if ((!showCdrecord_ && strcmp(kind, "CDRECORD") == 0) ||
      (!showMkisofs_ && strcmp(kind, "MKISOFS") == 0))
    return;
  if (text.find('\n') != std::string::npos) {
    theLog.print(1, "Server::toClient: str contains \\n");
    return;
  }
  writeLine(std::string(kind) + " " + text + "\n", Process::runningOnThisThread() == 0);
}

// Only the reliable paths report failure and so lead to clientGone(); the fate of a droppable line
// is not looked at.
void Server::writeLine(std::string line, bool mustArrive, bool mayHold) {
  if (out_.gone()) return;
  if (mustArrive && mayHold) {
    if (!out_.sendReliableLater(line)) clientGone();
  } else if (mustArrive) {
    if (!out_.sendReliable(std::move(line))) clientGone();
  } else {
    out_.sendDroppable(std::move(line));
  }
}

void Server::flushHeldReplies() {
  if (out_.heldBytes() > 0 && !out_.flushHeld()) clientGone();
}

void Server::clientGone() {
  // Both flags together mean the client is already given up. Either alone can have another cause,
  // such as the quit command or an offline burn.
  if (detached_ && quit_) return;
  LOG_PRINT(2, STR + "Server: client " + clientNumber_ +
                   " stopped reading or went away; it counts as gone");
  // As with setBurnOffline: a job that runs goes on without the client and
  // records its result in the logs; the connection ends after it.
  detached_ = true;
  options_.burnOffline = true;
  quit_ = true;
}

void Server::requireLogin() const {
  if (!loggedIn()) throw new Exception("Not logged in.");
}

void Server::requireSession() const {
  if (!session_) throw new Exception("no open session");
}

// The stem is the connection's start time, so the counter tells its logs apart: the first one of a
// connection begun on 21 December 2026 at 22:59:00 ends in "20261221225900.001".
std::string Server::nextChildLogName() {
  struct tm local;
  localtime_r(&startTime_, &local);
  char name[4096];
  snprintf(name, sizeof name, "%s/%s/%4d%02d%02d%02d%02d%02d.%03d",
           Config::get().active(setting::logDir).c_str(), loginName_.c_str(), local.tm_year + 1900,
           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
           ++childLogCounter_);
  return name;
}

bool Server::filterCancel(int seconds) {
  switch (inStream_->readLine(lineStr_, sizeof lineStr_, after(std::chrono::seconds(seconds)))) {
    case CommandInput::LineResult::kTimeout:
      return false;  // a part of a line stays buffered for the next call
    case CommandInput::LineResult::kEnd:
      return true;
    case CommandInput::LineResult::kOverlong:
      // readCommand() answers this line later: commandBuffered_ skips its read and lineOverlong_
      // makes it send the ERR.
      lineOverlong_ = true;
      commandBuffered_ = true;
      return true;
    case CommandInput::LineResult::kLine:
      break;
  }
  commandBuffered_ = true;
  // The line stays buffered, so readCommand() later runs it as an ordinary command, unless another
  // read replaces it first; its reply is suppressed because detached_ is set.
  if (strncmp(lineStr_, "setBurnOffline", 14) == 0) {
    options_.burnOffline = true;
    detached_ = true;
    theLog.print(3, "Server::filterCancel: setBurnOffline");
    return false;
  }
  return true;
}

long Server::readRaw(char* data, long size) {
  // Bytes past the announced count are the next command: with 100 owed, a request for 4096 reads
  // at most 100, and with none owed the result is 0.
  if (size > owedBytes_) size = static_cast<long>(owedBytes_);
  if (size <= 0) return 0;
  long n = inStream_->read(data, size, after(Timeouts::get().upload));
  if (n > 0) {
    owedBytes_ -= n;
  } else {
    uploadStalled(n);
  }
  return n;
}

void Server::uploadStalled(long result) {
  if (result < 0 && errno == ETIMEDOUT)
    LOG_PRINT(2, STR + "Server: no upload bytes for " +
                     durationText(Timeouts::get().upload).c_str() + ", connection closed");
  // The rest can no longer be told apart from commands: the connection ends.
  owedBytes_ = 0;
  quit_ = true;
}

void Server::discardOwedBytes() {
  std::string sink(std::min<long long>(owedBytes_, CommandInput::kBufferSize), '\0');
  while (owedBytes_ > 0) {
    // Each read gets a new deadline, so a slow client is not cut off while bytes keep coming.
    long n = inStream_->read(
        sink.data(),
        static_cast<long>(std::min<long long>(owedBytes_, static_cast<long long>(sink.size()))),
        after(Timeouts::get().upload));
    if (n <= 0) {
      uploadStalled(n);
      return;
    }
    owedBytes_ -= n;
  }
}

void Server::sendFeatureSummary() {
  Config& config = Config::get();
  Config::Plain plain = config.plain();
  if (config.active(setting::anonymousUse)) sendLine("HINT", "anonymousUse");
  if (config.active(setting::audioCDSupport)) sendLine("HINT", "audioCDSupport");
  if (config.active(setting::cdrdao)) sendLine("HINT", "cdrdao");
  // The same two tests guard the burnCopy command, so the hint is not given where that command
  // would be refused.
  if (config.active(setting::copySupport) && config.copyPossible()) sendLine("HINT", "copySupport");
  sendLine("HINT", "defaultSpeed %d", plain.defaultSpeed);
  if (plain.maxCopies > 1) sendLine("HINT", "maxCopies %d", plain.maxCopies);
  sendLine("HINT", "maxSpeed %d", plain.maxSpeed);
  if (config.active(setting::MP3decoding)) sendLine("HINT", "mp3");
  if (config.active(setting::oggDecoding)) sendLine("HINT", "ogg");
  if (config.active(setting::overburnSupport)) sendLine("HINT", "overburnSupport");
  if (config.active(setting::verify)) sendLine("HINT", "verify");
}

void Server::checkMediumSupport(const std::string& medium) {
  throw new Exception(STR + medium + " support disabled!");
}
