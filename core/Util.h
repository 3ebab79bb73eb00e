// Small routines shared by many modules.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/String.h"
#include "core/StringBuffer.h"

namespace util {

// The number written in decimal, padded on the left with "0" to `width`.
String zeroPadded(long long number, int width);

// The whole file; the buffer is sized once from the file's size. A file that
// cannot be opened throws Exception* "Cannot open " + path.
StringBuffer readFile(const std::string& path);

// Skips `count` bytes of an open descriptor by reading (chunks of at most
// 16384 bytes), stopping at the end of the file. Returns the bytes skipped.
long long skipBytes(int fd, long long count);

// Creates each leading component of `path` (not the last one) with mode 0700;
// failures are ignored.
void makeDirectories(const std::string& path);

// Waits until `fd` is readable: 1 when ready, 0 on time-out, -1 on error.
// Restarts after interruptions with the remaining time.
int waitReadable(int fd, int timeoutSeconds);
int waitReadable(int fd, std::chrono::milliseconds timeout);

// Every ":" becomes "_" (the fields of the accounts file).
std::string colonsToUnderscores(std::string text);

// The text with & < > " written as HTML entities, for texts from outside
// that a page shows.
std::string escapeHtml(std::string_view text);

// The C library's error text for an errno value.
std::string errorText(int errnum);

// Sets close-on-exec on a descriptor; every descriptor the server opens has it.
void setCloseOnExec(int fd);

// Writes all bytes, restarting after interruptions; false on an error.
bool writeAll(int fd, const void* data, size_t count);

}  // namespace util
