/*
 * Plays raw HTTP requests against a real HTTPServer and checks the bytes of the answer, the log
 * and what the hooks received. The fixture writes a small web directory and a configuration;
 * `exchange` is then the client on one end of a socket pair while a server thread handles one
 * request on the other. That thread has ended when `exchange` returns, so a test reads what its
 * handlers collected without a lock. The handlers are process-wide, so they are installed before
 * the exchange and taken away afterwards. The last cases call the static decoding and parsing
 * functions without a socket.
 */
#include "web/HTTPServer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "core/TestLog.h"
#include "protocol/Connections.h"
#include "web/WebTestFixture.h"

namespace {

// A test passes request bytes through `exchange` and cuts the result with `statusLine` and `body`;
// both give "" for a connection that ended without an answer.
class HTTPServerTest : public WebFixture {
 protected:
  void SetUp() override {
    WebFixture::SetUp();
    configure();
    // These three are empty so that a page's body is its own text alone: page.html comes out as
    // "Hello", the 5 bytes that the access line test counts.
    writeHttp("head", "");
    writeHttp("header", "");
    writeHttp("footer", "");
    writeHttp("status.html", "<html><head><title>s</title></head>status @STATUSNO@</html>");
    writeHttp("about.html", "x");
    writeHttp("page.html", "<i18n>Hello</i18n>");
    writeHttp("messages", "Hello = Hello\n");
    writeHttp("messages_de", "Hello = Hallo\n");
    // The explicit length is needed because the data begins with a NUL; built from the literal
    // alone, the string would be empty.
    writeHttp("data.bin", std::string("\0\1\2", 3));
    // The two substitutes carry different texts, so a body tells which of the rewrites was taken.
    writeHttp("Lumbrin/4pluginRSA/info.html", "substitute info");
    writeHttp("Lumbrin/4netscape/swing.html", "substitute swing");
    writeHttp("config/page.html", "editor page [@password@]");
  }
  void TearDown() override {
    // The handlers are static and the tests' lambdas hold references to their local variables; one
    // left installed would be called by a later test after those variables are gone.
    HTTPServer::setFormHandler(nullptr);
    HTTPServer::setClientProtocolHandler(nullptr);
    WebFixture::TearDown();
  }
  // Runs one HTTPServer on a socket pair fed with `request`; the answer.
  std::string exchange(const std::string& request) {
    // fds[0] goes to the server thread and fds[1] stays with the client side here.
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::thread server([fd = fds[0]] {
      // The socket lives inside the thread function, so it is gone before the join returns.
      Socket socket(fd, std::chrono::milliseconds(200));
      try {
        HTTPServer(socket).run();
      } catch (Exception* e) {
        // Exceptions are thrown as pointers, so the catcher has to delete them. One that left the
        // thread function would end the whole process; swallowed here, it shows as an empty
        // answer.
        std::unique_ptr<Exception> owned(e);
      }
    });
    // The server thread must already be running: a body of 1 MiB can exceed what the socket
    // buffers hold, and this write then blocks until the server reads.
    ssize_t written = ::write(fds[1], request.data(), request.size());
    (void)written;
    // Closes only the sending direction. The server sees the end of its input at once, so a body
    // shorter than announced does not wait for more, while the answer can still come back.
    shutdown(fds[1], SHUT_WR);
    std::string answer;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fds[1], chunk, sizeof chunk)) > 0) answer.append(chunk, n);
    // The read loop above ended at the server's end of stream, so the thread is about to finish;
    // joining also makes its writes to the test's variables visible here.
    server.join();
    ::close(fds[1]);
    return answer;
  }
  // Without a CRLF, find gives npos and the whole answer is returned, so an empty answer compares
  // as "".
  static std::string statusLine(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
  }
  // The 4 skipped bytes are the CRLF CRLF that ends the header.
  static std::string body(const std::string& answer) {
    size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
  }
};

TEST_F(HTTPServerTest, RewritesAndAnswers) {
  struct Case {
    const char* uri;
    const char* status;
    const char* body;  // part of the body
  } cases[] = {
      {"/", "HTTP/1.0 200 OK", "status "},
      {"/index.html", "HTTP/1.0 200 OK", "status "},
      {"/status.html?interval=30", "HTTP/1.0 200 OK", "status "},
      {"/page.html", "HTTP/1.0 200 OK", "Hello"},
      {"/Lumbrin/4netscape.html", "HTTP/1.0 200 OK", "substitute info"},
      {"/Lumbrin/4MJR.html", "HTTP/1.0 200 OK", "substitute info"},
      {"/x/4pluginIE.html", "HTTP/1.0 200 OK", "substitute info"},
      {"/missing.html", "HTTP/1.0 404 Not Found", "<h1>Error 404: Not Found</h1>"},
      {"/../etc/passwd", "HTTP/1.0 404 Not Found", "Error 404"},
      {"/a/..", "HTTP/1.0 404 Not Found", "Error 404"},
      {"page.html", "HTTP/1.0 404 Not Found", "Error 404"},
      {"/Lumbrin/", "HTTP/1.0 404 Not Found", "Error 404"},
  };
  // The body is searched for a part only, because the status page continues with a number and the
  // error pages have more text around the heading.
  for (const Case& c : cases) {
    std::string answer = exchange(std::string("GET ") + c.uri + " HTTP/1.0\r\nHost: h\r\n\r\n");
    EXPECT_EQ(statusLine(answer), c.status) << c.uri;
    EXPECT_TRUE(has(body(answer), c.body)) << c.uri << "\n" << answer;
  }
  std::string file = exchange("GET /data.bin HTTP/1.0\r\n\r\n");
  // The empty line is part of the expected text, so these two must be the last header fields, in
  // this order.
  EXPECT_TRUE(has(file, "Content-Length: 3\r\nContent-Type: application/octet-stream\r\n\r\n"));
  EXPECT_EQ(body(file), std::string("\0\1\2", 3));
}

TEST_F(HTTPServerTest, SwingSubstituteWhenOnlyThePluginIsThere) {
  // With the jar and the version file in place the plugin counts as present, so 4netscape.html
  // goes to the swing page and no longer to the info page.
  writeHttp("Lumbrin/4pluginRSA/Lumbrin.jar", "jar");
  writeHttp("Lumbrin/4pluginRSA/version-2.6.0", "");
  EXPECT_TRUE(has(exchange("GET /Lumbrin/4netscape.html HTTP/1.0\r\n\r\n"), "substitute swing"));
  // Once the plugin's own page exists as well, its URI is served as it is.
  writeHttp("Lumbrin/4pluginRSA.html", "the applet page");
  EXPECT_TRUE(has(exchange("GET /Lumbrin/4pluginRSA.html HTTP/1.0\r\n\r\n"), "the applet page"));
  EXPECT_EQ(HTTPServer::rewrite("/Lumbrin/4netscape.html", http_), "/Lumbrin/4netscape/swing.html");
}

TEST_F(HTTPServerTest, HeadSendsTheHeaderOnlyAndLogsZeroBytes) {
  TestLog log(1);
  std::string get = exchange("GET /page.html HTTP/1.0\r\n\r\n");
  std::string head = exchange("HEAD /page.html HTTP/1.0\r\n\r\n");
  // The expected text is the GET answer up to and including its empty line, so both methods must
  // send the same header, down to the length.
  EXPECT_EQ(head, get.substr(0, get.find("\r\n\r\n") + 4));
  // The peer is "unknown" because a socket pair of the AF_UNIX family has no network address.
  std::regex access(
      "unknown - - \\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] \"HEAD /page.html HTTP/1.0\" "
      "200 0\n");
  EXPECT_TRUE(std::regex_search(log.text(), access)) << log.text();
  // The byte count covers the body without the header: "Hello" is 5.
  EXPECT_TRUE(has(log.text(), "\"GET /page.html HTTP/1.0\" 200 5\n")) << log.text();
}

TEST_F(HTTPServerTest, AccessLineKeepsTheUriAsReceived) {
  TestLog log(1);
  exchange("GET /status.html?interval=5 HTTP/1.0\r\n\r\n");
  exchange("GET /nothing.html HTTP/1.0\r\n\r\n");
  exchange("DELETE /x HTTP/1.0\r\n\r\n");
  // The pattern stops after the status and a blank, which leaves the byte count of the page open.
  EXPECT_TRUE(has(log.text(), "\"GET /status.html?interval=5 HTTP/1.0\" 200 "));
  EXPECT_TRUE(has(log.text(), "\"GET /nothing.html HTTP/1.0\" 404 "));
  // Parsing stops after an unknown method: URI and protocol are empty.
  EXPECT_TRUE(has(log.text(), "\"DELETE  \" 501 ")) << log.text();
}

TEST_F(HTTPServerTest, OtherMethodsAnswerNotImplemented) {
  // QVNP is in this list because no client protocol handler is installed here; the POST is refused
  // because its URI is not below "/config/".
  for (const char* request :
       {"PUT /page.html HTTP/1.0\r\n\r\n",
        "POST /status.html HTTP/1.0\r\nContent-Length: 3\r\n\r\na=1", "QVNP / HTTP/1.0\r\n\r\n"}) {
    std::string answer = exchange(request);
    EXPECT_EQ(statusLine(answer), "HTTP/1.0 501 Not Implemented") << request;
    EXPECT_TRUE(has(answer, "<h1>Error 501: Not Implemented</h1>"));
  }
  // A request that fails to parse gets no answer at all.
  EXPECT_EQ(exchange("GET /\r\n\r\n"), "");
}

// Editor posts whose body length is unusable are answered 501 and nothing of
// them reaches the form handler: a negative length, one beyond the 1 MiB
// cap (not read at all), and a body shorter than announced.
TEST_F(HTTPServerTest, UnusablePostBodiesAreRefused) {
  writeHttp("config/page.html", "editor page");
  std::vector<std::string> forms;
  HTTPServer::setFormHandler(
      [&](const String& form, const String&) { forms.push_back(form.str()); });
  struct Case {
    std::string length, body;
  } cases[] = {
      {"-5", "a=1"},
      {std::to_string(HTTPServer::kMaxPostBody + 1), "a=1"},
      {"2147483647", "a=1"},
      {"10", "a=1"},
  };
  // In the last case 3 of the 10 announced bytes arrive and then the input ends, so the refusal
  // comes without waiting for the body timeout.
  for (const Case& c : cases) {
    std::string answer = exchange("POST /config/page.html HTTP/1.0\r\nContent-Length: " + c.length +
                                  "\r\n\r\n" + c.body);
    EXPECT_EQ(statusLine(answer), "HTTP/1.0 501 Not Implemented") << c.length;
  }
  EXPECT_TRUE(forms.empty());
  // At the cap the body is still read and applied.
  std::string full = "a=" + std::string(HTTPServer::kMaxPostBody - 2, 'v');
  // The body is 2 + (1048576 - 2) = 1048576 bytes, exactly kMaxPostBody, so this and the refused
  // length of one more pin the limit from both sides.
  std::string answer =
      exchange("POST /config/page.html HTTP/1.0\r\nContent-Length: " + std::to_string(full.size()) +
               "\r\n\r\n" + full);
  EXPECT_EQ(statusLine(answer), "HTTP/1.0 200 OK");
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(forms[0].size(), full.size());
  // The handler refers to the local `forms` and must not outlive it.
  HTTPServer::setFormHandler(nullptr);
}

TEST_F(HTTPServerTest, LanguageAndTranslationFromAcceptLanguage) {
  // "de-de" finds no table, so the next entry, "de", picks messages_de.
  EXPECT_EQ(
      body(exchange("GET /page.html HTTP/1.0\r\nAccept-Language: de-de,de;q=0.8,en;q=0.5\r\n\r\n")),
      "Hallo");
  // Tables are looked up by the exact entry: de-DE alone does not find
  // messages_de, and the English default answers.
  EXPECT_EQ(body(exchange("GET /page.html HTTP/1.0\r\nAccept-Language: de-de\r\n\r\n")), "Hello");
  // The fixture writes no table for "en", yet the German entry after it is not used: "en" settles
  // on the default texts.
  EXPECT_EQ(body(exchange("GET /page.html HTTP/1.0\r\nAccept-Language: en,de\r\n\r\n")), "Hello");
}

TEST_F(HTTPServerTest, QvnpGoesToTheClientProtocol) {
  std::string rest;
  HTTPServer::setClientProtocolHandler(
      [&rest](Socket& socket) { socket.input().takeBuffered(rest); });
  // The handler writes nothing, so nothing comes back. The rest begins with the blank after QVNP,
  // which shows that only the method word was consumed.
  EXPECT_EQ(exchange("QVNP / HTTP/1.0\r\nnoop\n"), "");
  EXPECT_EQ(rest, " / HTTP/1.0\r\nnoop\n");
}

TEST_F(HTTPServerTest, EditorPostIsDecodedHandledAndAnswered) {
  std::vector<std::string> forms;
  // Stores a password and then fails, so the test can see both that the failure does not stop the
  // page and that the stored value does not get out.
  HTTPServer::setFormHandler([&forms](const String& form, const String&) {
    forms.push_back(form.str());
    Config::get().setEditorValue("password", String("secret"));
    throw new Exception("Invalid password");
  });
  // A high level, so that the log also holds the lines about the submission in which a password
  // could appear.
  TestLog log(5);
  std::string body_ = "a=1&b=x+y%41&password=secret&c=%zz%C3";
  std::string answer = exchange("POST /config/page.html HTTP/1.0\r\nContent-Length: " +
                                std::to_string(body_.size()) + "\r\n\r\n" + body_);
  ASSERT_EQ(forms.size(), 1u);
  // "&" becomes a line end, "+" a blank and %41 "A"; %zz is not hexadecimal and %C3 is 195, above
  // 127, so each becomes "_".
  EXPECT_EQ(forms[0], "a=1\nb=x yA\npassword=secret\nc=__");
  EXPECT_EQ(statusLine(answer), "HTTP/1.0 200 OK");
  // The handler's failure is logged, the page still comes, without the password.
  EXPECT_EQ(body(answer), "editor page []");
  EXPECT_TRUE(has(log.text(), "POST /config/page.html"));
  EXPECT_TRUE(has(log.text(), "Invalid password"));
  EXPECT_FALSE(has(log.text(), "secret"));
  // The value set by the handler is gone from the editor after the answer.
  EXPECT_EQ(Config::get().getEditorText("password"), "");
}

// The page builder only shows; the request for the status page is what
// retries a configuration that failed, and no other page does.
TEST_F(HTTPServerTest, StatusPageRetriesAFailedConfiguration) {
  int reloads = 0;
  Connections::setReloadAction([&] { ++reloads; });
  exchange("GET /status.html HTTP/1.0\r\n\r\n");
  EXPECT_EQ(reloads, 0);  // nothing failed
  // An unknown setting makes the configuration fail; a state of 100 or more stands for that here.
  configure("noSuchSetting=1\n");
  ASSERT_GE(Config::get().reloadState().state, 100);
  EXPECT_EQ(statusLine(exchange("GET /page.html HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 OK");
  EXPECT_EQ(reloads, 0);
  EXPECT_EQ(statusLine(exchange("GET /status.html?interval=5 HTTP/1.0\r\n\r\n")),
            "HTTP/1.0 200 OK");
  EXPECT_EQ(reloads, 1);
  // The action refers to the local counter, and TearDown clears only HTTPServer's handlers, so it
  // is removed here.
  Connections::setReloadAction(nullptr);
}

// The verdict hook runs after the reload was offered, and only for a
// submission the handler accepted; what it sets reaches the page.
TEST_F(HTTPServerTest, VerdictHookRunsAfterAnAcceptedSubmission) {
  writeHttp("config/verdict.html", "[<!-- message password -->]");
  bool refuse = false;
  // The first function accepts or refuses the submission, the second sets the verdict that the
  // page's message comment shows.
  HTTPServer::setFormHandler(
      [&refuse](const String&, const String&) {
        if (refuse) throw new Exception("refused");
      },
      [] { Config::get().setMessage("password", String("saved")); });
  std::string request = "POST /config/verdict.html HTTP/1.0\r\nContent-Length: 3\r\n\r\na=1";
  EXPECT_EQ(body(exchange(request)), "[saved]");
  refuse = true;
  // An empty message shows two things: the hook did not run for the refused post, and "saved" from
  // the first post did not linger.
  EXPECT_EQ(body(exchange(request)), "[]");
}

TEST_F(HTTPServerTest, FormDecoding) {
  // CR LF gives one line end, not two, and so does a lone CR. %7e is 126 and is kept; %80 is 128,
  // the first value to become "_".
  const std::pair<const char*, const char*> cases[] = {
      {"a=1&b=x+y%41", "a=1\nb=x yA"},
      {"a=1\r\nb=2\rc=3", "a=1\nb=2\nc=3"},
      {"x=%7e%7E%80%g1", "x=~~__"},
      {"tail=%4", "tail=%4"},  // fewer than two bytes after "%"
      {"t=%41%", "t=A%"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(HTTPServer::decodeForm(in), out) << in;
  EXPECT_EQ(HTTPServer::maskPasswords("a=1\npassword=x\nnewPassword=y\nnewPassword2=z"),
            "a=1\npassword=...\nnewPassword=...\nnewPassword2=...");
  // The fields as the form handler finds them: names in any case, blanks
  // around them, a word before them without "=".
  EXPECT_EQ(HTTPServer::maskPasswords(" PassWord =x\nlonely newpassword2=y z\nuser=u"),
            " PassWord =...\nlonely newpassword2=...\nuser=u");
}

TEST_F(HTTPServerTest, RefreshInterval) {
  // Reading stops at the first character that is no digit, so "7x" is 7 and no digits give 0. The
  // long number would not fit an int and must end at the cap instead of overflowing.
  const std::pair<const char*, int> cases[] = {{"/status.html?interval=30", 30},
                                               {"/status.html?interval=", 0},
                                               {"/status.html?interval=7x", 7},
                                               {"/status.html?interval=99999999999999999", 86400}};
  for (const auto& [uri, interval] : cases)
    EXPECT_EQ(HTTPServer::parseInterval(uri), interval) << uri;
}

}  // namespace
