#include "core/LostRecords.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "core/Log.h"
#include "core/TempDir.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `body` in a child whose files may grow to `limit` bytes only (a
// file system that is full after that many bytes, without a mount); the
// child's `roomAgain()` lifts the limit. The result is the child's exit
// status: 0 when every check in it held.
int withFileSizeLimit(rlim_t limit, const std::function<int(const std::function<void()>&)>& body) {
  pid_t child = fork();
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of a signal
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit small = old;
    small.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &small);
    _exit(body([&] { setrlimit(RLIMIT_FSIZE, &old); }));
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(LostRecords, ARecordThatDoesNotFitIsTakenBackWhole) {
  TempDir dir;
  const std::string path = dir.path() + "/records";
  int result = withFileSizeLimit(100, [&](const std::function<void()>& roomAgain) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int error = 0;
    if (!LostRecords::appendWhole(fd, std::string(60, 'a') + "\n")) return 1;
    // 39 bytes would fit: none of them may stay.
    if (LostRecords::appendWhole(fd, std::string(60, 'b') + "\n", &error)) return 2;
    if (error != EFBIG) return 3;
    roomAgain();
    if (!LostRecords::appendWhole(fd, "c\n")) return 4;
    return 0;
  });
  ASSERT_EQ(result, 0);
  EXPECT_EQ(readFile(path), std::string(60, 'a') + "\nc\n");
}

TEST(LostRecords, CountsAndSummary) {
  long before = LostRecords::pendingInProcess();
  {
    LostRecords lost;
    EXPECT_EQ(lost.count(), 0);
    lost.lost(ENOSPC, 1000);
    lost.lost(ENOSPC, 2000);
    EXPECT_EQ(lost.count(), 2);
    EXPECT_EQ(LostRecords::pendingInProcess(), before + 2);
    EXPECT_NE(LostRecords::pendingSince(), 0);
    std::string text = lost.summary("log entries");
    EXPECT_EQ(text.rfind("2 log entries could not be written since 1970", 0), 0u) << text;
    EXPECT_NE(text.find("(No space left on device)"), std::string::npos) << text;
    lost.lost(ENOSPC, 3000);
  }  // the destructor clears what was still pending
  EXPECT_EQ(LostRecords::pendingInProcess(), before);
}

// The log on a full file system: every line it holds is whole, and the
// first entry written once space returns is preceded by the count of the
// entries that were lost.
TEST(LostRecords, TheLogWritesWholeLinesAndCountsTheRest) {
  TempDir dir;
  const std::string path = dir.path() + "/log";
  int result = withFileSizeLimit(200, [&](const std::function<void()>& roomAgain) {
    theLog.configure(3, "");
    theLog.openFile(path);
    for (int i = 0; i < 10; ++i) theLog.printf(1, "entry %d %s", i, std::string(30, 'x').c_str());
    if (LostRecords::pendingInProcess() == 0) return 1;
    roomAgain();
    theLog.print(1, "space again");
    if (LostRecords::pendingInProcess() != 0) return 2;
    theLog.close();
    return 0;
  });
  ASSERT_EQ(result, 0);
  std::string log = readFile(path);
  std::istringstream lines(log);
  std::string line;
  int entries = 0;
  bool summary = false;
  while (std::getline(lines, line)) {
    if (line.find(" L1 Log: ") != std::string::npos) {
      summary = true;
      EXPECT_NE(line.find("log entries could not be written since"), std::string::npos) << line;
      continue;
    }
    if (line.find(" space again") != std::string::npos) {
      EXPECT_TRUE(summary) << "the count comes first";
      continue;
    }
    EXPECT_NE(line.find(" L1 entry "), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 30), std::string(30, 'x')) << "a cut line: " << line;
    ++entries;
  }
  EXPECT_GT(entries, 0);
  EXPECT_LT(entries, 10);
  EXPECT_TRUE(summary) << log;
  EXPECT_NE(log.find("Log: " + std::to_string(10 - entries) + " log entries"), std::string::npos)
      << log;
}

}  // namespace
