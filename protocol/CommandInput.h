// The buffered reader of a client-protocol connection: command lines and the
// raw bytes of uploads come from the same stream. Bytes that an earlier
// reader of the socket had already buffered (the HTTP request parser, when a
// connection switches to the client protocol) are handed in at construction
// and read first, so no client byte is lost at the switch.
//
// Every read has a deadline: a client can pause, but not hold the thread for
// ever. A line that has not ended by its deadline stays buffered, so a later
// call goes on with it. A line longer than the caller's limit is reported
// once (kOverlong) and the rest of it, up to its line end, is discarded by
// the following calls: no piece of it is ever handed out as a line.
#pragma once

#include <chrono>
#include <functional>
#include <string>

class CommandInput {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kBufferSize = 64 * 1024;  // large raw reads bypass it

  enum class LineResult {
    kLine,      // a line (without its line feed) is in the caller's buffer
    kOverlong,  // the line does not fit; it will be skipped up to its end
    kTimeout,   // no complete line by the deadline (what came is kept)
    kEnd,       // end of input or a read error
  };

  CommandInput(int fd, std::string preloaded = {});
  CommandInput(const CommandInput&) = delete;
  CommandInput& operator=(const CommandInput&) = delete;

  // The next line of at most size - 1 bytes before its line feed, NUL
  // terminated, into `line`. Input that ends without a line feed gives its
  // last bytes as a line.
  LineResult readLine(char* line, int size, Clock::time_point deadline);
  // Raw bytes: what is buffered first, then straight from the descriptor.
  // > 0 the count; 0 at the end of input; -1 on a read error, or when
  // nothing arrived by the deadline (errno ETIMEDOUT).
  long read(char* data, long size, Clock::time_point deadline);
  // True when buffered bytes are waiting (no system call).
  bool hasBuffered() const { return position_ < count_; }
  // `handler` runs before every read of the descriptor that may have to
  // wait for the client: the buffer holds no whole line, or a raw read
  // finds nothing buffered. The connection sends the replies it has held
  // back there, so the client never waits for an answer the server keeps.
  void onWait(std::function<void()> handler) { onWait_ = std::move(handler); }
  int fd() const { return fd_; }

 private:
  // Waits until the descriptor is readable or the deadline passes: 1
  // readable (end of input included), 0 time-out.
  int waitReadable(Clock::time_point deadline);
  // Appends one read of the descriptor to the buffer (after moving the
  // unread bytes to its start): 1 bytes came, 0 end or error, -1 time-out.
  int fill(Clock::time_point deadline);

  int fd_;
  std::string buffer_;
  size_t position_ = 0;
  size_t count_ = 0;
  bool discarding_ = false;  // skipping the rest of an overlong line
  std::function<void()> onWait_;
};
