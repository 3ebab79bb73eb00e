#include "web/ApiServer.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/MediumCapacity.h"
#include "core/ProductInfo.h"
#include "core/Timeouts.h"
#include "os/InputStream.h"
#include "os/Io.h"
#include "os/Socket.h"
#include "protocol/Accounts.h"
#include "protocol/LoginThrottle.h"
#include "protocol/Store.h"
#include "web/ApiArgument.h"
#include "web/ApiProjects.h"
#include "web/ApiSession.h"
#include "web/ApiStreamWatch.h"
#include "web/ApiUploadPace.h"
#include "web/HTTPRequest.h"
#include "web/HTTPServer.h"
#include "web/HostCheck.h"
#include "web/Json.h"
#include "web/Metrics.h"
#include "web/Status.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kWriteTimeout{60000};
constexpr size_t kMaxCommandLine = 1000;         // the protocol takes 1023 bytes a line
constexpr long long kStreamBacklog = 64 * 1024;  // unread event bytes a stream may have
// The protocol's answer to a login from a blocked address.
constexpr const char* kTooManyFailures = "Too many failed logins; try again in a minute.";

// ---- answers

const char* statusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 503:
      return "Service Unavailable";
    case 507:
      return "Insufficient Storage";
    // Takes 500 and every code without a case of its own, so a handler that starts to use a new
    // status needs a case here too.
    default:
      return "Internal Server Error";
  }
}

// What a handler hands back to serve(). Only send() turns it into bytes, so a handler can replace
// or drop an Answer freely before that.
struct Answer {
  int status = 200;
  std::string body;  // JSON
};

Answer error(int status, const std::string& text) {
  return {status, "{\"error\":" + json::quote(text) + "}"};
}

// The HTTP status of a protocol refusal.
int statusOf(const std::string& text) {
  if (text == "session to big") return 413;
  if (text == kTooManyFailures || text.find("(the most for one address)") != std::string::npos)
    return 429;
  if (text == "out of disk space") return 507;
  if (text == "Anonymous use is not permitted." || text == "Unknown user." ||
      text == "Invalid password.")
    return 401;
  if (text.find("users (the maximum)") != std::string::npos ||
      text.rfind("server configuration error", 0) == 0 || text == "connection closed")
    return 503;
  return 400;
}

Answer refused(const ApiSession::Reply& reply) { return error(statusOf(reply.text), reply.text); }

// Builds the whole response head, blank line included, so the body can follow directly. A negative
// length leaves out Content-Length, as events() needs for a stream whose size is not known; there
// the closing of the connection marks the end.
std::string header(int status, const char* type, long long length) {
  std::string h = "HTTP/1.0 " + std::to_string(status) + " " + statusText(status) + "\r\n" +
                  "Server: " + product::kName + "/" + product::kVersion + "\r\n" +
                  "Connection: close\r\nCache-Control: no-store\r\n" +
                  "X-Content-Type-Options: nosniff\r\n";
  if (length >= 0) h += "Content-Length: " + std::to_string(length) + "\r\n";
  return h + "Content-Type: " + type + "\r\n\r\n";
}

// True only when every byte went out. events() uses this to stop its loop, while send() ignores
// it, since nothing more would follow a failed answer.
bool sendText(Socket& socket, const std::string& text) {
  os::Sent sent = os::sendAll(socket.descriptor(), text.data(), text.size(), kWriteTimeout);
  return sent.bytes == static_cast<long long>(text.size());
}

void logAccess(Socket& socket, const HTTPRequest& request, int status, long long bytes) {
  LOG_PRINT(1, String(HTTPServer::accessLine(socket.peerName(), request, status, bytes)));
}

// Joins head and body into one text for a single write, then logs the access. The logged size is
// that of the body without the head, whether or not the write succeeded.
void send(Socket& socket, const HTTPRequest& request, const Answer& answer) {
  std::string text = header(answer.status, "application/json; charset=utf-8",
                            static_cast<long long>(answer.body.size())) +
                     answer.body;
  sendText(socket, text);
  logAccess(socket, request, answer.status, static_cast<long long>(answer.body.size()));
}

// ---- request parts

struct Target {
  std::string path;                          // without the query
  std::map<std::string, std::string> query;  // decoded values
};

// Splits at the first question mark. The path stays undecoded; keys and values are decoded only
// after the cuts at & and =, so an encoded %26 or %3D in a file name cannot break a pair apart.
// For "path=a%26b&size=3" the map holds path "a&b" and size "3". A repeated key keeps its last
// value.
Target split(const std::string& uri) {
  Target t;
  size_t mark = uri.find('?');
  t.path = uri.substr(0, mark);
  if (mark == std::string::npos) return t;
  std::string rest = uri.substr(mark + 1);
  size_t at = 0;
  // The bound includes the end of the text; the last pass sets `at` to size + 1, which ends the
  // loop. Empty pairs, as in "a=1&&b=2", are skipped below.
  while (at <= rest.size()) {
    size_t end = rest.find('&', at);
    if (end == std::string::npos) end = rest.size();
    std::string pair = rest.substr(at, end - at);
    size_t equals = pair.find('=');
    if (!pair.empty())
      t.query[ApiServer::decodeQuery(pair.substr(0, equals))] =
          equals == std::string::npos ? "" : ApiServer::decodeQuery(pair.substr(equals + 1));
    at = end + 1;
  }
  return t;
}

// A decimal number 0 .. 2^63-1; false for anything else.
bool parseCount(const std::string& text, long long& out) {
  // Nineteen digits are the most that 2^63-1 has, and even nineteen nines stay below 2^64, so the
  // sum below cannot wrap. Signs, spaces and fractions fail the digit test.
  if (text.empty() || text.size() > 19) return false;
  unsigned long long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  // Nineteen digits can still be too many for a signed value: 9223372036854775808 passes the
  // length test and is refused here. `out` is written only on success, so callers may preset a
  // default.
  if (n > 9223372036854775807ULL) return false;
  out = static_cast<long long>(n);
  return true;
}

// The most bytes one upload may have: what the protocol refuses on the
// announced count alone, decided here before the body is read (a file goes
// to the protocol in pieces, each of which alone would pass). The spool's
// limit holds for every upload ("session to big" ends a protocol
// connection); a file or an image also meets a session's allowance, as if
// nothing were stored yet: what is stored already the protocol weighs.
long long uploadLimit(bool withSessionAllowance) {
  long long limit = std::max(Config::get().cachedMaxMBytesInSpoolDir(), 0) * 1048576LL;
  std::shared_ptr<Store> store = Store::current();
  if (withSessionAllowance && store)
    limit = std::min(limit, store->settings().maxMBytesPerSession * 1048576LL);
  return limit;
}

// Collects six bits per character and emits a byte whenever eight are there. For "YTpi": Y and T
// (24, 19) give 12 bits, whose upper eight are 'a' with four left over; p (41) completes ':' and i
// (34) completes 'b', so the result is "a:b".
std::string base64Decode(const std::string& text, bool& good) {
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
  good = true;
  for (char c : text) {
    // Padding ends the data; leftover bits that do not fill a byte are dropped.
    if (c == '=') break;
    int d = digit(c);
    if (d < 0) {
      good = false;
      return "";
    }
    // Old bits are never cleared: they shift out at the top of the unsigned value, and the mask
    // below cuts out just the eight that count.
    bits = (bits << 6) | static_cast<unsigned>(d);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// The account of an "Authorization: Basic" header; false when there is
// none. `bad` when the header is there but unreadable.
bool credentials(const HTTPRequest& request, std::string& name, std::string& password, bool& bad) {
  bad = false;
  std::string value = request.header("authorization");
  // False with `bad` still false means that no account was given. Callers must look at `bad` as
  // well, or unreadable credentials would pass for anonymous use.
  if (value.empty()) return false;
  if (value.rfind("Basic ", 0) != 0) {
    bad = true;
    return false;
  }
  bool good = false;
  std::string pair = base64Decode(value.substr(6), good);
  // The first colon separates the two, so a password may hold colons: "ann:x:y" is the name "ann"
  // with the password "x:y". An empty name is refused, an empty password is not.
  size_t colon = pair.find(':');
  if (!good || colon == std::string::npos || colon == 0) {
    bad = true;
    return false;
  }
  name = pair.substr(0, colon);
  password = pair.substr(colon + 1);
  return true;
}

// The body length of an API request: its Content-Length read with the
// 64-bit rule (the request parser keeps 32 bits), 0 when absent. False for
// anything but a number from 0 to 2^63-1.
bool bodyLength(const HTTPRequest& request, long long& length) {
  length = 0;
  std::string text = request.header("content-length");
  return text.empty() || parseCount(text, length);
}

// The names rule (HostCheck): "" when the Host may use the API. The hosts
// file is read only for a name that the rules alone do not take.
std::string hostRefusal(const HTTPRequest& request) {
  std::string host = HostCheck::hostPort(request.header("host"));
  if (HostCheck::acceptedHost(host, {}) || HostCheck::acceptedHost(host, HostCheck::machineNames()))
    return "";
  return "this server was asked for as " + host +
         ", which is no name of this machine: use its address or its host name, or add the name "
         "to " +
         HostCheck::kHostsFile;
}

// The cross-site rule (see the header): "" when the request may be served.
std::string crossSiteRefusal(const HTTPRequest& request, const char* contentType) {
  std::string origin = request.header("origin");
  // Only requests that can change something are compared by origin. A request without an Origin
  // header goes on to the header test below, so command line clients can use the API too.
  if (!request.isMethod("GET") && !request.isMethod("HEAD") && !origin.empty() &&
      !HostCheck::sameOrigin(HostCheck::hostPort(origin),
                             HostCheck::hostPort(request.header("host"))))
    return "the request comes from a page of another site (" + HostCheck::hostPort(origin) + ")";
  if (request.header("x-redodorud") != "1")
    return "the API needs the header X-REDodorud: 1 (a page of another site cannot send it)";
  if (contentType == nullptr) return "";
  // A prefix test, so that "application/json; charset=utf-8" is taken as well.
  if (request.header("content-type").rfind(contentType, 0) != 0)
    return std::string("the API takes only ") + contentType + " here";
  return "";
}

// Returns "" only on failure, with `failure` filled in; an empty body comes back as "{}". Callers
// can therefore test for empty(), and json::parseObject still gets an object when a request sends
// no body.
std::string readBody(HTTPRequest& request, Socket& socket, Answer& failure) {
  long long length = 0;
  if (!bodyLength(request, length) || length > 64 * 1024) {
    failure = error(400, "the request body must be a small JSON object");
    return "";
  }
  std::string body;
  InputStream& in = socket.input();
  char chunk[4096];
  // One deadline for the whole body, not one per read: a client that sends a byte now and then is
  // still cut off after 20 seconds.
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (static_cast<long long>(body.size()) < length) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Bytes already buffered are read without waiting, even past the deadline; the wait happens
    // only when there are none.
    if (in.available() == 0 &&
        (left.count() <= 0 || !in.waitForInput(static_cast<int>(left.count())))) {
      failure = error(400, "the request body did not arrive");
      return "";
    }
    // Never asks for more than the announced length, so the loop ends with exactly `length` bytes.
    int n = in.read(chunk, static_cast<int>(std::min<long long>(
                               sizeof chunk, length - static_cast<long long>(body.size()))));
    if (n <= 0) {
      failure = error(400, "the request body ended early");
      return "";
    }
    body.append(chunk, n);
  }
  return body.empty() ? "{}" : body;
}

// ---- the handlers

Answer serverInfo() {
  std::string refusal;
  std::shared_ptr<ApiSession> probe = ApiSession::connect(refusal);
  if (!probe) return error(503, refusal);
  std::vector<std::string> features = probe->features();
  probe->close();
  auto number = [&](const std::string& key) {
    for (const std::string& f : features)
      if (f.rfind(key + " ", 0) == 0) return f.substr(key.size() + 1);
    return std::string(key == "maxCopies" ? "1" : "0");
  };
  auto has = [&](const std::string& key) {
    for (const std::string& f : features)
      if (f == key) return true;
    return false;
  };
  std::string media = "\"CD-R\",\"CD-RW\"";
  for (const std::string& f : features)
    if (f.rfind("DVD", 0) == 0 || f.rfind("BD-", 0) == 0) {
      size_t at = 0;
      while (at < f.size()) {
        size_t end = f.find(' ', at);
        if (end == std::string::npos) end = f.size();
        media += "," + json::quote(f.substr(at, end - at));
        at = end + 1;
      }
    }
  // What fits on the largest medium of each type, for the page's check
  // before the upload (the server's own table, so both refuse alike).
  std::string capacities;
  for (size_t at = 0; at < media.size();) {
    size_t end = media.find(',', at);
    if (end == std::string::npos) end = media.size();
    std::string quoted = media.substr(at, end - at);
    std::string medium = quoted.substr(1, quoted.size() - 2);
    capacities += std::string(capacities.empty() ? "" : ",") + quoted +
                  ":{\"bytes\":" + std::to_string(capacity::limitBytes(medium, false, false)) +
                  ",\"words\":" + json::quote(capacity::mediumWords(medium)) + "}";
    at = end + 1;
  }
  std::string list;
  for (const std::string& f : features) list += (list.empty() ? "" : ",") + json::quote(f);
  std::string writers;
  std::vector<Writer> table = Config::get().writers();
  for (size_t i = 0; i < table.size(); ++i)
    writers += std::string(i ? "," : "") + "{\"number\":" + std::to_string(i + 1) +
               ",\"writer\":" + json::quote(table[i].description) +
               ",\"media\":" + json::quote(table[i].types) + "}";
  auto flag = [](bool b) { return b ? "true" : "false"; };
  return {200, "{\"product\":" + json::quote(product::kName) +
                   ",\"version\":" + json::quote(product::kVersion) + ",\"features\":[" + list +
                   "],\"anonymousUse\":" + flag(has("anonymousUse")) +
                   ",\"audio\":" + flag(has("audioCDSupport")) + ",\"mp3\":" + flag(has("mp3")) +
                   ",\"ogg\":" + flag(has("ogg")) + ",\"verify\":" + flag(has("verify")) +
                   ",\"maxCopies\":" + number("maxCopies") + ",\"maxSpeed\":" + number("maxSpeed") +
                   ",\"defaultSpeed\":" + number("defaultSpeed") + ",\"media\":[" + media +
                   "],\"capacity\":{" + capacities + "},\"writers\":[" + writers +
                   "],\"emptyProjectMillis\":" + std::to_string(ApiProjects::emptyIdle().count()) +
                   "}"};
}

// Checks an account's password as the protocol's login does, and throttled
// as it is, per browser address (LoginThrottle): a failure is answered after
// the delay, on this connection's thread and under no lock, and an address
// with ten failures within a minute is refused for a minute. The refusal's
// text, "" for the right password.
std::string checkAccount(const std::string& peer, const std::string& name,
                         const std::string& password) {
  LoginThrottle& throttle = LoginThrottle::instance();
  // Tested before the password is looked at, so a blocked address gets the same answer for a right
  // password as for a wrong one. statusOf() turns this text into 429.
  if (throttle.blocked(peer)) return kTooManyFailures;
  try {
    std::shared_ptr<Accounts> accounts = Accounts::current();
    // Without an account table a login fails like one with an unknown name, and so counts as a
    // failure and is delayed as well.
    if (!accounts) throw new Exception("Unknown user.");
    accounts->login(name, Accounts::hash(password));
  } catch (Exception* e) {
    // Exceptions are thrown as pointers here, so the handler has to take ownership or the object
    // leaks.
    std::unique_ptr<Exception> owned(e);
    throttle.failed(peer);
    std::this_thread::sleep_for(throttle.delay());
    return e->getMessage().str();
  }
  return "";
}

// A project for the browser at `peer`. The answer is null when the
// browser went away while its project waited for a session place: the wait
// is then given up and the project closed, so that it does not take a
// place nobody will use.
std::optional<Answer> createSession(const HTTPRequest& request, Socket& socket,
                                    const std::string& peer) {
  std::string name, password;
  bool bad = false;
  bool account = credentials(request, name, password, bad);
  if (bad) return error(401, "unreadable credentials (HTTP Basic: name and password)");
  if (account) {
    for (const std::string* part : {&name, &password})
      if (std::string why = ApiArgument::refusal(*part, false); !why.empty())
        return error(400, std::string(part == &name ? "the account name " : "the password ") + why);
  }
  // Checked here, where the browser's address is known, before the
  // project's own login (whose connection has no address of its own).
  if (account) {
    std::string why = checkAccount(peer, name, password);
    if (!why.empty()) return error(statusOf(why), why);
  }
  ApiProjects::Reservation place(peer);
  if (!place.ok())
    return error(429, "this address (" + peer + ") has " + std::to_string(place.cap()) +
                          " projects already, the most for one address: finish or close one first");
  std::string refusal;
  std::shared_ptr<ApiSession> session = ApiSession::connect(refusal, peer);
  if (!session) return error(statusOf(refusal), refusal);
  session->setAddress(peer);
  ApiSession::Reply reply = session->command("setProtocol 4");
  if (reply.ok && account) {
    reply = session->command("login " + ApiArgument::encode(name) + " " +
                             ApiArgument::encode(password));
    session->setOwner(name);
  }
  bool gone = false;
  if (reply.ok) reply = session->commandWhileConnected("newSession", socket.descriptor(), gone);
  if (gone) {
    session->close();
    LOG_PRINT(2, STR + "ApiServer: the browser at " + peer.c_str() +
                     " went away while its new project waited for a place; the wait ended");
    return std::nullopt;
  }
  // Browser files have long and non-ASCII names: the disc keeps them.
  if (reply.ok) reply = session->command("setJoliet");
  if (reply.ok) reply = session->command("setRockRidge");
  if (!reply.ok) {
    session->close();
    return refused(reply);
  }
  ApiProjects::add(session, place);
  LOG_PRINT(3, STR + "ApiServer: project " + session->id().c_str() + " for " +
                   (account ? name.c_str() : "anonymous use") + " from " + peer.c_str());
  return Answer{200, "{\"id\":" + json::quote(session->id()) + "}"};
}

// The project of a request, after the credentials were checked: the owner's
// account must come with the right password. nullptr and `failure` set
// otherwise. An unknown id and another user's project look the same.
std::shared_ptr<ApiSession> project(const HTTPRequest& request, const std::string& peer,
                                    const std::string& id, Answer& failure) {
  std::shared_ptr<ApiSession> session = ApiProjects::find(id);
  if (!session) {
    failure = error(404, "unknown project or job " + id);
    return nullptr;
  }
  if (session->owner().empty()) return session;
  std::string name, password;
  bool bad = false;
  if (!credentials(request, name, password, bad)) {
    failure = error(401, "this project belongs to an account: name and password needed");
    return nullptr;
  }
  std::string why = checkAccount(peer, name, password);
  if (!why.empty()) {
    failure = error(statusOf(why), why);
    return nullptr;
  }
  if (name != session->owner()) {
    failure = error(404, "unknown project or job " + id);
    return nullptr;
  }
  return session;
}

Answer upload(HTTPRequest& request, Socket& socket, ApiSession& session, const Target& target,
              bool track) {
  if (session.jobStarted()) return error(409, "the project has its job: start a new project");
  long long size = 0;
  auto it = target.query.find("size");
  if (it == target.query.end() || !parseCount(it->second, size))
    return error(400, "the size is missing or no number from 0 to 2^63-1");
  long long length = 0;
  if (!bodyLength(request, length))
    return error(400, "the body's length (Content-Length) must be a number from 0 to 2^63-1");
  if (length != size)
    return error(400, "the body has " + std::to_string(length) + " bytes, the size announced is " +
                          std::to_string(size));
  std::string line, name, encoded;
  long long mtime = static_cast<long long>(::time(nullptr));
  if (track) {
    std::string type = target.query.count("type") ? target.query.at("type") : "";
    if (type != "wav" && type != "mp3" && type != "ogg" && type != "iso")
      return error(400, "the track type must be wav, mp3, ogg or iso");
    if (!session.claim(type == "iso" ? "image" : "audio"))
      return error(400, "an image project holds exactly one ISO image and nothing else");
    // Audio is counted as the WAV it becomes, which may be smaller than
    // what comes: only the spool's limit applies to the bytes themselves.
    if (size > uploadLimit(type == "iso"))
      return error(statusOf("session to big"), "session to big");
    line = "putTrack " + type + " " + std::to_string(size);
  } else {
    name = target.query.count("path") ? target.query.at("path") : "";
    std::string why = ApiServer::checkPath(name);
    if (!why.empty()) return error(400, why);
    if (target.query.count("mtime") && !parseCount(target.query.at("mtime"), mtime))
      return error(400, "the mtime must be seconds since 1970");
    if (!session.claim("data"))
      return error(400, "an image project holds exactly one ISO image and nothing else");
    encoded = ApiArgument::encode(name);
    if (("putFileStart " + encoded).size() > kMaxCommandLine)
      return error(400, "the file name is too long");
    if (size > uploadLimit(true)) return error(statusOf("session to big"), "session to big");
  }

  InputStream& in = socket.input();
  // No pause past the upload limit, and the minimum rate over every
  // window (ApiUploadPace): a trickle cannot hold the thread and project.
  const Timeouts& timeouts = Timeouts::get();
  ApiUploadPace pace(std::max(0, Config::get().active(setting::minUploadKBytesPerSecond)) * 1024LL,
                     timeouts.uploadWindow, timeouts.upload, Clock::now());
  std::string slow;  // why the body was cut, when the pace rule cut it
  auto read = [&](char* bytes, long want) -> long {
    if (pace.tooSlow()) {
      slow = pace.reason(Clock::now());
      return 0;
    }
    if (in.available() == 0) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(pace.deadline() - Clock::now());
      if (left.count() <= 0 || !in.waitForInput(static_cast<int>(left.count()))) {
        slow = pace.reason(Clock::now());
        return 0;
      }
    }
    int n = in.read(bytes, static_cast<int>(std::min<long>(want, 1 << 30)));
    if (n > 0) pace.received(n, Clock::now());
    return n < 0 ? 0 : n;
  };
  long long received = 0;
  // A file goes in pieces as they arrive, so that a body cut short leaves
  // the project usable with nothing but the part to remove; a track cannot
  // be taken out again, so its body goes as one putTrack, and a cut one
  // ends the project (ApiSession::upload).
  ApiSession::Reply reply = track ? session.upload(line, size, read, received)
                                  : session.putFile(encoded, size, mtime, read, received);
  // The body must be exactly what was announced: cut short (the browser
  // went away, a pause past the limit) or followed by more bytes, the
  // stored file is not what the user chose.
  std::string fault;
  if (reply.cut)
    fault = "the body ended after " + std::to_string(received) + " of " + std::to_string(size) +
            " bytes";
  if (reply.cut && !slow.empty())
    fault = slow + ": " + fault;
  else if (reply.ok && in.available() > 0)
    fault = "the body is longer than the " + std::to_string(size) + " bytes announced";
  if (!fault.empty()) {
    if (track) {
      // A track cannot be taken out again: the project is given up whole.
      session.close();
      return error(400, fault + "; the project was discarded, start a new one");
    }
    session.command("remove " + encoded);
    return error(400, fault + "; the file was not stored");
  }
  if (!reply.ok) {
    // A refused file may exist already, empty or in part: it goes.
    if (!track && reply.text != "connection closed") session.command("remove " + encoded);
    return refused(reply);
  }
  session.countStored();
  return {200, "{\"stored\":" + json::quote(track ? target.query.at("type") : name) +
                   ",\"bytes\":" + std::to_string(size) + "}"};
}

Answer options(ApiSession& session, const std::string& body) {
  std::map<std::string, json::Value> o;
  try {
    o = json::parseObject(body);
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    return error(400, e->getMessage().str());
  }
  if (session.jobStarted()) return error(409, "the project has its job: start a new project");
  std::vector<std::string> commands = {"resetOptions", "setJoliet", "setRockRidge"};
  // Discs are closed, as lumbrin closes them, unless the page asks to leave
  // them open for further sessions.
  bool multi = false;
  for (const auto& [key, value] : o) {
    if (key == "volumeID") {
      if (value.kind != json::Value::kString) return error(400, "volumeID must be a text");
      if (std::string why = ApiArgument::refusal(value.text); !why.empty())
        return error(400, "the volumeID " + why);
      if (!value.text.empty())
        commands.push_back("setVolumeID " + ApiArgument::encodeKey(value.text));
    } else if (key == "copies" || key == "speed") {
      long long n = 0;
      if (value.kind != json::Value::kNumber || !parseCount(value.text, n) || n > 1000000)
        return error(400, key + " must be a whole number");
      commands.push_back((key == "copies" ? "setCopies " : "setSpeed ") + std::to_string(n));
    } else if (key == "medium") {
      if (value.kind != json::Value::kString || value.text.empty())
        return error(400, "medium must be a medium type such as CD-R");
      if (std::string why = ApiArgument::refusal(value.text); !why.empty())
        return error(400, "the medium " + why);
      commands.push_back("setMedium " + ApiArgument::encode(value.text));
    } else if (key == "verify") {
      if (value.kind != json::Value::kBool) return error(400, "verify must be true or false");
      if (value.text == "true") commands.push_back("setVerify");
    } else if (key == "multi") {
      if (value.kind != json::Value::kBool) return error(400, "multi must be true or false");
      multi = value.text == "true";
    } else {
      return error(400, "unknown option " + key);
    }
  }
  if (!multi) commands.push_back("setCloseCD");
  for (const std::string& command : commands) {
    ApiSession::Reply reply = session.command(command);
    if (!reply.ok) {
      std::string word = command.substr(0, command.find(' '));
      return error(statusOf(reply.text) == 400 ? 400 : statusOf(reply.text),
                   word + ": " + reply.text);
    }
  }
  return {200, "{\"options\":\"set\"}"};
}

// Serves both burning and blanking; `line` is the protocol command. Only burning needs stored
// content, so a disc can be blanked from an empty project.
Answer startJob(ApiSession& session, const std::string& line) {
  if (session.jobStarted()) return error(409, "this project already has its job");
  if (line == "burnSession" && session.stored() == 0)
    return error(400, "empty session: upload files or tracks first");
  if (session.ended()) return error(404, "the project has ended");
  if (!session.startJob(line)) return error(409, "this project already has its job");
  // The job answers at once when it cannot start (no writer for the
  // medium, say); otherwise its first event is a place in the queue or the
  // reservation.
  std::string first = session.firstEvent();
  // Compares the raw text, so it relies on events being written without blanks after the colons.
  // Any other first event, a successful result included, counts as a started job.
  if (first.find("\"type\":\"result\"") != std::string::npos &&
      first.find("\"ok\":false") != std::string::npos) {
    std::map<std::string, json::Value> result;
    std::string text = "the job failed";
    try {
      // The event is our own JSON: a flat object.
      result = json::parseObject(first);
      text = result["text"].text;
    } catch (Exception* e) {
      std::unique_ptr<Exception> owned(e);
    }
    return error(statusOf(text), text);
  }
  // `first` is JSON already and goes in unquoted, as a nested object. The job's id is the
  // project's id, which is why the /api/jobs/ addresses look it up in the same registry.
  return {200, "{\"job\":" + json::quote(session.id()) + ",\"first\":" + first + "}"};
}

Answer keepAlive(ApiSession& session) {
  if (session.jobStarted()) return error(409, "the project has its job");
  ApiSession::Reply reply = session.command("noop");
  if (!reply.ok) return error(statusOf(reply.text) == 503 ? 404 : 400, "the project has ended");
  return {200, "{\"alive\":true,\"idleSeconds\":" +
                   std::to_string((ApiProjects::emptyIdle().count() + 999) / 1000) + "}"};
}

// The bytes written to `fd` that its peer has not yet acknowledged.
long long unacknowledged(int fd) {
  int queued = 0;
  return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : 0;
}

// True when the peer has closed its side (or the connection broke).
bool hungUp(int fd) {
  pollfd p = {fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// The job's events as Server-Sent Events, from event `from` on, for as long
// as the job runs and the browser reads (ApiStreamWatch): quiet spells get
// a comment line, a browser that hangs up ends the stream at once, one that
// stops taking the lines is cut. The job goes on in every case.
void events(HTTPRequest& request, Socket& socket, ApiSession& session, const Target& target) {
  long long from = 0;
  if (target.query.count("from")) parseCount(target.query.at("from"), from);
  if (!session.jobStarted()) {
    send(socket, request, error(404, "this project has no job yet"));
    return;
  }
  const Timeouts& timeouts = Timeouts::get();
  const int fd = socket.descriptor();
  ApiStreamWatch watch(kStreamBacklog, timeouts.streamStall);
  long long bytes = 0;
  auto write = [&](const std::string& text) {
    os::Sent sent = os::sendAll(fd, text.data(), text.size(), timeouts.streamStall);
    bytes += sent.bytes;
    if (sent.bytes != static_cast<long long>(text.size())) return false;  // gone or stuck
    std::string cut = watch.check(bytes, unacknowledged(fd), Clock::now());
    if (cut.empty()) return true;
    LOG_PRINT(2, STR + "ApiServer: event stream of " + session.id().c_str() + " to " +
                     socket.peerName() + " cut: " + cut.c_str());
    return false;
  };
  if (!write(header(200, "text/event-stream; charset=utf-8", -1))) return;
  std::string event;
  for (size_t i = static_cast<size_t>(from);;) {
    ApiSession::Next next = session.eventBefore(i, event, Clock::now() + timeouts.streamKeepAlive);
    if (next == ApiSession::Next::kEnd) break;
    if (next == ApiSession::Next::kTimeout) {
      if (hungUp(fd) || !write(": keep-alive\n\n")) break;
      continue;
    }
    if (!write("id: " + std::to_string(i + 1) + "\ndata: " + event + "\n\n")) break;
    ++i;
  }
  logAccess(socket, request, 200, bytes);
}

}  // namespace

// Turns + into a blank and %XX into one byte: "a%2Fb+c" becomes "a/b c". A percent sign without
// two hex digits after it stays as it is, so "100%" survives unchanged.
std::string ApiServer::decodeQuery(const std::string& value) {
  std::string out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '+') {
      out += ' ';
    } else if (value[i] == '%' && i + 2 < value.size() + 0 && hex(value[i + 1]) >= 0 &&
               hex(value[i + 2]) >= 0) {
      out += static_cast<char>(hex(value[i + 1]) * 16 + hex(value[i + 2]));
      i += 2;
    } else {
      out += value[i];
    }
  }
  return out;
}

std::string ApiServer::checkPath(const std::string& path) {
  if (path.empty()) return "the file's path is missing";
  if (path[0] == '/') return "absolute paths are refused: " + path;
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7F) return "a file name holds a control character";
  if (std::string why = ApiArgument::refusal(path); why.find("U+FFFF") != std::string::npos)
    return "a file name " + why;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    if (part == "..") return "file name contains /../";
    if (part == "." || part.empty()) return "a path component is empty or \".\": " + path;
    at = end + 1;
  }
  // UTF-8 only: the names go to the disc as they are.
  for (size_t i = 0; i < path.size();) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > path.size() || (n == 2 && c < 0xC2)) return "file names must be UTF-8";
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(path[i + k]) & 0xC0) != 0x80)
        return "file names must be UTF-8";
    i += n;
  }
  return "";
}

bool ApiServer::handles(const HTTPRequest& request) {
  const String& uri = request.uri();
  return uri.startsWith("/api/") || uri.equals("/status.json") || uri.startsWith("/status.json?") ||
         uri.equals("/metrics") || uri.startsWith("/metrics?");
}

void ApiServer::serve(HTTPRequest& request, Socket& socket) {
  try {
    Target target = split(request.uri().str());
    bool get = request.isMethod("GET"), post = request.isMethod("POST");
    std::string badHost = hostRefusal(request);
    if (!badHost.empty()) return send(socket, request, error(403, badHost));
    if (target.path == "/status.json") {
      if (!get) return send(socket, request, error(400, "status.json is read with GET"));
      return send(socket, request, {200, Status::instance().statusJson()});
    }
    if (target.path == "/metrics") {
      if (!get) return send(socket, request, error(400, "metrics are read with GET"));
      std::string body = Metrics::text();
      sendText(socket,
               header(200, Metrics::kContentType, static_cast<long long>(body.size())) + body);
      return logAccess(socket, request, 200, static_cast<long long>(body.size()));
    }
    // Split "/api/a/b/c" into its parts.
    std::vector<std::string> parts;
    for (size_t at = 5; at <= target.path.size();) {
      size_t end = target.path.find('/', at);
      if (end == std::string::npos) end = target.path.size();
      parts.push_back(target.path.substr(at, end - at));
      at = end + 1;
    }
    bool isUpload = post && parts.size() == 3 && parts[0] == "sessions" &&
                    (parts[2] == "files" || parts[2] == "tracks");
    const char* type = !post ? nullptr : isUpload ? "application/octet-stream" : "application/json";
    std::string refusal = crossSiteRefusal(request, type);
    if (!refusal.empty()) return send(socket, request, error(403, refusal));

    Answer answer = error(404, "no such API address: " + target.path);
    Answer failure;
    if (get && parts.size() == 1 && parts[0] == "server") {
      answer = serverInfo();
    } else if (post && parts.size() == 1 && parts[0] == "sessions") {
      std::string body = readBody(request, socket, failure);
      if (body.empty()) {
        answer = failure;
      } else {
        std::optional<Answer> made = createSession(request, socket, socket.peerName().str());
        if (!made) return logAccess(socket, request, 499, 0);  // nobody to answer
        answer = *made;
      }
    } else if (parts.size() == 3 && (parts[0] == "sessions" || parts[0] == "jobs")) {
      std::shared_ptr<ApiSession> session =
          project(request, socket.peerName().str(), parts[1], failure);
      // The request holds the project: an empty one is not closed meanwhile.
      std::optional<ApiProjects::Use> use;
      if (session) use.emplace(session);
      if (!session) {
        answer = failure;
      } else if (parts[0] == "sessions" && session->ended() && !session->jobStarted()) {
        // Closed (given up, or left empty too long): its events stay
        // readable, nothing else.
        answer = error(404, "the project has ended; start a new one");
      } else if (isUpload) {
        answer = upload(request, socket, *session, target, parts[2] == "tracks");
      } else if (get && parts[0] == "jobs" && parts[2] == "events") {
        return events(request, socket, *session, target);
      } else if (post) {
        std::string body = readBody(request, socket, failure);
        if (body.empty()) {
          answer = failure;
        } else if (parts[0] == "sessions" && parts[2] == "options") {
          answer = options(*session, body);
        } else if (parts[0] == "sessions" && parts[2] == "burn") {
          answer = startJob(*session, "burnSession");
        } else if (parts[0] == "sessions" && parts[2] == "blank") {
          std::map<std::string, json::Value> o;
          try {
            o = json::parseObject(body);
            std::string mode = o.count("mode") ? o["mode"].text : "fast";
            if (mode != "fast" && mode != "all") throw new Exception("mode must be fast or all");
            answer = startJob(*session, "blank " + mode);
          } catch (Exception* e) {
            std::unique_ptr<Exception> owned(e);
            answer = error(400, e->getMessage().str());
          }
        } else if (parts[0] == "sessions" && parts[2] == "keepalive") {
          // The page's light request while the user still chooses what
          // to burn: it keeps an empty project (and its handler) alive.
          answer = keepAlive(*session);
        } else if (parts[0] == "sessions" && parts[2] == "close") {
          session->close();
          answer = {200, "{\"closed\":true}"};
        } else if (parts[0] == "jobs" && parts[2] == "cancel") {
          answer = !session->jobStarted() ? error(404, "this project has no job yet")
                   : session->cancel()
                       ? Answer{200, "{\"cancelled\":true}"}
                       : error(409, "the job no longer waits: it cannot be cancelled now");
        }
      }
    }
    send(socket, request, answer);
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    LOG_PRINT(3, STR + "ApiServer: " + e->getMessage());
    send(socket, request, error(500, e->getMessage().str()));
  }
}
