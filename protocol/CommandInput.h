// The buffered reader of a client-protocol connection: command lines and the
// raw bytes of uploads come from the same stream. Bytes that an earlier
// reader of the socket had already buffered (the HTTP request parser, when a
// connection switches to the client protocol) are handed in at construction
// and read first, so no client byte is lost at the switch.
#pragma once

#include <string>

class CommandInput {
 public:
  static constexpr int kBufferSize = 64 * 1024;  // large raw reads bypass it

  CommandInput(int fd, std::string preloaded = {});
  CommandInput(const CommandInput&) = delete;
  CommandInput& operator=(const CommandInput&) = delete;

  // Like fgets: up to size - 1 bytes, up to and including a newline, NUL
  // terminated. False at the end of input (or a read error) before any byte.
  bool readLine(char* line, int size);
  // Raw bytes: what is buffered first, then straight from the descriptor.
  // 0 at the end of input, -1 on a read error.
  long read(char* data, long size);
  // True when buffered bytes are waiting (no system call).
  bool hasBuffered() const { return position_ < count_; }
  // Waits up to `milliseconds` for input: true when some is buffered or the
  // descriptor is readable (end of input and errors included).
  bool waitForInput(int milliseconds);
  int fd() const { return fd_; }

 private:
  bool fill();  // false at the end of input or on an error

  int fd_;
  std::string buffer_;
  size_t position_ = 0;
  size_t count_ = 0;
};
