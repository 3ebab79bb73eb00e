// A buffered byte reader over a descriptor it does not own.
//
// It is the reader of one connection (the Socket owns it and closes the
// descriptor) and of files that the web side reads. Besides plain reading it
// offers what the two users above it need:
//
//  - mark/reset, the one-character look-ahead of the HTTP request parser: a
//    reader marks, reads, and puts the byte back with reset;
//  - waitForInput, the timed wait that decides whether a fresh connection
//    speaks first (HTTP) or stays silent (client protocol);
//  - takeBuffered, the hand-over to another reader of the same descriptor.
//
// Hand-over: the client-protocol handler reads its command lines through a
// line reader of its own on the same descriptor. When an HTTP connection
// switches to the client protocol (request method "QVNP"), this stream may
// already hold bytes that the client sent after the method word (the rest of
// the request line, even its first commands). Those bytes are no longer in the
// kernel, so the new reader must start with them: it calls takeBuffered(),
// feeds the returned bytes to its own buffer first and reads the descriptor
// afterwards. After takeBuffered() this stream holds nothing and has no mark;
// it may still be used, and then reads the descriptor afresh.
//
// A stream may also read bytes held in memory instead of a descriptor (the
// connection front parses a request from what has arrived so far): their
// end is the end of the input, and exhausted() tells whether a reader went
// looking past it, that is, whether what arrived was not enough.
//
// preload() puts bytes in front of what the descriptor still holds: a
// connection handed from the front to a connection thread starts with the
// bytes the front has already read.
//
// Errors of the descriptor are reported as the end of the input (-1). Used by
// one thread only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

class InputStream {
 public:
  // `capacity` is the initial buffer size (4096 for sockets); at least 1.
  InputStream(int descriptor, int capacity);
  // Reads `bytes` only (a copy); no descriptor.
  explicit InputStream(std::string_view bytes);
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;
  ~InputStream() = default;

  int descriptor() const { return fd_; }

  // The next byte as 0..255, or -1 at the end of the input or on an error.
  // Blocks until a byte arrives.
  int read();
  // Up to `count` bytes into `bytes`: first what is buffered, otherwise one
  // read of the descriptor (through the buffer, so a mark is honoured).
  // Returns the number of bytes (> 0), or -1 at the end or on an error.
  int read(char* bytes, int count);

  // Remembers the current position. Up to `limit` bytes may be read after it
  // and reset() still returns there. The buffer grows to at least
  // limit + 1024 bytes, keeping what it holds.
  void mark(int limit);
  // Back to the mark. When more than `limit` bytes were read since the mark,
  // the mark is dropped instead and the position stays. The mark itself stays
  // set after a successful reset. Without a mark nothing happens.
  void reset();

  // True at once when unread bytes are buffered; otherwise waits up to
  // `milliseconds` for the descriptor to become readable. True when it did
  // (end of input included) or when the wait failed; false on time-out.
  bool waitForInput(int milliseconds);

  // Number of unread bytes in the buffer (bytes that read() hands out
  // without touching the descriptor).
  int available() const { return count_ - position_; }
  // Appends the unread buffered bytes to `out`, then empties the buffer and
  // drops the mark. Returns the number of bytes appended. See the hand-over
  // note above.
  int takeBuffered(std::string& out);

  int capacity() const { return capacity_; }

  // Bytes to be read before anything else, ahead of the unread buffered ones.
  void preload(std::string_view bytes);
  // Drops the next byte if it is a line feed: at once when a byte is
  // buffered, otherwise when the next bytes arrive. The request parser's
  // lone carriage return at the end of a header whose line feed has not
  // come yet: it must not turn up as the first byte of the body.
  void skipLineFeed();
  // True once a read found the end of memory-held bytes (never for a
  // descriptor).
  bool exhausted() const { return exhausted_; }

 private:
  // Makes room (keeping a valid mark) and reads the descriptor once.
  // False at the end of the input or on an error.
  bool fill();

  int fd_;  // not owned; -1 for bytes held in memory
  std::unique_ptr<char[]> buffer_;
  int capacity_;
  int count_ = 0;          // valid bytes in buffer_
  int position_ = 0;       // next byte to hand out
  int markPosition_ = -1;  // -1: no mark
  int markLimit_ = 0;
  bool exhausted_ = false;
  bool skipLineFeed_ = false;  // see skipLineFeed()
};
