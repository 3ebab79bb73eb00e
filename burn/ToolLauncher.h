// The seam between the image and writing runs and the tools they start.
//
// Every run of a connection asks its BurnContext for the launcher: which
// program stands for a configured tool, and, right before a tool starts, its
// complete command line. The standard launcher runs the configured program
// and writes the command line to the log (level 4); a test installs its own
// to read each command line as a list of arguments, or to run a stand-in.
#pragma once

#include <string>

class Process;

class ToolLauncher {
 public:
  virtual ~ToolLauncher() = default;

  // The program to run where the configuration names `configured`.
  virtual std::string program(const std::string& configured) { return configured; }
  // `tool` is about to start with every argument added: "Process: <program>"
  // and the arguments at log level 4.
  virtual void starting(Process& tool);

  // The launcher of the server's connections.
  static ToolLauncher& standard();
};
