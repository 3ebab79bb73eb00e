// One accepted TCP connection: the descriptor (owned), its buffered reader,
// and the graceful close.
//
// Ownership: the Socket owns the descriptor from construction on and closes
// it in its destructor; the InputStream it owns reads that descriptor and
// never closes it. PrintWriters made for the socket work on their own
// duplicates. The connection thread owns the Socket; it lives exactly as long
// as the connection.
//
// Graceful close (destructor): the sending side is shut down, so the peer
// sees the end of our data, then whatever the peer still sends is read and
// discarded until it closes too, an error occurs, or it stays silent for the
// drain wait (10 s). Closing at once with unread input would make the kernel
// answer with a reset, and a client that sent its request and closed could
// then lose the end of its reply. The drain also stops after a total time
// (20 s) and after kMaxDrain bytes, so a peer that keeps sending, however
// slowly, cannot hold the thread for ever.
//
// Used by one thread only.
#pragma once

#include <chrono>
#include <memory>

#include "core/String.h"
#include "os/InputStream.h"

class Socket {
 public:
  static constexpr int kBufferSize = 4096;
  static constexpr long long kMaxDrain = 1 << 20;
  static constexpr std::chrono::milliseconds kDrainWait{10000};
  static constexpr std::chrono::milliseconds kDrainTotal{20000};

  // Takes ownership of a connected descriptor. `drainWait` is the silence
  // that ends the drain of the graceful close, `drainTotal` its whole time
  // (tests shorten them).
  explicit Socket(int descriptor, std::chrono::milliseconds drainWait = kDrainWait,
                  std::chrono::milliseconds drainTotal = kDrainTotal);
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  // The graceful close (above).
  ~Socket();

  int descriptor() const { return fd_; }
  InputStream& input() { return *input_; }

  // Closes the descriptor at once, without the graceful close (a connection
  // refused before it was served); the destructor then does nothing.
  void abandon();

  // The peer's IPv4 address in dotted form. When the address cannot be found
  // the previous value stays ("unknown" at first).
  const String& peerName();

 private:
  int fd_;
  std::chrono::milliseconds drainWait_;
  std::chrono::milliseconds drainTotal_;
  std::unique_ptr<InputStream> input_;
  String peerName_{"unknown"};
};
