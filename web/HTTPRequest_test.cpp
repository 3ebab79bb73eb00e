#include "web/HTTPRequest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/Exception.h"
#include "core/TestLog.h"
#include "os/InputStream.h"
#include "web/RequestTokenizer.h"

namespace {

// The request text in a pipe whose writing end is closed, read through an
// InputStream as a connection would be.
class Feed {
 public:
  explicit Feed(const std::string& text) {
    int fds[2];
    EXPECT_EQ(0, pipe2(fds, O_CLOEXEC));
    // Room for the largest request of the limit tests (a pipe holds 64 KiB
    // unless told otherwise, and the writer would block).
    if (text.size() >= 65536) fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(text.size() + 4096));
    // The whole text is written before anything reads it, so it must fit into the pipe at once.
    EXPECT_EQ(static_cast<ssize_t>(text.size()), write(fds[1], text.data(), text.size()));
    // Without this close the reader would wait for more bytes instead of seeing the end of the
    // input, and the cases that are cut short would run into the timeout.
    close(fds[1]);
    fd_ = fds[0];
    in_ = std::make_unique<InputStream>(fd_, 4096);
  }
  ~Feed() { close(fd_); }
  InputStream& in() { return *in_; }
  // Consumes the stream up to its end, so a second call finds nothing. The result of read() is
  // tested as an int, because a byte above 0x7f narrowed to char first could look negative and end
  // the loop early.
  std::string rest() {
    std::string all;
    for (int c; (c = in_->read()) >= 0;) all.push_back(static_cast<char>(c));
    return all;
  }

 private:
  int fd_;
  std::unique_ptr<InputStream> in_;
};

// The message of the exception that parsing throws, or "" when it parses.
std::string parseError(const std::string& text) {
  Feed feed(text);
  try {
    // Parsing happens in the constructor, so building the object is the whole check.
    HTTPRequest request(feed.in());
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    return owned->getMessage().str();
  }
  return "";
}

// Renders the list in its stored order as "deDE 100,fr   80". A language without a country shows
// three blanks: two from its code and one before the quality.
std::string languages(const HTTPRequest& request) {
  std::string all;
  for (int i = 0; i < request.languageCount(); ++i) {
    const HTTPRequest::Language& l = request.language(i);
    if (!all.empty()) all += ",";
    // code has no terminating null character, so its length of 4 must be given.
    all += std::string(l.code, 4) + " " + std::to_string(l.quality);
  }
  return all;
}

}  // namespace

TEST(RequestTokenizer, SplitsWordsLinesAndSeparators) {
  struct Case {
    std::string input;
    std::string tokens;  // W<word> for words, | for end of line, $ for the end
  } cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", "W<GET>W</>W<HTTP/1.0>||$"},
      {"a\rb\nc\r\n", "W<a>|W<b>|W<c>|$"},  // lone CR, lone LF, CR LF
      {"\r\r\n\n", "|||$"},                 // CR, CR LF, LF
      {"Host: x:80,y\r\n", "W<Host>W<:>W<x>W<:>W<80>W<,>W<y>|$"},
      {"::,,\n", "W<:>W<:>W<,>W<,>|$"},
      {" \t\x01 word\x7f\xff\x80 \x1f\n", "W<word\x7f\xff\x80>|$"},
      {"cut", "$"},  // a word cut by the end is dropped
      {"last \n", "W<last>|$"},
      {"", "$"},
  };
  for (const Case& c : cases) {
    Feed feed(c.input);
    RequestTokenizer tokens(feed.in());
    std::string seen;
    // The bound keeps a tokenizer that never reports the end from hanging the test; the missing $
    // then makes the comparison fail.
    for (int guard = 0; guard < 100; ++guard) {
      RequestTokenizer::Token t = tokens.next();
      if (t == RequestTokenizer::End) {
        seen += "$";
        break;
      }
      seen += t == RequestTokenizer::Eol ? "|" : "W<" + tokens.word() + ">";
    }
    EXPECT_EQ(c.tokens, seen) << "input: " << c.input;
  }
}

// 1500 letters arrive as words of 1024 and 476 with no separator between them. The parser's "EOL
// expected" case with a URI of 1500 letters rests on this: the second piece is taken for the
// protocol, and HTTP/1.0 then stands where the line should end.
TEST(RequestTokenizer, LongRunsContinueAsTheNextWord) {
  Feed feed(std::string(1500, 'u') + " \n");
  RequestTokenizer tokens(feed.in());
  ASSERT_EQ(RequestTokenizer::Word, tokens.next());
  EXPECT_EQ(1024u, tokens.word().size());
  ASSERT_EQ(RequestTokenizer::Word, tokens.next());
  EXPECT_EQ(476u, tokens.word().size());
  EXPECT_EQ(RequestTokenizer::Eol, tokens.next());
}

// Method and header names may come in either case, but method() returns the word as sent, hence
// "get" in the second case. An empty Content-Length counts as 0 and an empty Host as no host.
TEST(HTTPRequest, ParsesRequestLineAndHeaders) {
  struct Case {
    std::string text;
    std::string method, uri, protocol, host;
    int contentLength;
  } cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", "GET", "/", "HTTP/1.0", "", 0},
      {"get /about.html HTTP/1.1\n\n", "get", "/about.html", "HTTP/1.1", "", 0},
      {"HEAD\t/x?a=b%20c\tHTTP/1.0\r\r", "HEAD", "/x?a=b%20c", "HTTP/1.0", "", 0},
      {"GET /status.html HTTP/1.1\r\n"
       "Host: burner.example.org:12411\r\n"
       "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0\r\n"
       "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
       "Connection: keep-alive\r\n"
       "\r\n",
       "GET", "/status.html", "HTTP/1.1", "burner.example.org", 0},
      {"POST /config/index.html HTTP/1.0\r\nhost: srv\r\ncontent-length: 42\r\n\r\n", "POST",
       "/config/index.html", "HTTP/1.0", "srv", 42},
      {"POST /x HTTP/1.0\r\nContent-Length: -5\r\n\r\n", "POST", "/x", "HTTP/1.0", "", -5},
      {"GET / HTTP/1.0\r\nContent-Length:\r\nHost:\r\n\r\n", "GET", "/", "HTTP/1.0", "", 0},
      // The end of the input inside the header: completed lines count, the
      // cut one is dropped.
      {"GET / HTTP/1.0\r\nHost: a\r\nContent-Length: 5", "GET", "/", "HTTP/1.0", "a", 0},
      {"GET / HTTP/1.0\r\nHost: b\r\n", "GET", "/", "HTTP/1.0", "b", 0},
      {"GET / HTTP/1.0\r\nHost", "GET", "/", "HTTP/1.0", "", 0},
  };
  for (const Case& c : cases) {
    Feed feed(c.text);
    HTTPRequest request(feed.in());
    EXPECT_EQ(c.method, request.method().str()) << c.text;
    EXPECT_EQ(c.uri, request.uri().str()) << c.text;
    EXPECT_EQ(c.protocol, request.protocol().str()) << c.text;
    EXPECT_EQ(c.host, request.host().str()) << c.text;
    EXPECT_EQ(c.contentLength, request.contentLength()) << c.text;
    // The fourth case has an Accept line with q values; it must not reach the language list, which
    // only Accept-Language fills.
    EXPECT_EQ(0, request.languageCount());
    EXPECT_TRUE(request.chosenLanguage().empty());
  }
}

// Each text breaks the grammar at one place, and the message names what was due there. "1 2" fails
// although both words are digits, because the value is joined with a blank before it is converted.
TEST(HTTPRequest, MalformedRequestsThrow) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"\r\n", "method expected"},
      {"", "method expected"},
      {"GET\r\n", "URI expected"},
      {"GET /\r\n\r\n", "protocol expected"},
      {"GET / HTTP/1.0 extra\r\n\r\n", "EOL expected"},
      {"GET / HTTP/1.0", "protocol expected"},  // a word cut by the end is dropped
      {"GET " + std::string(1500, 'u') + " HTTP/1.0\r\n\r\n", "EOL expected"},
      {"GET / HTTP/1.0\r\nHost localhost\r\n\r\n", ": expected"},
      {"GET / HTTP/1.0\r\nHost\r\n\r\n", ": expected"},
      {"POST / HTTP/1.0\r\nContent-Length: 12a\r\n\r\n", "invalid integer <12a>"},
      {"POST / HTTP/1.0\r\nContent-Length: 1 2\r\n\r\n", "invalid integer <1 2>"},
      {"POST / HTTP/1.0\r\nContent-Length: 2147483648\r\n\r\n", "invalid integer <2147483648>"},
      {"POST / HTTP/1.0\r\nContent-Length: %s%n\r\n\r\n", "invalid integer <%s%n>"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error, parseError(c.text)) << c.text;
}

TEST(HTTPRequest, IntegerRule) {
  // No digit is required: an empty value and a lone minus both leave the number at 0.
  EXPECT_EQ(0, HTTPRequest::parseInteger(""));
  EXPECT_EQ(0, HTTPRequest::parseInteger("-"));
  EXPECT_EQ(17, HTTPRequest::parseInteger("  17"));
  EXPECT_EQ(2147483647, HTTPRequest::parseInteger("2147483647"));
  // Written as a subtraction because 2147483648 does not fit into an int, so negating that literal
  // would not be an int expression.
  EXPECT_EQ(-2147483647 - 1, HTTPRequest::parseInteger("-2147483648"));
}

// The pages keep the 32-bit length; the browser API takes disc images past
// 2 GiB and reads the length's text itself, so there a long number does not
// fail the request (other characters still do).
TEST(HTTPRequest, ContentLengthBeyond32BitsOnlyForTheApi) {
  struct Case {
    const char* uri;
    const char* length;
    int parsed;         // contentLength()
    const char* error;  // or the parse error
  } cases[] = {
      {"/config/x.html", "2147483648", 0, "invalid integer <2147483648>"},
      {"/x", "4700000000", 0, "invalid integer <4700000000>"},
      {"/api/sessions/a/tracks?type=iso&size=4700000000", "4700000000", -1, ""},
      {"/api/x", "99999999999999999999999", -1, ""},
      {"/api/x", "-4700000000", -1, ""},
      {"/api/x", "2147483647", 2147483647, ""},
      {"/api/x", "12", 12, ""},
      {"/api/x", "47e8", 0, "invalid integer <47e8>"},
      {"/apix", "4700000000", 0, "invalid integer <4700000000>"},
  };
  for (const Case& c : cases) {
    std::string text = std::string("POST ") + c.uri + " HTTP/1.0\r\nContent-Length: " + c.length +
                       "\r\nHost: 10.0.0.1:12411\r\n\r\n";
    // Cases that fail have no request to inspect, so they end here with the comparison of the
    // message.
    if (*c.error) {
      EXPECT_EQ(c.error, parseError(text)) << c.uri;
      continue;
    }
    Feed feed(text);
    HTTPRequest request(feed.in());
    EXPECT_EQ(c.parsed, request.contentLength()) << c.uri << " " << c.length;
    // The kept text is the only place where the real length survives once contentLength() is -1.
    EXPECT_EQ(c.length, request.header("content-length")) << c.uri;
    // The colon is a word of its own, so the joined value has blanks around it, while host() is
    // just the first word.
    EXPECT_EQ("10.0.0.1 : 12411", request.header("host")) << c.uri;
    EXPECT_EQ("10.0.0.1", request.host().str()) << c.uri;
  }
}

TEST(HTTPRequest, OtherMethodsStopRightAfterTheMethodWord) {
  Feed qvnp("QVNP\nsetProtocol 2\r\nlogin me secret\r\n");
  HTTPRequest request(qvnp.in());
  EXPECT_EQ("QVNP", request.method().str());
  EXPECT_TRUE(request.isMethod("qvnp"));
  // The parser returned before it looked for a URI, so the field was never set.
  EXPECT_TRUE(request.uri().empty());
  // The client protocol takes over everything after the method word.
  std::string taken;
  // Part of the input may already be in the stream's buffer and the rest still in the pipe. Only
  // the two joined, buffered part first, must equal what followed the method word.
  qvnp.in().takeBuffered(taken);
  EXPECT_EQ("\nsetProtocol 2\r\nlogin me secret\r\n", taken + qvnp.rest());

  Feed put("PUT /file HTTP/1.0\r\nHost: x\r\n\r\n");
  HTTPRequest putRequest(put.in());
  EXPECT_EQ("PUT", putRequest.method().str());
  // Even the blank after PUT is still there: the separator that ends the method word is not taken
  // from the stream.
  EXPECT_EQ(" /file HTTP/1.0\r\nHost: x\r\n\r\n", put.rest());
}

// The parser stores the announced length but reads nothing of the body. rest() goes on to the end
// of the pipe whatever that number says.
TEST(HTTPRequest, BodyStaysInTheStream) {
  Feed feed("POST /config/x.html HTTP/1.0\r\nContent-Length: 11\r\n\r\na=1&b=x+y%41");
  HTTPRequest request(feed.in());
  EXPECT_EQ(11, request.contentLength());
  EXPECT_EQ("a=1&b=x+y%41", feed.rest());
}

// Covers the order as well as the quality arithmetic. 0.123 becomes 10 + 2 = 12, and 00.4 becomes
// 40 because both zeros are skipped. "de;q=" has nothing after the equals sign and keeps 100. A
// bad country drops the whole word, as in en-1x, whereas de-d is too short to be read as having
// one and counts as plain de.
TEST(HTTPRequest, AcceptLanguageOrdersByQuality) {
  struct Case {
    std::string value, entries;
  } cases[] = {
      {"de-de,en;q=0.5,fr;q=0.8", "deDE 100,fr   80,en   50"},
      {"en-US,en;q=0.9", "enUS 100,en   90"},
      {"fr_ca, fr;q=0.75, en;q=0.123", "frCA 100,fr   75,en   12"},
      {"da, en-gb;q=0.8, en;q=0.7", "da   100,enGB 80,en   70"},
      {"EN-US", "enUS 100"},
      {"de;q=1,fr;q=0,it;q=1.0,es;q=00.4", "de   100,fr   100,it   100,es   40"},
      {"de;q=,nl;q", "de   100,nl   100"},
      {"de-d", "de   100"},         // too short for a country
      {"*,x,1a,e1,en-1x,-en", ""},  // none names a language
      {"pt-br;q=0.3,pt;q=0.3,sv;q=0.3", "ptBR 30,pt   30,sv   30"},
  };
  for (const Case& c : cases) {
    Feed feed("GET / HTTP/1.0\r\nAccept-Language: " + c.value + "\r\n\r\n");
    HTTPRequest request(feed.in());
    EXPECT_EQ(c.entries, languages(request)) << c.value;
  }
}

TEST(HTTPRequest, AcceptLanguageKeepsTheFirstTwenty) {
  const char* codes[] = {"aa", "bb", "cc", "dd", "ee", "ff", "gg", "hh", "ii",
                         "jj", "kk", "ll", "mm", "nn", "oo", "pp", "qq", "rr",
                         "ss", "tt", "uu", "vv", "ww", "xx", "yy"};
  std::string value;
  for (int i = 0; i < 25; ++i) {
    if (i) value += ", ";
    value += codes[i];
    // Odd places get quality 50, so the arrivals alternate and each later 100 has to move ahead of
    // the 50s already stored.
    if (i % 2) value += ";q=0.5";
  }
  Feed feed("GET / HTTP/1.0\r\nAccept-Language: " + value + "\r\n\r\n");
  HTTPRequest request(feed.in());
  // Only aa to tt are taken. uu has quality 100 but comes 21st, and a full list does not give up a
  // weaker entry for it.
  ASSERT_EQ(20, request.languageCount());
  std::string order;
  for (int i = 0; i < 20; ++i) order += std::string(request.language(i).language()) + " ";
  // Quality 100 (even places) first, then 50, each in arrival order; the
  // five offered last are dropped whatever their quality.
  EXPECT_EQ("aa cc ee gg ii kk mm oo qq ss bb dd ff hh jj ll nn pp rr tt ", order);
  EXPECT_FALSE(request.language(0).hasCountry());
  EXPECT_EQ("  ", request.language(0).country());
}

// The languages are copied by a loop of their own, apart from the other fields, so the request
// carries two of them to show that count, order and country survive.
TEST(HTTPRequest, TakingOverAHeapRequestKeepsEveryField) {
  Feed feed(
      "POST /config/ HTTP/1.0\r\nHost: h:1\r\nAccept-Language: sv, de-AT;q=0.4\r\n"
      "Content-Length: 3\r\n\r\n");
  auto heap = std::make_unique<HTTPRequest>(feed.in());
  // Parsing leaves the chosen language empty, so it is set by hand; otherwise the last two checks
  // could not tell a copied field from a forgotten one.
  heap->setChosenLanguage(String("de"), String("AT"));
  // The parameter owns the heap request and deletes it when the constructor is done; heap is null
  // from here on.
  HTTPRequest copy(std::move(heap));
  EXPECT_EQ("POST", copy.method().str());
  EXPECT_EQ("/config/", copy.uri().str());
  EXPECT_EQ("HTTP/1.0", copy.protocol().str());
  EXPECT_EQ("h", copy.host().str());
  EXPECT_EQ(3, copy.contentLength());
  EXPECT_EQ("sv   100,deAT 40", languages(copy));
  EXPECT_EQ("de", copy.chosenLanguage().str());
  EXPECT_EQ("AT", copy.chosenCountry().str());
}

TEST(HTTPRequest, TraceLines) {
  // Both trace places are needed: header lines are logged under HTTPRequest, the constructor, the
  // destructor and the accepted languages under AcceptLanguage.
  TestLog log(1, "HTTPRequest AcceptLanguage");
  {
    Feed feed(
        "GET / HTTP/1.0\r\nHost: localhost:12411\r\nAccept-Language: de-de, en;q=0.5\r\n"
        "X-Any:  a ,b\r\n\r\n");
    // The inner block ends the request's life before the log is read, since the line with the
    // count is written by the destructor.
    HTTPRequest request(feed.in());
  }
  std::string text = log.text();
  for (const char* line : {"L* ()\n", "L* - <Host> <localhost : 12411>\n", "L* deDE 100\n",
                           "L* en   50\n", "L* - <Accept-Language> <de-de , en;q=0.5>\n",
                           "L* - <X-Any> <a , b>\n", "L* ~() count = 2\n"})
    EXPECT_NE(std::string::npos, text.find(line)) << line << "\nin:\n" << text;
}

namespace {

// Repeats any piece of text, not only whole lines: the limit test also uses it to build one long
// line of short words.
std::string headerLines(int count, const std::string& line) {
  std::string all;
  for (int i = 0; i < count; ++i) all += line;
  return all;
}

}  // namespace

// The hard limits: each oversized part fails the parse with its own text;
// requests just inside them still parse.
TEST(HTTPRequest, HardLimitsOnLinesAndHeader) {
  const std::string start = "GET / HTTP/1.0\r\n";
  // As long as the limit by itself, so "Cookie: " in front is enough to exceed it. Cut by 20
  // bytes, the line comes to 8 + 8172 + 2 = 8182 bytes and stays within the 8192.
  const std::string filler(HTTPRequest::kMaxLineBytes, 'x');
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {start + headerLines(HTTPRequest::kMaxHeaderLines, "A: b\r\n") + "\r\n", ""},
      {start + headerLines(HTTPRequest::kMaxHeaderLines + 1, "A: b\r\n") + "\r\n",
       "too many header lines"},
      {"GET /" + std::string(HTTPRequest::kMaxLineBytes, ' ') + " HTTP/1.0\r\n\r\n",
       "request line too long"},
      {start + "Cookie: " + filler.substr(0, HTTPRequest::kMaxLineBytes - 20) + "\r\n\r\n", ""},
      {start + "Cookie: " + filler + "\r\n\r\n", "header line too long"},
      {start + "Cookie: " + headerLines(HTTPRequest::kMaxLineBytes / 4, "a b ") + "\r\n\r\n",
       "header line too long"},
      // A run of blanks counts as much as words: it cannot go on forever.
      {start + std::string(HTTPRequest::kMaxHeaderBytes, ' '), "request header too long"},
  };
  // The blanks of the last case are stopped by the tokenizer's own byte limit while it looks for
  // the next word, so the line check never gets its turn. Only the start of a text is printed, as
  // some run to 64 KiB.
  for (const Case& c : cases) EXPECT_EQ(c.error, parseError(c.text)) << c.text.substr(0, 80);
}

// A client that sends part of its request and stalls is dropped at the
// deadline instead of holding the thread; a complete request arriving in
// time is not affected.
TEST(HTTPRequest, StalledClientTimesOut) {
  int fds[2];
  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
  // The text stops inside a word, and the writing end stays open until the checks are done. The
  // parser therefore sees neither a separator nor the end of the input, and only the deadline can
  // finish it.
  std::string part = "GET /status.html HTTP/1.0\r\nHost: bur";
  ASSERT_EQ(static_cast<ssize_t>(part.size()), write(fds[1], part.data(), part.size()));
  InputStream in(fds[0], 4096);
  auto started = std::chrono::steady_clock::now();
  std::string error;
  try {
    HTTPRequest request(in, std::chrono::milliseconds(300));
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    error = owned->getMessage().str();
  }
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ("timeout", error);
  // The lower bound shows that the parser did wait, with 50 ms of slack below the 300. The upper
  // one is far under the default of 20 s, so it also proves that the given timeout was used.
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(5));
  close(fds[0]);
  close(fds[1]);

  // The same short timeout with a complete header: the empty line ends the parsing, so the
  // deadline plays no part.
  Feed feed("GET / HTTP/1.0\r\nHost: burner\r\n\r\n");
  HTTPRequest request(feed.in(), std::chrono::milliseconds(300));
  EXPECT_EQ("burner", request.host().str());
}

// Requests whose last line end is a lone CR with nothing after it yet, on
// an open connection: the request is complete at once (a parse that waited
// for the byte after the CR would end only at its deadline, an hour here,
// and the test would not end). A LF that comes later belongs to that CR:
// the body after it starts with its own first byte, and a line end split
// between CR and LF inside the header is still one line end.
TEST(HTTPRequest, ALoneCarriageReturnEndsTheRequestWithoutWaiting) {
  struct Case {
    std::string first, later;  // sent before and after the parse
    std::string host, body;
  } cases[] = {
      {"GET / HTTP/1.0\rHost: x\r\r", "", "x", ""},
      {"POST /config/ HTTP/1.0\r\nHost: y\r\nContent-Length: 3\r\n\r", "\nabc", "y", "abc"},
      {"POST /config/ HTTP/1.0\rContent-Length: 3\r\r", "abc", "", "abc"},
      {"POST /config/ HTTP/1.0\rContent-Length: 3\r\r", "\n\nb", "", "\nb"},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
    ASSERT_EQ(static_cast<ssize_t>(c.first.size()), write(fds[1], c.first.data(), c.first.size()));
    InputStream in(fds[0], 4096);
    HTTPRequest request(in, std::chrono::hours(1));
    EXPECT_EQ(c.host, request.host().str()) << c.first;
    ASSERT_EQ(static_cast<ssize_t>(c.later.size()), write(fds[1], c.later.data(), c.later.size()));
    close(fds[1]);
    std::string body;
    char chunk[16];
    for (int n; (n = in.read(chunk, sizeof chunk)) > 0;) body.append(chunk, n);
    EXPECT_EQ(c.body, body) << c.first;
    close(fds[0]);
  }
  // The front parses from the bytes that have come: a CR LF split between
  // two pieces waits for the second, and is then one line end.
  std::string piece = "GET / HTTP/1.0\r";
  InputStream first{std::string_view(piece)};
  HTTPRequest partial(first, std::chrono::hours(1));
  EXPECT_TRUE(first.exhausted());  // looked for more: not complete yet
  std::string whole = piece + "\nHost: z\r\n\r\n";
  InputStream second{std::string_view(whole)};
  HTTPRequest complete(second, std::chrono::hours(1));
  EXPECT_FALSE(second.exhausted());
  EXPECT_EQ("z", complete.host().str());
}
