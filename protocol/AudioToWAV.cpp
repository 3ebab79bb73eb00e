#include "protocol/AudioToWAV.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/Exception.h"
#include "core/Log.h"
#include "os/Io.h"
#include "os/Process.h"
#include "protocol/WavHeader.h"

namespace {

constexpr size_t kErrorKept = 2048;     // tail of a decoder's error output kept for its message
constexpr ssize_t kGather = 16 * 1024;  // an output read below this waits a moment
constexpr long kGatherPauseNanos = 300 * 1000;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The last non-empty line of a tool's error output, without its line end.
std::string lastLine(const std::string& text) {
  size_t end = text.find_last_not_of("\r\n \t");
  if (end == std::string::npos) return "";
  size_t begin = text.find_last_of("\r\n", end);
  begin = begin == std::string::npos ? 0 : begin + 1;
  return text.substr(begin, end - begin + 1);
}

// Waits up to `seconds` for the child `pid` to exit, without collecting it.
bool waitForExit(pid_t pid, int seconds) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // Without process descriptors: look every few milliseconds.
    for (long waited = 0; waited < seconds * 1000L; waited += 5) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid)
        return true;
      ::usleep(5000);
    }
    return false;
  }
  struct pollfd p = {pidfd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, seconds * 1000);
  } while (r < 0 && errno == EINTR);
  ::close(pidfd);
  return r > 0;
}

}  // namespace

// One running stage with its error output.
struct AudioToWAV::Decoder {
  std::unique_ptr<Process> process;
  int errors = -1;  // not owned: the Process's error pipe
  std::string errorText;
  int result = -1;

  void readErrors() {
    char buffer[1024];
    for (;;) {
      ssize_t n = os::readSome(errors, buffer, sizeof buffer);
      if (n == 0) errors = -1;  // the stage closed its error stream
      if (n <= 0) return;
      errorText.append(buffer, static_cast<size_t>(n));
      if (errorText.size() > 2 * kErrorKept) errorText.erase(0, errorText.size() - kErrorKept);
    }
  }
};

AudioToWAV::AudioToWAV(std::string type, std::vector<Stage> stages)
    : type_(std::move(type)),
      stages_(std::move(stages)),
      in_(new char[kBufferSize]),
      out_(new char[kBufferSize]) {
  std::memset(out_.get(), 0, kHeaderRoom);
}

AudioToWAV::~AudioToWAV() {
  closeFd(inputWrite_);
  for (auto& d : decoders_)
    if (d->result == -1) d->process->terminate();
}

void AudioToWAV::inspectInput(const unsigned char*, size_t) {}

std::string AudioToWAV::inputProblem() const { return ""; }

void AudioToWAV::start() {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw new Exception("outPipe failed");
  inputWrite_ = pipeFds[1];
  setNonBlocking(inputWrite_);
  int nextInput = pipeFds[0];
  for (size_t i = 0; i < stages_.size(); ++i) {
    auto d = std::make_unique<Decoder>();
    d->process = std::make_unique<Process>(String(stages_[i].program));
    for (const std::string& arg : stages_[i].args) d->process->addArgText(String(arg));
    d->process->logCommandLine();
    d->process->setInput(nextInput);
    d->process->start(nullptr, true);
    d->errors = d->process->errorFd();
    setNonBlocking(d->errors);
    if (i + 1 < stages_.size()) nextInput = d->process->releaseOutputFd();
    decoders_.push_back(std::move(d));
  }
  const int output = decoders_.back()->process->outputFd();
  setNonBlocking(output);
  // A decoder writes ten times what it reads: a pipe of 1 MiB (where the
  // system allows it) lets it run ahead while this thread stores a block.
  ::fcntl(output, F_SETPIPE_SZ, 1 << 20);
}

AudioToWAV::Block AudioToWAV::handOut() {
  Block block{out_.get(), outFill_};
  outFill_ = 0;
  return block;
}

void AudioToWAV::closeDecoderInput() {
  closeFd(inputWrite_);
  if (state_ < kInputClosed) state_ = kInputClosed;
}

AudioToWAV::Block AudioToWAV::read() {
  for (;;) {
    if (outFill_ == kBufferSize) return handOut();
    const bool inputWritten = inAt_ == inFill_;
    if (state_ == kOutputEnded) {
      if (remaining_ == 0 && inputWritten) return handOut();
      failEarlyEnd();
    }
    if (remaining_ == 0 && inputWritten) {
      if (state_ == kRunning) return handOut();
      if (state_ == kInputComplete) closeDecoderInput();
    }
    if (inputWritten && remaining_ > 0 && inputWrite_ >= 0) {
      long n = input_ ? input_->read(in_.get(), std::min(remaining_, kBufferSize)) : 0;
      if (n <= 0) throw new Exception("unexpected end of inStream");
      inspectInput(reinterpret_cast<unsigned char*>(in_.get()), static_cast<size_t>(n));
      inputSeen_ += n;
      inFill_ = n;
      inAt_ = 0;
      remaining_ -= n;
    }
    waitAndMove();
  }
}

void AudioToWAV::waitAndMove() {
  const int output = decoders_.back()->process->outputFd();
  std::vector<struct pollfd> fds;
  fds.push_back({output, POLLIN, 0});
  const bool writing = inputWrite_ >= 0 && inAt_ < inFill_;
  fds.push_back({writing ? inputWrite_ : -1, POLLOUT, 0});
  for (auto& d : decoders_) fds.push_back({d->errors, POLLIN, 0});
  int r;
  do {
    r = ::poll(fds.data(), fds.size(), timeoutSeconds_ * 1000);
  } while (r < 0 && errno == EINTR);
  if (r == 0) {
    theLog.printf(3, "AudioToWAV::read: %s made no progress in %d seconds",
                  stages_.front().program.c_str(), timeoutSeconds_);
    throw new Exception("converter timeout");
  }
  for (size_t i = 0; i < decoders_.size(); ++i)
    if (fds[2 + i].revents) decoders_[i]->readErrors();
  if (fds[0].revents) {
    ssize_t n;
    do {
      n = ::read(output, out_.get() + outFill_, static_cast<size_t>(kBufferSize - outFill_));
    } while (n < 0 && errno == EINTR);
    if (n == 0 || (n < 0 && errno != EAGAIN)) {
      state_ = kOutputEnded;
    } else if (n > 0) {
      outFill_ += n;
      total_ += n;
      // A decoder writes one frame at a time (4608 bytes for MP3). Taking
      // each frame as it comes costs a wake-up of this thread per frame,
      // paid by the decoder in its write; letting a few frames gather in
      // the pipe first keeps the decoder at its own pace.
      if (n < kGather) {
        struct timespec pause = {0, kGatherPauseNanos};
        nanosleep(&pause, nullptr);
      }
    }
  }
  if (writing && fds[1].revents) {
    ssize_t n;
    do {
      n = ::write(inputWrite_, in_.get() + inAt_, static_cast<size_t>(inFill_ - inAt_));
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      inAt_ += n;
    } else if (n < 0 && errno != EAGAIN) {
      // The decoder closed its input (it is ending): it takes nothing more.
      // Its output ends next, and the unwritten input makes that an early end.
      closeFd(inputWrite_);
    }
  }
}

std::string AudioToWAV::earlyEndText(const std::string& decoderMessage) {
  // The system's own words first, then the decoder's, which alone (sox's
  // "FAIL formats: ...") would not tell the user what went wrong.
  if (decoderMessage.empty()) return "unexpected end of converter";
  return "unexpected end of converter: " + decoderMessage;
}

void AudioToWAV::failEarlyEnd() { throw plainException(earlyEndText(stageFailure()).c_str()); }

std::string AudioToWAV::stageFailure() {
  closeFd(inputWrite_);
  std::string failure;
  for (auto& d : decoders_) {
    if (d->result == -1) {
      if (!waitForExit(d->process->pid(), timeoutSeconds_)) d->process->terminate();
      d->result = d->process->getResult();
      if (d->errors >= 0) d->readErrors();
    }
    if (d->result != 0 && failure.empty()) {
      failure = lastLine(d->errorText);
      const char* program = d->process->program();
      if (failure.empty()) {
        char text[256];
        if (d->result == Process::kExecFailed)
          std::snprintf(text, sizeof text, "cannot run %s", program);
        else if (d->result >= Process::kSignalBase)
          std::snprintf(text, sizeof text, "%s was killed by signal %d", program,
                        d->result - Process::kSignalBase);
        else
          std::snprintf(text, sizeof text, "%s failed with exit status %d", program, d->result);
        failure = text;
      }
      theLog.printf(3, "AudioToWAV: %s result %d: %s", program, d->result, d->errorText.c_str());
    }
  }
  return failure;
}

std::string AudioToWAV::conclude() {
  if (!concluded_) {
    concluded_ = true;
    // The input's own defect is the clearer message: a decoder that gets a
    // truncated stream may fail on what follows from it (sox behind ogg123
    // finds no WAV header when ogg123 wrote nothing).
    std::string failure = stageFailure();
    conclusion_ = inputProblem();
    if (conclusion_.empty()) conclusion_ = failure;
    // mpg123 decodes a few bytes of text into nothing and exits 0.
    if (conclusion_.empty() && total_ == 0 && inputSeen_ > 0)
      conclusion_ = "no audio found in the track";
  }
  return conclusion_;
}

bool AudioToWAV::writeHeader(int fd) const {
  unsigned char header[WavHeader::kSize];
  WavHeader::writeCd(header, static_cast<unsigned long>(total_));
  return ::pwrite(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
}
