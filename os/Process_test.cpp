/*
 * Runs real child processes, mostly small /bin/sh scripts, and checks what Process reports about
 * them: lines, raw bytes, exit results, log text and leftover descriptors or children. A typical
 * test builds a child with shell, starts it, drains it with readAll and then asks getResult, in
 * that order because getResult ends the line interface. Failures arrive as Exception pointers,
 * which messageOf turns into text and frees. The tests share process-wide state such as the
 * environment, the signal settings and the descriptor table, so several put back what they
 * changed.
 */
#include "os/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/Exception.h"
#include "core/TestLog.h"

namespace {

using Lines = std::vector<std::string>;

// A shell as the tool under test: the server never runs one, but it is the
// easiest way to make a child print exact bytes.
std::unique_ptr<Process> shell(const std::string& script) {
  auto p = std::make_unique<Process>(String("/bin/sh"));
  // Both texts go in through addArgText, because addArg would read a percent sign in a script as a
  // format.
  p->addArgText(String("-c"));
  p->addArgText(String(script));
  return p;
}

// Copies each line, since the pointer from readLine is valid only until the next call. The
// time-out applies to each wait for a line, not to the whole output; 0 means no limit.
Lines readAll(Process& p, int timeout = 10) {
  Lines lines;
  while (const String* line = p.readLine(timeout)) lines.push_back(line->str());
  return lines;
}

// Takes ownership of the thrown exception. The returned string is built before the local owner is
// destroyed, so the text outlives the exception.
std::string messageOf(Exception* e) {
  std::unique_ptr<Exception> owned(e);
  return e->getMessage().str();
}

// Counts the entries of /proc/self/fd without "." and "..". The open directory is itself one
// entry, so 4 entries mean 3 descriptors in use.
int openDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count - 1;  // the directory's own descriptor
}

// With WNOHANG, waitpid gives 0 for a running child and a process number for an ended one; only
// ECHILD means there is none. An ended child found here is reaped by the call, so a second call
// may answer differently.
bool hasChildren() {
  errno = 0;
  return !(waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD);
}

TEST(Process, ArgumentLimit) {
  Process p(String("/bin/true"));
  // The program takes slot 0, so 254 arguments fill 255 slots. The 256th stays free for the null
  // that ends the list, and the next addArg must throw.
  for (int i = 0; i < 254; ++i) p.addArg("arg%d", i);
  EXPECT_EQ(255, p.argCount());
  try {
    p.addArg("one too many");
    FAIL();
  } catch (Exception* e) {
    EXPECT_EQ("Process::addArg: to many args", messageOf(e));
  }
  // The full list still runs.
  EXPECT_EQ(0, p.run());

  Process q(String("/bin/echo"));
  q.addArgText(String("%s %n"));  // a text argument is never a format
  // Formatted arguments are cut at 1023 characters, so 2000 become 1023 without an exception.
  q.addArg("%s", std::string(2000, 'y').c_str());
  EXPECT_EQ(1023u, q.arg(2).size());
  q.start();
  const String* line = q.readLine(10);
  ASSERT_NE(nullptr, line);
  EXPECT_EQ("%s %n " + std::string(1023, 'y'), line->str());
}

TEST(Process, OutputLinesAndLongOutput) {
  // Carriage return, newline and backspace each end a line, and empty pieces are dropped: the two
  // backspaces in the second case give "12" and "34" with nothing between. The third case shows
  // that a last line without a terminator is still delivered.
  struct Case {
    const char* script;
    Lines expected;
  } cases[] = {
      {"printf 'a\\r\\nb\\n'", {"a", "b"}},
      {"printf '12\\b\\b34\\n'", {"12", "34"}},
      {"printf 'x\\ny'", {"x", "y"}},
      {"echo out; echo err >&2", {"out", "err"}},  // errors merged by default
      {"true", {}},
  };
  for (const Case& c : cases) {
    auto p = shell(c.script);
    p->start();
    EXPECT_EQ(c.expected, readAll(*p)) << c.script;
    EXPECT_EQ(0, p->getResult());
    EXPECT_EQ(nullptr, p->readLine()) << "no lines after getResult";
  }

  // A line longer than 4096 bytes comes in pieces: 5000 bytes give 4096 and then 904. No newline
  // is sent, so the rest appears only at end of output.
  auto p = shell("head -c 5000 /dev/zero | tr '\\0' x");
  p->start();
  Lines lines = readAll(*p);
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(4096u, lines[0].size());
  EXPECT_EQ(904u, lines[1].size());

  // Lines of 5000 bytes each, many of them, through the whole pipe.
  p = shell(
      "i=0; while [ $i -lt 20 ]; do head -c 5000 /dev/zero | tr '\\0' z; echo; i=$((i+1)); done");
  p->start();
  lines = readAll(*p);
  // Twenty lines in two pieces each make 40, with the long piece at even indexes and the 904-byte
  // rest at odd ones. A piece that ran into the next line would break this pattern.
  ASSERT_EQ(40u, lines.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(i % 2 ? 904u : 4096u, lines[i].size()) << i;
}

TEST(Process, Results) {
  // An empty script means that the program gets no arguments at all. Death by a signal is 1000
  // plus its number, so kill -9 gives 1009, clear of the exit statuses 0 to 255.
  struct Case {
    const char* program;
    const char* script;
    const char* directory;
    int expected;
  } cases[] = {
      {"/bin/sh", "exit 0", nullptr, 0},
      {"/bin/sh", "exit 3", nullptr, 3},
      {"/bin/sh", "exit 255", nullptr, 255},
      {"/bin/sh", "kill -9 $$", nullptr, 1009},
      {"/bin/sh", "kill -15 $$", nullptr, 1015},
      {"/nonexistent/tool", "", nullptr, 128},
      {"no-such-tool-anywhere", "", nullptr, 128},
      {"/etc/passwd", "", nullptr, 128},  // not executable
      {"/bin/sh", "exit 0", "/nonexistent/dir", 129},
      {"sh", "exit 7", "/", 7},  // a bare name is found in PATH
  };
  for (const Case& c : cases) {
    Process p{String(c.program)};
    if (*c.script) {
      p.addArgText(String("-c"));
      p.addArgText(String(c.script));
    }
    p.start(c.directory);
    readAll(p);
    EXPECT_EQ(c.expected, p.getResult()) << c.program << " " << c.script;
    // The child can be reaped only once, so a second call has to answer from the stored result.
    EXPECT_EQ(c.expected, p.getResult()) << "the result is kept";
  }
  Process never(String("/bin/true"));
  EXPECT_EQ(-1, never.getResult());
  EXPECT_EQ(nullptr, never.readLine());
  EXPECT_FALSE(never.hasLine());
}

TEST(Process, WorkingDirectoryAndInheritedDescriptors) {
  auto p = shell("pwd");
  p->start("/tmp");
  EXPECT_EQ(Lines{"/tmp"}, readAll(*p));

  // A descriptor opened without close-on-exec still does not reach the tool.
  int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  p = shell("ls /proc/$$/fd");
  p->start();
  EXPECT_EQ((Lines{"0", "1", "2"}), readAll(*p));

  // Kept descriptors reach it under their own numbers, the others do not.
  int a = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int b = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int c = open("/dev/zero", O_RDONLY | O_CLOEXEC);
  // The order a < b < c matters: b then lies between two kept descriptors, so the child must close
  // a gap and not just everything above the highest kept one.
  ASSERT_LT(a, b);
  ASSERT_LT(b, c);
  std::string numbers = std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c);
  p = shell("for f in " + numbers + "; do test -e /proc/$$/fd/$f && echo $f; done; readlink " +
            "/proc/$$/fd/" + std::to_string(c));
  // Given in descending order on purpose, as callers need not sort the list.
  p->keepDescriptors({c, a});
  p->start();
  EXPECT_EQ((Lines{std::to_string(a), std::to_string(c), "/dev/zero"}), readAll(*p));
  EXPECT_NE(fcntl(c, F_GETFD) & FD_CLOEXEC, 0) << "the server's descriptor stays close-on-exec";
  for (int fd : {leaky, a, b, c}) close(fd);
}

TEST(Process, ChildrenGetTheSetVariablesAndTheServerKeepsItsOwn) {
  const char* before = getenv("HOME");
  std::string serverHome = before ? before : "";
  setenv("REDODORUD_PROCESS_TEST", "inherited", 1);
  // The space in the value checks that it reaches the child as one piece. The setting is static
  // and holds for children started later, so the end of the test sets HOME again.
  Process::setChildEnvironment("HOME", "/srv/burner home");
  auto p = shell("echo \"$HOME|$REDODORUD_PROCESS_TEST\"");
  p->start();
  EXPECT_EQ(Lines{"/srv/burner home|inherited"}, readAll(*p));
  EXPECT_EQ(serverHome, std::string(getenv("HOME") ? getenv("HOME") : ""));
  unsetenv("REDODORUD_PROCESS_TEST");
  Process::setChildEnvironment("HOME", serverHome);
}

TEST(Process, TimeoutOnSilentChildAndKillingDestructor) {
  pid_t pid;
  auto begin = std::chrono::steady_clock::now();
  {
    auto p = shell("sleep 30");
    p->start();
    // Saved now, because the Process is gone by the time the number is checked.
    pid = p->pid();
    try {
      p->readLine(1);
      FAIL();
    } catch (Exception* e) {
      EXPECT_EQ("timeout", messageOf(e));
    }
    EXPECT_FALSE(p->hasLine());
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  // The time covers both the one-second time-out and the destructor. Staying under 5 seconds shows
  // that the destructor does not wait for the 30-second sleep to end.
  EXPECT_GE(seconds, 0.9);
  EXPECT_LT(seconds, 5);
  // Signal 0 delivers nothing and only asks whether the process exists. An ended but unreaped
  // child would still be found, so -1 proves the reaping too.
  EXPECT_EQ(-1, kill(pid, 0)) << "the destructor killed and reaped the child";
  EXPECT_FALSE(hasChildren());

  // readLine without a time-out waits as long as the child takes.
  auto p = shell("sleep 1; echo late");
  p->start();
  EXPECT_EQ(Lines{"late"}, readAll(*p, 0));
}

TEST(Process, TerminateEvenWhenTheServerBlocksSignals) {
  // The daemon blocks SIGTERM on its threads for sigwait; the child must
  // not inherit that mask, or terminate would wait forever.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &set, &old));
  // With exec, sleep takes over the shell's process, so the signal reaches the sleep itself.
  // Waiting for "ready" makes sure that the script is running before it is terminated.
  auto p = shell("echo ready; exec sleep 30");
  p->start();
  ASSERT_NE(nullptr, p->readLine(5));
  p->terminate();
  // 1015 is 1000 + 15, so SIGTERM itself ended the child. Had it stayed blocked, the SIGKILL after
  // 10 seconds would have given 1009.
  EXPECT_EQ(1015, p->getResult());
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  p->terminate();  // nothing more to do
  EXPECT_EQ(1015, p->getResult());
}

TEST(Process, SeparateErrorStreamAndRawIO) {
  auto p = shell("echo data; echo message >&2");
  // With separate errors the line reader takes the error pipe, which leaves the output pipe
  // untouched for readOutput.
  p->start(nullptr, true);
  EXPECT_EQ(Lines{"message"}, readAll(*p));
  char buffer[64];
  ssize_t n;
  std::string raw;
  // 0 is end of output; a negative value with EAGAIN only means that nothing has arrived yet, so
  // the loop waits and asks again.
  while ((n = p->readOutput(buffer, sizeof buffer)) != 0) {
    if (n < 0) {
      ASSERT_EQ(EAGAIN, errno);
      p->waitIO();
      continue;
    }
    raw.append(buffer, n);
  }
  EXPECT_EQ("data\n", raw);
  EXPECT_EQ(0, p->getResult());

  // Bytes through the child and back: cat, in non-blocking chunks.
  signal(SIGPIPE, SIG_IGN);
  Process cat(String("/bin/cat"));
  cat.start(nullptr, true);
  // More than a pipe holds by default on Linux (64 KiB). Writing everything before reading would
  // stall, with cat stuck on its full output, so the loop alternates between the two directions.
  std::string input(200000, 'q'), output;
  size_t sent = 0;
  while (true) {
    if (sent < input.size()) {
      ssize_t w = cat.writeInput(input.data() + sent, input.size() - sent);
      if (w > 0) sent += w;
      // This sits inside the check for unsent data, so it runs once, right after the last byte.
      // Without it cat would keep waiting for input and the output would not end.
      if (sent == input.size()) cat.closeInput();
    }
    ssize_t r = cat.readOutput(buffer, sizeof buffer);
    if (r == 0) break;
    if (r > 0) output.append(buffer, r);
    if (r < 0) cat.waitIO();
  }
  EXPECT_EQ(input, output);
  EXPECT_EQ(0, cat.getResult());
}

TEST(Process, HandedOverInput) {
  int fds[2];
  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
  // Six bytes fit into the empty pipe, so this write does not block although no reader exists yet.
  // Closing the write end afterwards lets cat see end of input.
  ASSERT_EQ(6, write(fds[1], "piped\n", 6));
  close(fds[1]);
  Process cat(String("/bin/cat"));
  cat.setInput(fds[0]);
  cat.start();
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1) << "closed in the server after the fork";
  EXPECT_EQ(Lines{"piped"}, readAll(cat));

  // One child's output as the next one's input.
  auto producer = shell("echo one; echo two");
  // Separate errors keep the producer's line reader off the output pipe, whose read end is then
  // handed to the consumer.
  producer->start(nullptr, true);
  Process consumer(String("/bin/cat"));
  consumer.setInput(producer->releaseOutputFd());
  EXPECT_EQ(-1, producer->outputFd());
  consumer.start();
  EXPECT_EQ((Lines{"one", "two"}), readAll(consumer));
  EXPECT_EQ(0, producer->getResult());
}

TEST(Process, LogTargets) {
  {
    // At level 5 the shared log is the target, so the path given to setLog is not opened. The
    // process number is padded to five digits: 42 would give "S00042 hello".
    TestLog log(5);
    auto p = shell("echo hello");
    p->setLog("/nonexistent-not-used");
    p->logCommandLine();
    p->start();
    readAll(*p);
    char expected[32];
    snprintf(expected, sizeof expected, "S%05d hello", static_cast<int>(p->pid()));
    EXPECT_TRUE(log.contains(expected)) << log.text();
    EXPECT_TRUE(log.contains("L4 Process: </bin/sh>"));
    EXPECT_TRUE(log.contains("L4        1: <-c>"));
    EXPECT_TRUE(log.contains("L4        2: <echo hello>"));
  }
  {
    TestLog log(9);
    char dir[] = "/tmp/process-log-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    // The "user" directory does not exist yet; setLog has to create it. The carriage return in the
    // script ends a line, so the file gets two newline-terminated lines.
    std::string path = std::string(dir) + "/user/20240101120000.001";
    auto p = shell("printf 'one\\rtwo\\n'");
    p->setLog(path);
    p->start();
    readAll(*p);
    p->getResult();
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ("one\ntwo\n", text.str());
    EXPECT_FALSE(log.contains("S0")) << "lines go to the own file only";
    EXPECT_TRUE(log.contains("start() /bin/sh"));
    // Destroys the Process while the test log still exists, so that the destructor's own messages
    // can be checked.
    p.reset();
    EXPECT_TRUE(log.contains("~Process() /bin/sh")) << log.text();
    EXPECT_TRUE(log.contains(" result = 0")) << log.text();
    std::string cleanup = std::string("rm -rf ") + dir;
    ASSERT_EQ(0, system(cleanup.c_str()));
  }
}

TEST(Process, NothingLeaksOverManyRuns) {
  signal(SIGPIPE, SIG_IGN);
  // Taken before the first round. Each block below ends its Process before the next starts, so
  // after 40 rounds one leaked descriptor per round would show as 40 too many.
  int before = openDescriptors();
  ASSERT_FALSE(hasChildren());
  for (int i = 0; i < 40; ++i) {
    {  // completed runs
      auto p = shell("echo $0; exit 1");
      EXPECT_EQ(1, p->run());
    }
    {  // a program that cannot run
      Process p(String("/nonexistent"));
      EXPECT_EQ(128, p.run());
    }
    {  // killed by the destructor while writing a lot
      auto p = shell("while :; do echo spam; done");
      bool separate = i % 2 == 0;
      p->start(nullptr, separate);
      char byte;
      if (separate)
        while (p->readOutput(&byte, 1) < 0) p->waitIO();
      else
        p->readLine(5);
    }
    {  // terminated
      auto p = shell("exec sleep 10");
      p->start();
      p->terminate();
    }
    {  // constructed only, with a handed-over input that is never used
      int fds[2];
      ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
      close(fds[1]);
      Process p(String("/bin/true"));
      // start is not called, so the destructor alone has to close the descriptor it took over.
      p.setInput(fds[0]);
    }
  }
  EXPECT_EQ(before, openDescriptors());
  EXPECT_FALSE(hasChildren());
}

}  // namespace
