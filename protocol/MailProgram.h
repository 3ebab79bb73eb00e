// The mail program as the server runs it: `program -s subject -- address`,
// started without a shell, the text on its standard input. Used for the new
// accounts' passwords and the notices of failed burns.
#pragma once

#include <string>

namespace mailprogram {

struct Outcome {
  bool allWritten = false;  // the whole text reached the program
  int result = -1;          // Process::getResult (0: the program succeeded)
};

// Runs the program until it ends (60 s a line of its output); Exception*
// when it cannot be started.
Outcome send(const std::string& program, const std::string& subject, const std::string& address,
             const std::string& text);

}  // namespace mailprogram
