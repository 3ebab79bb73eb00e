// An unbuffered writer on its own duplicate of a descriptor, with a write
// time-out.
//
// The constructor duplicates the descriptor (close-on-exec), so closing the
// writer never closes the socket or file it was made for. Every write waits
// for the descriptor to become writable for at most the time-out (60 s): a
// peer that stops reading makes the write throw Exception* "timeout", which
// ends the HTTP or status request that was writing.
//
// Other write errors (a peer that reset the connection, a full disk) end the
// write quietly: the rest stays unwritten, a trace line for the place
// "PrintWriter::write" records the error, and the return value tells how much
// went out. Writes to sockets never raise SIGPIPE.
//
// Used by one thread only.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "core/String.h"
#include "core/StringBuffer.h"

class PrintWriter {
 public:
  static constexpr std::chrono::milliseconds kTimeout{60000};

  // Duplicates `descriptor`; throws Exception* "PrintWriter::PrintWriter: dup
  // %d %s" (errno and its text) when that fails.
  explicit PrintWriter(int descriptor, std::chrono::milliseconds timeout = kTimeout);
  // Takes over the other writer's descriptor; the other is left closed (-1).
  PrintWriter(PrintWriter&& other) noexcept;
  // Takes over a heap writer and destroys it.
  explicit PrintWriter(std::unique_ptr<PrintWriter> other);
  PrintWriter(const PrintWriter&) = delete;
  PrintWriter& operator=(const PrintWriter&) = delete;
  PrintWriter& operator=(PrintWriter&&) = delete;
  ~PrintWriter();

  // Each writes everything it is given unless an error stops it (above) and
  // returns the number of bytes written. Throws Exception* "timeout".
  long long write(const char* bytes, long long offset, long long count);
  long long write(const char* text);  // NUL-terminated
  long long write(std::string_view text);
  long long print(const char* text) { return write(text); }
  long long print(std::string_view text) { return write(text); }
  long long print(const String& text) { return write(text.view()); }
  long long print(const StringBuffer& text) { return write(text.view()); }
  // A concatenation chain's text; released in every case.
  long long print(TmpString text);

  // No write goes on past `deadline`: reaching it throws "timeout" as a
  // whole time-out without progress does (the total time of an answer).
  void setDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }

  // Closes the duplicate; nothing when already closed. Writes after close
  // write nothing.
  void close();
  int descriptor() const { return fd_; }

 private:
  int fd_;  // own duplicate; -1 once closed
  std::chrono::milliseconds timeout_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  bool notSocket_ = false;  // send() refused the descriptor: use write()
};
