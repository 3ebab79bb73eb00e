// The one place that reads, writes and waits on descriptors: every call here
// restarts after an interruption (EINTR) and goes on with the time that is
// left, so no caller writes its own retry loop.
//
// Return values follow the system calls: -1 with errno set for an error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "core/StringBuffer.h"

namespace os {

// One read(2): the bytes read, 0 at the end, -1 on an error.
ssize_t readSome(int fd, void* bytes, size_t count);

// Reads until `count` bytes, the end or an error; returns the bytes read.
size_t readFull(int fd, void* bytes, size_t count);

// Appends everything up to the end of the file to `out`; false after a read
// error (`out` then holds what came before it).
bool readAll(int fd, std::string& out);

// One write(2): the bytes written, -1 on an error.
ssize_t writeSome(int fd, const void* bytes, size_t count);

// Writes all bytes; false on an error.
bool writeAll(int fd, const void* bytes, size_t count);

// The same at a position of a file (pread/pwrite; the file offset stays):
// false when the end or an error comes first.
bool readAllAt(int fd, void* bytes, size_t count, off_t offset);
bool writeAllAt(int fd, const void* bytes, size_t count, off_t offset);

// Skips `count` bytes by reading (chunks of at most 16384 bytes), stopping at
// the end of the file. Returns the bytes skipped.
long long skipBytes(int fd, long long count);

// Waits until `fd` is readable (or hung up): 1 when ready, 0 on time-out, -1
// on an error.
int waitReadable(int fd, std::chrono::milliseconds timeout);
inline int waitReadable(int fd, int timeoutSeconds) {
  return waitReadable(fd, std::chrono::seconds(timeoutSeconds));
}
// The same for writing.
int waitWritable(int fd, std::chrono::milliseconds timeout);

// How a sendAll ended.
struct Sent {
  long long bytes = 0;    // how many went out
  bool timedOut = false;  // the peer took nothing for a whole time-out
  int error = 0;          // errno of a failed send or write; 0 otherwise
};

// Sends all bytes, waiting at most `timeout` each time the peer's buffer is
// full. send(2) with MSG_NOSIGNAL, so a vanished peer gives EPIPE instead of
// a signal, and MSG_DONTWAIT, so the wait above decides how long it takes. A
// descriptor that is no socket takes write(2); `*notSocket` remembers that
// between calls when given. With a `deadline`, no wait goes past it either
// (a peer that takes a little now and then cannot stretch the whole send):
// reaching it counts as a time-out.
Sent sendAll(
    int fd, const char* bytes, size_t count, std::chrono::milliseconds timeout,
    bool* notSocket = nullptr,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// The whole file; the buffer is sized once from the file's size. A file that
// cannot be opened throws Exception* "Cannot open " + path.
StringBuffer readFile(const std::string& path);

// Sets close-on-exec on a descriptor; every descriptor the server opens has it.
void setCloseOnExec(int fd);

}  // namespace os
