#include "burn/ToolLauncher.h"

#include "os/Process.h"

void ToolLauncher::starting(Process& tool) { tool.logCommandLine(); }

ToolLauncher& ToolLauncher::standard() {
  static ToolLauncher* launcher = new ToolLauncher();  // never destroyed: threads may outlive exit
  return *launcher;
}
