// What the spool store and a session need of the connection that uses them.
//
// The connection handler implements both interfaces: StoreClient for the
// admission wait (its client number is its key in the store's queue) and
// ByteSource for the raw bytes that follow the commands putFile,
// putFileContinue and putTrack on the same connection.
#pragma once

#include <algorithm>
#include <memory>

#include "job/WaitForService.h"

// A source of raw bytes: the connection's input after a command line.
class ByteSource {
 public:
  // Up to `max` bytes into `bytes`; blocks until at least one arrives.
  // Returns the count (> 0), or 0 or less at the end of the input or on an
  // error (the client has gone).
  virtual long read(char* bytes, long max) = 0;

 protected:
  ~ByteSource() = default;
};

// Reads and drops `count` bytes of `input`, stopping early at its end, so
// that announced raw bytes are never taken for command lines. Returns the
// number of bytes dropped.
inline long discardBytes(ByteSource& input, long count) {
  constexpr long kChunk = 256 * 1024;
  if (count <= 0) return 0;
  std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(std::min(count, kChunk))]);
  long dropped = 0;
  while (dropped < count) {
    long n = input.read(buffer.get(), std::min(count - dropped, kChunk));
    if (n <= 0) break;
    dropped += n;
  }
  return dropped;
}

class StoreClient : public WaitClient {
 public:
  // The connection's client number: its key in the store's admission queue.
  virtual int clientNumber() const = 0;

 protected:
  ~StoreClient() = default;
};
