// The word reader of the HTTP request parser.
//
// Each call of next() returns one token read from the input stream:
//
//  - End: the end of the input (or a read error);
//  - Eol: the end of a line: CR LF, a lone CR, or a lone LF;
//  - Word: a run of bytes above the blank (33..255), at most kMaxWord bytes
//    (a longer run goes on as the next word). ":" and "," end a word before
//    them and are a one-byte word of their own.
//
// A CR is an end of line at once: the byte after it is looked at only when
// it has already arrived (a LF there is part of the line end). Otherwise
// the CR stands alone for now (crPending()) and a LF that comes first in the
// next call is skipped, so a CR LF split between two pieces is still one
// line end, and a request ended by bare CRs is complete without waiting
// for a byte that may never come.
//
// Blanks, tabs and other control bytes between tokens are skipped. The byte
// that ends a word, and the byte after a CR, are put back with the stream's
// mark/reset, so nothing after the last token is consumed (a client-protocol
// connection that starts with the method word "QVNP" finds the rest of its
// input still in the stream). A word cut short by the end of the input is
// dropped and End is returned.
//
// Bounds, so that a hostile or broken client cannot hold a connection thread
// forever or make it read without end:
//  - at most `byteLimit` bytes are taken from the stream in all; the read
//    that would go beyond throws Exception* "request header too long";
//  - every wait for more input ends at `deadline`; a client that has not
//    sent the next byte by then makes next() throw Exception* "timeout".
// The defaults (no deadline, no byte limit) are for tests of the word rules.
#pragma once

#include <chrono>
#include <string>

class InputStream;

class RequestTokenizer {
 public:
  using Clock = std::chrono::steady_clock;
  enum Token { End, Eol, Word };
  static constexpr int kMaxWord = 1024;

  explicit RequestTokenizer(InputStream& in, Clock::time_point deadline = Clock::time_point::max(),
                            long long byteLimit = -1)
      : in_(in), deadline_(deadline), byteLimit_(byteLimit) {}

  Token next();
  // The last word read (valid after next() returned Word).
  const std::string& word() const { return word_; }
  // Bytes taken from the stream so far (put-back bytes not counted).
  long long consumed() const { return consumed_; }
  // True when the last token was a CR whose next byte had not come.
  bool crPending() const { return crPending_; }

 private:
  // One byte of the stream (-1 at its end), under the bounds above.
  int get();
  // Puts the byte read after the last mark back.
  void putBack();

  InputStream& in_;  // not owned
  Clock::time_point deadline_;
  long long byteLimit_;  // < 0: none
  long long consumed_ = 0;
  std::string word_;
  bool crPending_ = false;
};
