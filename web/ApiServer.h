// The browser API beside the pages: JSON in and out under "/api/", and the
// status tables as JSON at "/status.json". The "Write a CD" page
// (www/burn.html) is its client.
//
//   GET  /api/server                      features (the greeting's feature
//                                         summary), writers, limits, the
//                                         capacity of each medium type
//   POST /api/sessions                    a new project  -> {"id":...}
//   POST /api/sessions/ID/files?path=P&size=N[&mtime=T]   body: the file
//   POST /api/sessions/ID/tracks?type=wav|mp3|ogg|iso&size=N  body: a track
//   POST /api/sessions/ID/options         {"volumeID","copies","medium",
//                                          "speed","verify","multi"}: the
//                                          disc is closed unless "multi"
//   POST /api/sessions/ID/burn            starts the burn job
//   POST /api/sessions/ID/blank           {"mode":"fast"|"all"}: blank job
//   POST /api/sessions/ID/close           gives the project up
//   GET  /api/jobs/ID/events[?from=N]     the job as Server-Sent Events
//   POST /api/jobs/ID/cancel              cancels a job that still waits
//
// Every project is an ApiSession, an ordinary client-protocol connection,
// so the protocol's rules hold as they are: the anonymous gate and the
// accounts (credentials come as HTTP Basic and are handed to "login"), the
// file name rules and the session and spool quotas of putFile and
// putTrack (bodies are streamed, never held whole), the queues.
//
// An upload body cut short (the browser went away, a pause past a minute)
// is never made up to its announced size: only the bytes that came reach
// the spool. A file goes to the protocol in pieces as they arrive
// (putFileStart, putFileContinue, putFileEnd), so after a cut its part is
// removed and the project goes on; a track cannot be taken out again, so a
// cut track ends its project (the handler's input is closed, and its
// temporary session goes with it) before the answer is sent. What the
// protocol refuses on the size alone (more than the spool, or, but for
// audio, which is counted as the WAV it becomes, more than a session may
// hold) is refused with 413 before the body is read.
//
// The cross-site rule: a page of another site can make a browser send a
// form (GET, or POST with a form's content types) but not a custom header
// or a JSON content type without the server's consent, which this server
// never gives (it answers no CORS preflight). So every /api/ request must
// carry the header "X-REDodorud: 1", and the JSON requests the content type
// application/json, uploads application/octet-stream. A page that the
// browser takes for one of this server's because its site's name was
// pointed at this server's address (DNS rebinding) passes that rule, but
// names its site in Host: the Host must be a name of this machine or of
// its network (HostCheck), and a request that changes something and names
// its page's origin must come from this same host and port. Anything else,
// /status.json's Host included, is refused with 403 before it is looked at.
//
// Body lengths are 64-bit (disc images pass 2 GiB): the API reads the
// Content-Length text itself (HTTPRequest keeps it) and refuses anything
// but a number from 0 to 2^63-1 with 400.
//
// Credentials are checked on every request that carries them, and each
// check is a login: a wrong password is answered after the login delay and
// counted for the browser's address with the protocol's failed logins
// (LoginThrottle), so ten within a minute block the address for a minute.
//
// Every failure is a JSON object {"error": text} with an HTTP status: 400
// bad input, 401 credentials needed or wrong, 403 cross-site rule, 404
// unknown project or job, 409 a second burn or a cancel too late, 413 the
// quotas, 429 an address blocked after failed logins, 503 the server
// refuses connections.
#pragma once

#include <string>

class HTTPRequest;
class Socket;

class ApiServer {
 public:
  // True for the addresses this class answers.
  static bool handles(const HTTPRequest& request);
  // Answers one request (reading its body from the socket) and writes the
  // access line. Never throws.
  static void serve(HTTPRequest& request, Socket& socket);

  // The path of an upload as the protocol's name rules take it, or the
  // reason it is refused: empty, absolute, a "." or ".." component, an
  // empty component, a control character, or bytes that are no UTF-8.
  static std::string checkPath(const std::string& path);
  // "%XX" decoding of a query value ("+" is a blank).
  static std::string decodeQuery(const std::string& value);
};
