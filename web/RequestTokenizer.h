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
// Blanks, tabs and other control bytes between tokens are skipped. The byte
// that ends a word, and the byte after a CR, are put back with the stream's
// mark/reset, so nothing after the last token is consumed (a client-protocol
// connection that starts with the method word "QVNP" finds the rest of its
// input still in the stream). A word cut short by the end of the input is
// dropped and End is returned.
#pragma once

#include <string>

class InputStream;

class RequestTokenizer {
 public:
  enum Token { End, Eol, Word };
  static constexpr int kMaxWord = 1024;

  explicit RequestTokenizer(InputStream& in) : in_(in) {}

  Token next();
  // The last word read (valid after next() returned Word).
  const std::string& word() const { return word_; }

 private:
  InputStream& in_;  // not owned
  std::string word_;
};
