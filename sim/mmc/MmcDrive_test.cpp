#include "sim/mmc/MmcDrive.h"

#include <gtest/gtest.h>

#include "core/TempDir.h"
#include "sim/SimDrive.h"

TEST(MmcDrive, Placeholder) {}
