// Splits a child's output stream into lines.
//
// A line ends at a line feed, a carriage return or a run of backspaces; a
// line feed already buffered right after such a terminator belongs to it (so
// CR LF counts once). Tools redraw progress lines with carriage returns or
// backspaces; both forms arrive here as successive whole lines:
//
//   - after a CR or LF line the pending text is cleared;
//   - after a line ending in k backspaces the line is delivered unchanged and
//     then k characters are taken off the end of the pending text (never below
//     empty); what remains starts the next line.
//
// 4096 bytes without a terminator are delivered as one line. At end of input,
// text read since the last delivered line comes as a last line; after that
// there is no further line. (A remnant kept from a backspace redraw is not
// new text and is not delivered again.)
//
// The reader does not own the descriptor; its owner (Process) closes it.
#pragma once

#include <string>

class LineReader {
 public:
  static constexpr int kBufferSize = 4096;

  explicit LineReader(int fd) : fd_(fd) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line into `line`; false when there is none (end of input).
  // `timeoutSeconds` > 0 bounds each wait for data: when it expires, throws
  // Exception* "timeout" (the reader stays usable). 0 waits without limit.
  bool readLine(std::string& line, int timeoutSeconds);

  // True when a complete line is buffered, so readLine would not wait.
  bool hasLine() const;

  int fd() const { return fd_; }

 private:
  // Cuts the next line out of the buffered bytes; false when more input is
  // needed first.
  bool cut(std::string& line);

  int fd_;
  char buffer_[kBufferSize];
  int fill_ = 0;      // bytes in buffer_
  int position_ = 0;  // scan position in buffer_
  bool endOfInput_ = false;
  std::string pending_;  // the line being assembled (at most kBufferSize bytes)
  bool fresh_ = false;   // pending_ holds bytes read since the last delivery
};
