// Test helper of the simulator tests: runs one of the built simulated tools
// (bin/`program`, the directory named by REDODORUD_BIN, else build/bin) the
// way the server does, with its standard output and error merged.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace simtest {

struct Result {
  std::string output;  // standard output and error merged
  int status = -1;     // exit status, or -1 when killed
  int signal = 0;
  bool has(const std::string& text) const { return output.find(text) != std::string::npos; }
};

inline std::string binDir() {
  const char* dir = std::getenv("REDODORUD_BIN");
  return dir != nullptr ? dir : "build/bin";
}

// Runs bin/`program` with `args`; `input` (when not null) is fed to its
// standard input from a thread, so that large inputs do not block.
inline Result run(const std::string& program, const std::vector<std::string>& args,
                  const std::string* input = nullptr) {
  signal(SIGPIPE, SIG_IGN);  // a tool may end before it read all its input
  int outPipe[2], inPipe[2];
  EXPECT_EQ(pipe2(outPipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(inPipe, O_CLOEXEC), 0);
  std::string path = binDir() + "/" + program;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(outPipe[1], 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(inPipe[0]);
  std::thread feeder([&] {
    if (input != nullptr) {
      size_t done = 0;
      while (done < input->size()) {
        ssize_t n = write(inPipe[1], input->data() + done, input->size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
    }
    close(inPipe[1]);
  });
  Result result;
  char buffer[4096];
  ssize_t n;
  while ((n = read(outPipe[0], buffer, sizeof buffer)) > 0)
    result.output.append(buffer, static_cast<size_t>(n));
  close(outPipe[0]);
  feeder.join();
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace simtest
