// One copy of the master in the source drive onto the medium in the writer,
// on the fly with cdrdao (no image file): the argument list as a pure
// function, and the run that relays cdrdao's lines to the client and keeps
// the writer's status entry.
#pragma once

#include <string>
#include <vector>

#include "burn/BurnContext.h"
#include "job/BurnOptions.h"

namespace cdrdaocopy {

// Configuration values of the argument list.
struct Settings {
  std::string cdrdaoArgs;  // extra words (the drivers, for example)
  bool laser = true;       // off: every copy is simulated ("--simulate")
  int defaultSpeed = 4;
};
Settings settingsFromConfig();

// Every argument after the program: "copy", "-n", "--on-the-fly", the words
// of cdrdaoArgs, "--simulate", "--speed" N, "-v" "2", the source and the
// writer device addresses.
std::vector<std::string> arguments(const BurnOptions& options, const Settings& settings,
                                   const std::string& sourceAddress,
                                   const std::string& writerAddress);

// The user's message for a run that ended with `result` (0: none).
std::string failureText(int result, const std::string& errorText);

}  // namespace cdrdaocopy

class CdrdaoCopy {
 public:
  // `context` outlives the object.
  explicit CdrdaoCopy(BurnContext& context);

  // Status writing, every line as CDRECORD, progress as HINT "Track 01: %d
  // of %d" with the writer's percent and fifo. Exception* when cdrdao ends
  // with a non-zero result: its first error line, or the way it ended.
  void run();

 private:
  BurnContext& context_;
};
