#include "web/RequestTokenizer.h"

#include "daemon/InputStream.h"

namespace {
bool isSeparator(int c) { return c == ':' || c == ','; }
}  // namespace

RequestTokenizer::Token RequestTokenizer::next() {
  word_.clear();
  int c;
  do {
    c = in_.read();
    if (c < 0) return End;
    if (c == '\n') return Eol;
    if (c == '\r') {
      in_.mark(1);
      if (in_.read() != '\n') in_.reset();
      return Eol;
    }
  } while (c < 33);

  word_.push_back(static_cast<char>(c));
  if (isSeparator(c)) return Word;
  while (static_cast<int>(word_.size()) < kMaxWord) {
    in_.mark(1);
    c = in_.read();
    if (c < 0) {
      word_.clear();
      return End;
    }
    if (c < 33 || isSeparator(c)) {
      in_.reset();
      return Word;
    }
    word_.push_back(static_cast<char>(c));
  }
  return Word;
}
