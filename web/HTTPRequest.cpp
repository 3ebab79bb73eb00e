#include "web/HTTPRequest.h"

#include <cctype>
#include <string>
#include <vector>

#include "core/Exception.h"
#include "core/Log.h"
#include "os/InputStream.h"
#include "web/RequestTokenizer.h"

namespace {

constexpr const char* kLanguagePlace = "AcceptLanguage";
constexpr const char* kRequestPlace = "HTTPRequest";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The Content-Length of a browser API request: the rule of parseInteger,
// except that a number beyond 32 bits gives -1 instead of failing (the API
// reads the header's text itself).
int wideLength(const std::string& value) {
  size_t digits = value.find_first_not_of(' ');
  if (digits != std::string::npos && value[digits] == '-') ++digits;
  // Matters only when parseInteger fails, to tell a number that is too long from a wrong
  // character: 4700000000 gives -1, while 47e8 fails with the usual text.
  bool allDigits = digits != std::string::npos && digits < value.size();
  for (size_t i = digits; allDigits && i < value.size(); ++i) allDigits = isDigit(value[i]);
  try {
    return HTTPRequest::parseInteger(value);
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    if (!allDigits) throw owned.release();
    return -1;
  }
}

}  // namespace

HTTPRequest::HTTPRequest(InputStream& in, std::chrono::milliseconds timeout) {
  theLog.trace(kLanguagePlace, "()");
  parse(in, timeout);
}

HTTPRequest::HTTPRequest(std::unique_ptr<HTTPRequest> source)
    : method_(source->method_),
      uri_(source->uri_),
      protocol_(source->protocol_),
      host_(source->host_),
      languageCount_(source->languageCount_),
      contentLength_(source->contentLength_),
      headers_(source->headers_),
      chosenLanguage_(source->chosenLanguage_),
      chosenCountry_(source->chosenCountry_) {
  theLog.trace(kLanguagePlace, "operator=");
  for (int i = 0; i < languageCount_; ++i) languages_[i] = source->languages_[i];
}

HTTPRequest::~HTTPRequest() { theLog.trace(kLanguagePlace, "~() count = %d", languageCount_); }

void HTTPRequest::parse(InputStream& in, std::chrono::milliseconds timeout) {
  using T = RequestTokenizer;
  RequestTokenizer tokens(in, T::Clock::now() + timeout, kMaxHeaderBytes);
  // The line limit is checked after each token: a token adds at most
  // kMaxWord bytes and the blanks before it, and those are bounded by the
  // tokenizer's byte limit.
  long long lineStart = 0;
  auto checkLine = [&](const char* what) {
    if (tokens.consumed() - lineStart > kMaxLineBytes) throw new Exception("%s too long", what);
  };

  if (tokens.next() != T::Word) throw new Exception("method expected");
  method_ = String(tokens.word());
  if (!isMethod("GET") && !isMethod("HEAD") && !isMethod("POST")) return;
  if (tokens.next() != T::Word) throw new Exception("URI expected");
  uri_ = String(tokens.word());
  if (tokens.next() != T::Word) throw new Exception("protocol expected");
  protocol_ = String(tokens.word());
  T::Token end = tokens.next();
  checkLine("request line");
  if (end != T::Eol) throw new Exception("EOL expected");

  std::vector<std::string> words;
  for (int lines = 0;; ++lines) {
    lineStart = tokens.consumed();
    T::Token token = tokens.next();
    if (token != T::Word) {
      // The empty line (or the end of the input). A LF still owed to its
      // CR must not become the body's first byte.
      if (tokens.crPending()) in.skipLineFeed();
      return;
    }
    if (lines >= kMaxHeaderLines) throw new Exception("too many header lines");
    std::string name = tokens.word();
    token = tokens.next();
    if (token == T::End) return;
    if (token != T::Word || tokens.word() != ":") throw new Exception(": expected");

    words.clear();
    int seen = 0;
    while ((token = tokens.next()) == T::Word) {
      checkLine("header line");
      if (seen++ <= kMaxValueWords) words.push_back(tokens.word());
    }
    checkLine("header line");
    if (token == T::End) return;  // a line cut short by the end is dropped

    std::string value;
    for (size_t i = 0; i < words.size(); ++i) {
      if (i > 0) value.push_back(' ');
      value += words[i];
    }
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    for (const char* kept : kKeptHeaders)
      if (lower == kept) headers_[lower] = value;
    if (lower == "host") {
      host_ = String(words.empty() ? std::string() : words.front());
    } else if (lower == "accept-language") {
      for (const std::string& word : words)
        if (word != ",") offerLanguage(word);
    } else if (lower == "content-length") {
      contentLength_ = uri_.startsWith(kWideLengthPrefix) ? wideLength(value) : parseInteger(value);
    } else if (lower == "authorization") {
      value = "...";  // credentials never reach the log
    }
    theLog.trace(kRequestPlace, "- <%s> <%s>", name.c_str(), value.c_str());
  }
}

void HTTPRequest::offerLanguage(std::string_view word) {
  if (languageCount_ >= kMaxLanguages || word.size() < 2) return;
  const int size = static_cast<int>(word.size());
  auto at = [&](int i) -> char { return i >= 0 && i < size ? word[i] : '\0'; };

  Language entry;
  for (int i = 0; i < 2; ++i) {
    char c = word[i];
    if (c < 'a') c = static_cast<char>(c + 32);
    if (c < 'a' || c > 'z') return;
    entry.code[i] = c;
  }
  // p is where the parameters begin: 2 in "de;q=0.5", 5 in "de-AT;q=0.5".
  int p = 2;
  if (size > 4 && (word[2] == '-' || word[2] == '_')) {
    for (int i = 0; i < 2; ++i) {
      char c = word[3 + i];
      if (c > 'Z') c = static_cast<char>(c - 32);
      if (c < 'A' || c > 'Z') return;
      entry.code[2 + i] = c;
    }
    p = 5;
  } else {
    entry.code[2] = entry.code[3] = ' ';
  }

  // ";q=" with at least one character after it. Leading zeros are skipped,
  // then ".d" gives d * 10 and a digit two places on adds itself: 0.8 is 80,
  // 0.75 is 75, 1 and 0 keep 100, a third decimal is ignored.
  entry.quality = 100;
  if (at(p) == ';' && at(p + 1) == 'q' && at(p + 2) == '=' && p + 2 < size - 1) {
    // For 0.75 the scan stops at the dot, so the digits stand at i + 1 and i + 2 and give 70 + 5.
    // at() yields a null character past the end, so short values need no bounds tests.
    int i = p + 3;
    while (at(i) == '0') ++i;
    if (at(i) == '.' && isDigit(at(i + 1))) entry.quality = (at(i + 1) - '0') * 10;
    if (isDigit(at(i + 2))) entry.quality += at(i + 2) - '0';
  }

  // Insertion by quality: with 100 and 50 stored, an 80 stops at slot 1 and the 50 moves to slot
  // 2. The count test at the top guarantees a free slot for the shift.
  int slot = 0;
  while (slot < languageCount_ && languages_[slot].quality >= entry.quality) ++slot;
  for (int i = languageCount_; i > slot; --i) languages_[i] = languages_[i - 1];
  languages_[slot] = entry;
  ++languageCount_;
  theLog.trace(kLanguagePlace, "%c%c%c%c %d", entry.code[0], entry.code[1], entry.code[2],
               entry.code[3], entry.quality);
}

std::string HTTPRequest::header(const std::string& lowerName) const {
  auto it = headers_.find(lowerName);
  return it == headers_.end() ? std::string() : it->second;
}

int HTTPRequest::parseInteger(const std::string& value) {
  // The text is complete before it reaches plainException, so a value such as %s%n appears in the
  // message as sent.
  auto invalid = [&] {
    return plainException((std::string("invalid integer <") + value + ">").c_str());
  };
  size_t i = 0;
  while (i < value.size() && value[i] == ' ') ++i;
  bool negative = false;
  if (i < value.size() && value[i] == '-') {
    negative = true;
    ++i;
  }
  long long number = 0;
  for (; i < value.size(); ++i) {
    if (!isDigit(value[i])) throw invalid();
    number = number * 10 + (value[i] - '0');
    // Stopping here keeps number far below the range of long long, however many digits follow.
    // 2147483648 itself passes, since it is valid with a minus sign; the test after the loop
    // rejects it without one.
    if (number > 2147483648LL) throw invalid();
  }
  if (negative) number = -number;
  if (number > 2147483647LL) throw invalid();
  return static_cast<int>(number);
}
