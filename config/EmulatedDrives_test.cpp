#include "config/EmulatedDrives.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/TempDir.h"
#include "os/Process.h"

namespace {

std::string childPreload() {
  for (const std::string& variable : Process::childEnvironment())
    if (variable.rfind("LD_PRELOAD=", 0) == 0) return variable.substr(11);
  return "<unset>";
}

// The mode preloads only a library that passes the rule of the programs the
// server runs, only under simulation, and gives the children back the
// server's own LD_PRELOAD when it goes off.
TEST(EmulatedDrives, PreloadsOnlyATrustedLibraryUnderSimulation) {
  TempDir dir("emulated-drives");
  chmod(dir.path().c_str(), 0755);
  std::string library = dir.write("libmmcdrive.so", "not really a library");
  chmod(library.c_str(), 0644);
  const std::string before = childPreload();

  EXPECT_EQ(EmulatedDrives::refusal(library), "");
  EXPECT_EQ(EmulatedDrives::refusal("build/lib/libmmcdrive.so"), "not an absolute path");
  EXPECT_NE(EmulatedDrives::refusal(dir.file("missing.so")), "");

  EmulatedDrives::apply(false, library);
  EXPECT_FALSE(EmulatedDrives::inUse()) << "not without simulation";
  EXPECT_EQ(childPreload(), before);

  EmulatedDrives::apply(true, library);
  EXPECT_TRUE(EmulatedDrives::inUse());
  EXPECT_EQ(childPreload(), library);

  // Writable by others: refused, and the mode goes off again.
  chmod(library.c_str(), 0666);
  EXPECT_NE(EmulatedDrives::refusal(library), "");
  EmulatedDrives::apply(true, library);
  EXPECT_FALSE(EmulatedDrives::inUse());
  EXPECT_NE(childPreload(), library);

  chmod(library.c_str(), 0644);
  EmulatedDrives::apply(true, library);
  EXPECT_TRUE(EmulatedDrives::inUse());
  EmulatedDrives::apply(true, "");
  EXPECT_FALSE(EmulatedDrives::inUse());
  EXPECT_NE(childPreload(), library);
}

}  // namespace
