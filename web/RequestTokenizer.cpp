#include "web/RequestTokenizer.h"

#include "core/Exception.h"
#include "os/InputStream.h"

namespace {
bool isSeparator(int c) { return c == ':' || c == ','; }
}  // namespace

int RequestTokenizer::get() {
  if (byteLimit_ >= 0 && consumed_ >= byteLimit_) throw new Exception("request header too long");
  // Only an empty buffer can make read() block; then wait at most until the
  // deadline (one poll per refill, nothing per buffered byte).
  if (in_.available() == 0 && deadline_ != Clock::time_point::max()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0 || !in_.waitForInput(static_cast<int>(left.count())))
      throw new Exception("timeout");
  }
  int c = in_.read();
  if (c >= 0) ++consumed_;
  return c;
}

void RequestTokenizer::putBack() {
  in_.reset();
  --consumed_;
}

RequestTokenizer::Token RequestTokenizer::next() {
  word_.clear();
  int c;
  if (crPending_) {
    // The LF of a CR LF that came in two pieces.
    crPending_ = false;
    in_.mark(1);
    c = get();
    if (c < 0) return End;
    if (c != '\n') putBack();
  }
  do {
    c = get();
    if (c < 0) return End;
    if (c == '\n') return Eol;
    if (c == '\r') {
      // Only a byte that is there already is looked at.
      bool there = in_.available() > 0 || (in_.descriptor() >= 0 && in_.waitForInput(0));
      if (!there) {
        crPending_ = true;
        return Eol;
      }
      in_.mark(1);
      int after = get();
      if (after >= 0 && after != '\n') putBack();
      return Eol;
    }
  } while (c < 33);

  word_.push_back(static_cast<char>(c));
  if (isSeparator(c)) return Word;
  while (static_cast<int>(word_.size()) < kMaxWord) {
    in_.mark(1);
    c = get();
    if (c < 0) {
      word_.clear();
      return End;
    }
    if (c < 33 || isSeparator(c)) {
      putBack();
      return Word;
    }
    word_.push_back(static_cast<char>(c));
  }
  return Word;
}
