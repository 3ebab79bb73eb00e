/*
 * Checks HTTPResponse from the outside: most cases build an answer, push it through a pipe and
 * compare the bytes that come out, while the rest look at the status text, the content type table
 * and the failure of a missing file. The helper that owns the pipe serves both the full answer and
 * the header alone. Cases share no response, so their order does not matter.
 */
#include "web/HTTPResponse.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "os/PrintWriter.h"
#include "web/WebTestFixture.h"

namespace {

// Sends `response` through a pipe and returns what came out.
std::string sent(HTTPResponse& response, bool headOnly = false) {
  // The whole answer is written before the first read, so it has to fit into the pipe's buffer; a
  // larger one would block the write forever, as nobody reads yet.
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  {
    PrintWriter out(fds[1]);
    if (headOnly)
      response.sendHeader(out);
    else
      response.send(out);
  }
  ::close(fds[1]);
  // The loop ends at end of file, which a pipe reports only once its write end is closed; hence
  // the close before it.
  std::string text;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) text.append(chunk, n);
  ::close(fds[0]);
  return text;
}

TEST(HTTPResponse, PreparedAnswersCarryTheirErrorPage) {
  struct Case {
    void (HTTPResponse::*prepare)();
    int code;
    const char* text;
  } cases[] = {{&HTTPResponse::notFound, 404, "Not Found"},
               {&HTTPResponse::notImplemented, 501, "Not Implemented"}};
  for (const Case& c : cases) {
    HTTPResponse response;
    (response.*c.prepare)();
    std::string body = std::string("<html>\n<head><title>") + c.text +
                       "</title></head>\n<body><h1>Error " + std::to_string(c.code) + ": " +
                       c.text + "</h1></body>\n</html>\n";
    // The whole answer is compared, so a changed order of header lines or an extra one fails here.
    std::string expected = "HTTP/1.0 " + std::to_string(c.code) + " " + c.text +
                           "\r\nServer: REDodorud/2.6.0\r\nConnection: close\r\n"
                           "Content-Length: " +
                           std::to_string(body.size()) + "\r\nContent-Type: text/html\r\n\r\n" +
                           body;
    EXPECT_EQ(sent(response), expected);
    EXPECT_EQ(response.bytesSent(), static_cast<long long>(body.size()));
  }
}

TEST(HTTPResponse, RedirectHasLocationBeforeServerLine) {
  HTTPResponse response;
  response.redirect("http://burner:12411");
  std::string text = sent(response, /*headOnly=*/true);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(text.rfind("HTTP/1.0 301 Moved Permanently\r\nLocation: http://burner:12411\r\n"
                       "Server: REDodorud/2.6.0\r\n",
                       0),
            0u)
      << text;
  EXPECT_EQ(response.bytesSent(), 0);  // the header alone counts no body bytes
}

TEST(HTTPResponse, UnknownStatusKeepsThePreviousText) {
  HTTPResponse response;
  // 404 goes first to leave a text behind; 418 has none of its own, so the number changes and the
  // text stays.
  response.setStatus(404);
  response.setStatus(418);
  EXPECT_EQ(response.status(), 418);
  EXPECT_EQ(response.statusText(), "Not Found");
  response.setStatus(200);
  EXPECT_EQ(response.statusText(), "OK");
}

TEST(HTTPResponse, ContentTypeByEndOfPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/index.html", "text/html"},
      {"/favicon.ico", "image/x-icon"},
      {"/L/Lumbrin.jar", "application/x-jar"},
      {"/x.jnlp", "application/x-java-jnlp-file"},
      {"/p.png", "image/png"},
      {"/p.gif", "image/gif"},
      {"/S.java", "text/plain"},
      {"/r.txt", "text/plain"},
      {"/page.HTML", "application/octet-stream"},
      {"/burn.css", "text/css"},
      {"/burn.js", "text/javascript; charset=utf-8"},
      {"/style.CSS", "application/octet-stream"},
      {"/html", "application/octet-stream"}};
  for (const auto& [path, type] : cases)
    EXPECT_STREQ(HTTPResponse::contentType(path), type) << path;
}

TEST(HTTPResponse, FileIsSentAfterBody) {
  std::string path = "/tmp/redodorud-response-" + std::to_string(getpid()) + ".png";
  std::string bytes;
  // The factor 7 is odd, so the low byte runs through all 256 values, zero and line ends included.
  for (int i = 0; i < 10000; ++i) bytes += static_cast<char>(i * 7);  // more than two blocks
  // The temporary stream is closed at the end of this statement, so the bytes are on file before
  // setFile asks for the size.
  std::ofstream(path, std::ios::binary) << bytes;
  HTTPResponse response;
  response.setFile(path);
  std::string text = sent(response);
  std::filesystem::remove(path);
  EXPECT_TRUE(has(text, "Content-Length: 10000\r\nContent-Type: image/png\r\n\r\n"));
  EXPECT_EQ(text.substr(text.size() - bytes.size()), bytes);
  EXPECT_EQ(response.bytesSent(), 10000);
}

TEST(HTTPResponse, MissingFileThrows) {
  HTTPResponse response;
  EXPECT_EQ(thrownMessage([&] { response.setFile("/nonexistent/x.png"); }),
            "Cannot open /nonexistent/x.png");
}

}  // namespace
