// Test fixture: a fake cdrecord in a temporary directory. It is a small
// shell script (only tests run a shell) that records each command line in
// "calls" and answers the option after "dev=..." with canned output:
//
//   <option>.<n>.out  output of the n-th run with that option (from 1), or
//   <option>.out      output of every other run,
//   <option>.rc       its exit status (0 when absent),
//   <option>.sleep    seconds to wait after the output (a tool that hangs).
//
// The option is given without its dash ("toc", "inq", "msinfo").
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

class FakeCdrecord {
 public:
  FakeCdrecord() {
    char dir[] = "/tmp/fake-cdrecord-XXXXXX";
    dir_ = mkdtemp(dir);
    program_ = dir_ + "/cdrecord";
    std::ofstream script(program_);
    script << "#!/bin/sh\n"
           << "d='" << dir_ << "'\n"
           << "echo \"$*\" >> \"$d/calls\"\n"
           << "c=${2#-}\n"
           << "n=$(( $(cat \"$d/$c.count\" 2>/dev/null || echo 0) + 1 ))\n"
           << "echo $n > \"$d/$c.count\"\n"
           << "f=\"$d/$c.$n.out\"; [ -f \"$f\" ] || f=\"$d/$c.out\"\n"
           << "[ -f \"$f\" ] && cat \"$f\"\n"
           << "[ -f \"$d/$c.sleep\" ] && exec sleep $(cat \"$d/$c.sleep\")\n"
           << "[ -f \"$d/$c.rc\" ] && exit $(cat \"$d/$c.rc\")\n"
           << "exit 0\n";
    script.close();
    chmod(program_.c_str(), 0755);
  }
  ~FakeCdrecord() {
    std::string command = "rm -rf '" + dir_ + "'";
    if (system(command.c_str()) != 0) {
    }
  }

  void answer(const std::string& option, const std::string& output, int rc = 0) {
    write(option + ".out", output);
    write(option + ".rc", std::to_string(rc));
  }
  void answerRun(const std::string& option, int run, const std::string& output) {
    write(option + "." + std::to_string(run) + ".out", output);
  }
  void hang(const std::string& option, int seconds) {
    write(option + ".sleep", std::to_string(seconds));
  }
  // The recorded command lines (arguments after the program), in order.
  std::vector<std::string> calls() const {
    std::ifstream in(dir_ + "/calls");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  const std::string& program() const { return program_; }
  const std::string& dir() const { return dir_; }

 private:
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name) << text;
  }
  std::string dir_;
  std::string program_;
};
