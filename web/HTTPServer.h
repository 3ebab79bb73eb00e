// One HTTP connection on the main port: reads a single request, answers it
// and ends (HTTP/1.0, "Connection: close").
//
// GET and HEAD serve the web directory (`httpDir`): HTML and JNLP files
// through the page template engine, every other file as it is. A few applet
// pages are rewritten to substitute pages when the applet's files are
// missing; "/" and ".../" get "index.html", and "/index.html" is the status
// page. A URI that contains ".." or does not begin with "/" is answered 404
// without touching the file system; so is a file that cannot be read or a
// page that cannot be built.
//
// A POST below "/config/" is the configuration editor: the body is decoded
// into "name=value" lines and handed to the form handler (one post at a
// time, under the editor mutex), the configuration reload is offered, and
// the page of the URI is sent. Any other method is answered 501, except
// "QVNP", which hands the connection to the client protocol.
//
// Every answered request writes one access line at level 1:
//   peer - - [YYYY-MM-DD HH:MM:SS] "METHOD URI PROTOCOL" status bytes
//
// The hooks are process-wide and installed by the daemon at start-up, before
// the first connection; they are read without a lock afterwards.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/String.h"

class HTTPRequest;
class HTTPResponse;
class PrintWriter;
class Socket;

class HTTPServer {
 public:
  // The largest POST body read (1 MiB); longer bodies, a negative length,
  // and a body that ends early or does not arrive within kBodyTimeout are
  // answered 501 without applying anything.
  static constexpr int kMaxPostBody = 1 << 20;
  static constexpr std::chrono::milliseconds kBodyTimeout{60000};
  // Refresh intervals of the status page are capped at a day.
  static constexpr int kMaxInterval = 86400;

  // Runs the client protocol on a connection whose request method was QVNP.
  // The request parser has consumed the method word only; the rest of the
  // request line (and any commands after it) is still in socket.input().
  static void setClientProtocolHandler(std::function<void(Socket&)> handler);
  // Called on the connection's thread once a request other than QVNP has
  // been parsed: the connection has decided its protocol (the daemon counts
  // connections until they have). A QVNP connection decides when the rest of
  // its request line has come, which the client-protocol handler reads.
  static void setRequestParsedHook(std::function<void()> hook);
  // Applies one decoded editor submission (lines "name=value") sent from
  // the address `peer`; throws Exception* on a bad submission. Until one is
  // installed, posts are only logged. `saved` runs when the handler
  // returned, after the reload was offered (a reload empties the items'
  // messages, so a verdict set before it would not reach the page). `pause`
  // runs once the answer is built and the editor mutex released, before the
  // answer is sent: the pause that a wrong password owes is taken there, so
  // a guesser holds up no other editor.
  static void setFormHandler(std::function<void(const String& form, const String& peer)> handler,
                             std::function<void()> saved = nullptr,
                             std::function<void()> pause = nullptr);

  explicit HTTPServer(Socket& socket) : socket_(socket) {}

  // Reads one request from the socket and answers it. An Exception* from
  // parsing the request leaves without any answer (the caller logs it); one
  // from writing the answer (the peer stopped reading: "timeout") abandons
  // the answer and goes on out.
  void run();

  // The GET/HEAD answer for `request` at `uri` (after the rewrites); sends it
  // and writes the access line. Throws Exception* when the file cannot be
  // read or the page cannot be built.
  void serve(HTTPRequest& request, const std::string& uri, PrintWriter& out);

  // The answer to a GET or HEAD request that needs no connection thread:
  // every one but the browser API's, as long as it can be held in memory (a
  // page, an error page, or a file of at most `maxFile` bytes). Builds the
  // bytes to send, the header's share of them and the status code, and
  // returns true; returns false, having done nothing that a connection
  // thread would not do again, for every other request. The caller sends
  // the bytes and writes the access line (accessLine).
  struct Prepared {
    std::string header;
    std::shared_ptr<const std::string> body;  // null for HEAD; often shared
    int status = 0;
  };
  static bool answerFromMemory(HTTPRequest& request, const String& peer, long long maxFile,
                               Prepared& prepared);
  // The answer for a request that no connection thread may take now:
  // "503 Service Unavailable" with its error page.
  static Prepared serviceUnavailable(HTTPRequest& request);

  // The URI rewrites for GET and HEAD (applet substitutes, index pages);
  // `httpDir` is where the applet files are looked for.
  static std::string rewrite(const std::string& uri, const std::string& httpDir);
  // The form body decoding: "&" and CR (LF) become LF, "+" a blank, "%XX"
  // the byte (or "_" when not hexadecimal or 128 and above).
  static std::string decodeForm(std::string_view body);
  // The decoded text with the values of the password fields left out, for
  // the log. A field is one when its name, read as the form handler reads
  // it (leading blanks skipped, up to a blank or "="), is password,
  // newPassword or newPassword2 in any letter case (item names are found
  // in any case).
  static std::string maskPasswords(const std::string& form);
  // The refresh interval of "/status.html?interval=N" (digits only, capped).
  static int parseInterval(const std::string& uri);
  // The access line.
  static std::string accessLine(const String& peer, const HTTPRequest& request, int status,
                                long long bytes);

 private:
  // The GET/HEAD answer: the page or file of the URI, 404 when there is
  // none; files of at most `inMemory` bytes are taken from the file cache.
  static void prepareGet(HTTPRequest& request, const String& peer, HTTPResponse& response,
                         long long inMemory = 0);
  void handlePost(HTTPRequest& request, PrintWriter& out);
  void answer(HTTPResponse& response, HTTPRequest& request, PrintWriter& out, bool headOnly);

  Socket& socket_;
};
