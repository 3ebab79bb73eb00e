#include "protocol/Server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/ProductInfo.h"
#include "os/File.h"
#include "protocol/Connections.h"
#include "protocol/Session.h"
#include "protocol/Store.h"

namespace {

std::string timeText(time_t when) {
  struct tm local;
  localtime_r(&when, &local);
  char text[80];
  snprintf(text, sizeof text, "%04d%02d%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
           local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

constexpr int kMaxReply = 8192;  // 8191 bytes and the NUL

}  // namespace

Server::Server(int fd, std::string preloaded)
    : clientNumber_(Connections::enter()), startTime_(time(nullptr)), fd_(fd) {
  options_.reset(protocol_);
  theLog.print(2, STR + "Server::Server started " + timeText(startTime_));

  struct sockaddr_in peer;
  socklen_t length = sizeof peer;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
      peer.sin_family == AF_INET) {
    char address[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address)) {
      peerName_ = address;
      theLog.print(
          2, STR + "peerName <" + peerName_ + "> port = " + static_cast<int>(ntohs(peer.sin_port)));
    }
  }
  int on = 1;
  if (setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
    theLog.print(1, STR + "setsockopt SO_KEEPALIVE: " + strerror(errno));
  inStream_ = std::make_unique<CommandInput>(fd_, std::move(preloaded));
}

Server::~Server() {
  inStream_.reset();
  // The session refers to this handler: it goes first.
  session_.reset();
  if (!temporarySession_.empty())
    if (std::shared_ptr<Store> store = Store::current()) store->removeSession(temporarySession_);
  closeProject();
  Connections::leave();
  theLog.print(2, STR + "Server::~Server terminated " + timeText(time(nullptr)));
}

void Server::serve() {
  greetClient();
  while (!quit_) readCommand();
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
             config.getActiveInt("portNo"));
    quit_ = true;
    return;
  }
  int limit = config.getActiveInt("maxOpenConnections");
  if (Connections::liveCount() <= limit) {
    replyOK("connected");
  } else {
    replyERR("%d users (the maximum) are already connected", limit);
    quit_ = true;
  }
}

void Server::readCommand() {
  if (commandBuffered_) {
    commandBuffered_ = false;
  } else if (!inStream_->readLine(lineStr_, sizeof lineStr_)) {
    theLog.print(3, "fgets(..., inStream) == NULL");
    quit_ = true;
    return;
  }
  lineStr_[strcspn(lineStr_, "\r\n")] = '\0';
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
    theLog.print(1, STR + "exception: " + e->getMessage());
    replyERR("%s", e->what());
  }
  // A command that ended without reading all it announced must not leave raw
  // bytes behind to be read as commands.
  discardOwedBytes();
}

void Server::sendReply(const char* kind, const char* format, va_list args) {
  char text[kMaxReply];
  vsnprintf(text, sizeof text, format, args);
  text[strcspn(text, "\n")] = '\0';
  writeLine(std::string(kind) + " " + text + "\n");
}

void Server::sendFinal(const char* kind, const char* format, va_list args) {
  if (detached_) return;
  if (openCommands_ <= 0) {
    theLog.printf3("error: openCommands = %d", openCommands_);
    return;
  }
  --openCommands_;
  sendReply(kind, format, args);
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
  sendReply(kind, format, args);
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
  writeLine(std::string(kind) + " " + text + "\n");
}

void Server::writeLine(const std::string& line) {
  // One write per line; errors are ignored (the reading side sees the end).
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::send(fd_, data, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

void Server::requireLogin() const {
  if (!loggedIn()) throw new Exception("Not logged in.");
}

void Server::requireSession() const {
  if (!session_) throw new Exception("no open session");
}

std::string Server::nextChildLogName() {
  struct tm local;
  localtime_r(&startTime_, &local);
  char name[4096];
  snprintf(name, sizeof name, "%s/%s/%4d%02d%02d%02d%02d%02d.%03d",
           Config::get().getActiveValue("logDir").c_str(), loginName_.c_str(), local.tm_year + 1900,
           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
           ++childLogCounter_);
  return name;
}

bool Server::filterCancel(int seconds) {
  if (!inStream_->waitForInput(seconds * 1000)) return false;
  if (!inStream_->readLine(lineStr_, sizeof lineStr_)) return true;
  commandBuffered_ = true;
  if (strncmp(lineStr_, "setBurnOffline", 14) == 0) {
    options_.burnOffline = true;
    detached_ = true;
    theLog.print(3, "Server::filterCancel: setBurnOffline");
    return false;
  }
  return true;
}

long Server::readRaw(char* data, long size) {
  if (size > owedBytes_) size = static_cast<long>(owedBytes_);
  if (size <= 0) return 0;
  long n = inStream_->read(data, size);
  if (n > 0) owedBytes_ -= n;
  return n;
}

void Server::discardOwedBytes() {
  std::string sink(std::min<long long>(owedBytes_, CommandInput::kBufferSize), '\0');
  while (owedBytes_ > 0) {
    long n = inStream_->read(sink.data(), static_cast<long>(std::min<long long>(
                                              owedBytes_, static_cast<long long>(sink.size()))));
    if (n <= 0) {
      owedBytes_ = 0;
      quit_ = true;  // the client went away in the middle of its data
      return;
    }
    owedBytes_ -= n;
  }
}

void Server::sendFeatureSummary() {
  Config& config = Config::get();
  Config::Plain plain = config.plain();
  if (config.getActiveBoolean("anonymousUse")) sendLine("HINT", "anonymousUse");
  if (config.getActiveBoolean("audioCDSupport")) sendLine("HINT", "audioCDSupport");
  if (config.getActiveBoolean("cdrdao")) sendLine("HINT", "cdrdao");
  if (config.getActiveBoolean("copySupport") && config.copyPossible())
    sendLine("HINT", "copySupport");
  sendLine("HINT", "defaultSpeed %d", plain.defaultSpeed);
  if (plain.maxCopies > 1) sendLine("HINT", "maxCopies %d", plain.maxCopies);
  sendLine("HINT", "maxSpeed %d", plain.maxSpeed);
  if (config.getActiveBoolean("MP3decoding")) sendLine("HINT", "mp3");
  if (config.getActiveBoolean("oggDecoding")) sendLine("HINT", "ogg");
  if (config.getActiveBoolean("overburnSupport")) sendLine("HINT", "overburnSupport");
  if (config.getActiveBoolean("verify")) sendLine("HINT", "verify");
}

void Server::checkMediumSupport(const std::string& medium) {
  throw new Exception(STR + medium + " support disabled!");
}
