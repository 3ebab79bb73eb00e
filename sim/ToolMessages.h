// The messages of the simulated dvd+rw-tools and cdrdao: like the real
// tools, they write everything to standard error, flushed at once so that
// the server reads each line as it comes.
#pragma once

namespace sim {

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace sim
