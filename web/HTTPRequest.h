// One HTTP request as the web side needs it: the request line, the host, the
// browser's preferred languages and the announced body length.
//
// The constructor reads the request line and the header lines from the
// connection's input stream (word by word, RequestTokenizer) and stops after
// the empty line that ends the header; the body, if any, stays in the stream
// for the caller (contentLength bytes). For methods other than GET, HEAD and
// POST it stops right after the method word and reads nothing more: the
// method "QVNP" switches the connection to the client protocol, whose reader
// takes over what the stream still holds (InputStream::takeBuffered).
//
// Malformed input throws Exception* with one of the texts "method expected",
// "URI expected", "protocol expected", "EOL expected", ": expected",
// "invalid integer <value>". The end of the input inside the header ends the
// request as it stands: the header lines completed before it count, a line
// cut short by it is dropped.
//
// Header values: the words of the line joined by single blanks (":" and ","
// being words too, so "Host: example:12411" has the value "example : 12411"),
// at most 1001 words kept per line. Header names are compared without regard
// to case; only Host, Accept-Language and Content-Length are used, and the
// few that the browser API reads are kept (header()).
//
// Content-Length is a 32-bit number; a longer one fails the request, except
// for the browser API (a URI beginning with kWideLengthPrefix), whose
// uploads are disc images of up to 4.7 GB: there a length of digits beyond
// 32 bits is left to the API, which reads header("content-length") with its
// own 64-bit rule, and contentLength() is -1. Characters other than digits
// fail the request whatever the URI.
//
// Hard limits, so that no client can hold a connection thread or make it
// read without end (each one throws Exception*, and the request, like any
// that fails to parse, gets no answer):
//  - the request line and every header line: at most kMaxLineBytes (8 KiB)
//    including blanks, "request line too long" / "header line too long";
//  - at most kMaxHeaderLines (100) header lines, "too many header lines";
//  - at most kMaxHeaderBytes (64 KiB) for request line and header together,
//    "request header too long" (this also bounds runs of blanks);
//  - the whole request line and header must arrive within `timeout` of the
//    start of parsing (kTimeout, 20 s, for the main port), "timeout". The
//    connection thread has already waited for the first byte, so this is
//    only for clients that start and then stall or trickle.
// These are far above what browsers send (a few hundred bytes, rarely more
// than 20 lines) and what the client applet sends.
//
// The chosen language and country are empty after parsing; the page template
// engine fills them once (setChosenLanguage). Used by one thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/String.h"

class InputStream;

class HTTPRequest {
 public:
  static constexpr int kMaxLanguages = 20;
  static constexpr int kMaxValueWords = 1000;  // further words after the first
  static constexpr int kMaxLineBytes = 8 * 1024;
  static constexpr int kMaxHeaderLines = 100;
  static constexpr int kMaxHeaderBytes = 64 * 1024;
  static constexpr std::chrono::milliseconds kTimeout{20000};

  // One preferred language: two lowercase letters, the country as two capital
  // letters or two blanks, and the quality where 100 stands for 1.0.
  struct Language {
    char code[4];
    int quality;
    std::string_view language() const { return {code, 2}; }
    std::string_view country() const { return {code + 2, 2}; }
    bool hasCountry() const { return code[2] != ' '; }
  };

  // Parses the request (above) under the limits; `timeout` bounds the time
  // the request line and header may take to arrive.
  explicit HTTPRequest(InputStream& in, std::chrono::milliseconds timeout = kTimeout);
  // Takes over every field of a heap request and deletes it.
  explicit HTTPRequest(std::unique_ptr<HTTPRequest> source);
  HTTPRequest(const HTTPRequest&) = delete;
  HTTPRequest& operator=(const HTTPRequest&) = delete;
  ~HTTPRequest();

  const String& method() const { return method_; }
  const String& uri() const { return uri_; }
  const String& protocol() const { return protocol_; }
  // First word of the Host header; empty when there is none.
  const String& host() const { return host_; }
  // The Content-Length value; 0 when absent. May be negative as sent; -1
  // also for a browser API request whose length does not fit (see above).
  int contentLength() const { return contentLength_; }
  // The value of a header the browser API reads (kKeptHeaders, by its name
  // in lower case, the words of the value joined by blanks as above); ""
  // when absent. Other headers are not kept. "host" and "content-length"
  // are kept as sent besides their parsed fields.
  static constexpr const char* kKeptHeaders[] = {"authorization", "content-type", "x-redodorud",
                                                 "origin",        "host",         "content-length"};
  static constexpr const char* kWideLengthPrefix = "/api/";
  std::string header(const std::string& lowerName) const;
  // Preferred languages, best first; equal qualities keep their order.
  int languageCount() const { return languageCount_; }
  const Language& language(int index) const { return languages_[index]; }

  // True when the method equals `name` without regard to case.
  bool isMethod(const char* name) const { return method_.equalsIgnoreCase(name); }

  const String& chosenLanguage() const { return chosenLanguage_; }
  const String& chosenCountry() const { return chosenCountry_; }
  void setChosenLanguage(const String& language, const String& country) {
    chosenLanguage_ = language;
    chosenCountry_ = country;
  }

  // Offers one word of an Accept-Language value to the language list;
  // words that name no language, and all words once the list is full, are
  // ignored. Public for the parser's tests.
  void offerLanguage(std::string_view word);
  // The Content-Length rule: leading blanks, an optional "-", then digits
  // only; anything else, and values beyond 32 bits, throw
  // "invalid integer <" + value + ">".
  static int parseInteger(const std::string& value);

 private:
  void parse(InputStream& in, std::chrono::milliseconds timeout);

  String method_;
  String uri_;
  String protocol_;
  String host_;
  Language languages_[kMaxLanguages] = {};
  int languageCount_ = 0;
  int contentLength_ = 0;
  std::map<std::string, std::string> headers_;
  String chosenLanguage_;
  String chosenCountry_;
};
