#include "client/Uploader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>

#include "client/ArgumentEncoder.h"
#include "client/ClientFailure.h"
#include "client/Interrupt.h"
#include "core/Util.h"

namespace {
ClientFailure* localFailure(const std::string& text) {
  return new ClientFailure(exitcode::kLocalFile, text);
}

std::string octal(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode));
  return text;
}

// An open local file, closed on every path.
struct LocalFile {
  int fd;
  explicit LocalFile(const std::string& path) : fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd < 0) throw localFailure("cannot read " + path + ": " + util::errorText(errno));
  }
  ~LocalFile() { close(fd); }
};
}  // namespace

Uploader::Uploader(Client& client, ProgressDisplay& display, bool sendLocalPaths, bool verbose)
    : client_(client), display_(display), sendLocalPaths_(sendLocalPaths), verbose_(verbose) {}

void Uploader::checkInterrupt() {
  if (Interrupt::count() != interruptsAtStart_)
    throw new ClientFailure(exitcode::kInterrupted,
                            "interrupted during the upload; nothing was burnt");
}

void Uploader::progress(const std::string& name) { display_.uploadProgress(done_, name); }

void Uploader::upload(const UploadPlan& plan) {
  try {
    send(plan);
  } catch (...) {
    // Replies to pipelined commands are still due: this connection cannot
    // tell them from the answers to whatever the caller would send next.
    if (!inFlight_.empty()) client_.markOutOfStep();
    throw;
  }
}

void Uploader::send(const UploadPlan& plan) {
  interruptsAtStart_ = Interrupt::count();
  block_.resize(kBlockSize);
  display_.beginUpload(plan.totalBytes(), plan.fileCount());
  for (const UploadEntry& e : plan.entries()) {
    checkInterrupt();
    if (e.kind == UploadEntry::Kind::kDirectory) directory(e);
    if (e.kind == UploadEntry::Kind::kFile && e.size < static_cast<long long>(kBlockSize))
      smallFile(e);
    if (e.kind == UploadEntry::Kind::kFile && e.size >= static_cast<long long>(kBlockSize)) {
      drainWindow();
      file(e);
    }
    if (e.kind == UploadEntry::Kind::kTrack) {
      drainWindow();
      track(e);
    }
  }
  for (auto it = plan.entries().rbegin(); it != plan.entries().rend(); ++it) {
    if (it->kind == UploadEntry::Kind::kDirectory) directory(*it);
  }
  drainWindow();
  display_.endUpload(done_);
}

void Uploader::directory(const UploadEntry& e) {
  pipeline("mkdir " + ArgumentEncoder::encode(e.name) + " " + octal(e.mode) + " " +
               std::to_string(e.mtime),
           0, "cannot create the directory " + e.name, "");
}

void Uploader::smallFile(const UploadEntry& e) {
  std::string line = "putFile " + ArgumentEncoder::encode(e.name) + " " + std::to_string(e.size) +
                     " " + octal(e.mode) + " " + std::to_string(e.mtime);
  if (line.size() > 1023) throw localFailure("the name is too long for the server: " + e.name);
  size_t count;
  {
    LocalFile local(e.localPath);
    count = readBlock(local.fd, e);
  }
  // The size is announced before the bytes: a file that changed since it
  // was planned is not sent at all.
  if (static_cast<long long>(count) > e.size)
    throw localFailure(e.localPath + " grew while it was sent; nothing was burnt");
  if (static_cast<long long>(count) < e.size)
    throw localFailure(e.localPath + " became shorter while it was sent; nothing was burnt");
  if (verbose_) display_.line("  " + e.name);
  pipeline(line, count, "cannot store " + e.name, e.name);
}

void Uploader::pipeline(const std::string& line, size_t count, std::string context,
                        std::string name) {
  while (!inFlight_.empty() &&
         (inFlight_.size() >= kCommandsInFlight || bytesInFlight_ + count > kBytesInFlight))
    takeReply();
  outgoing_ += line;
  outgoing_ += '\n';
  outgoing_.append(block_.data(), count);
  inFlight_.push_back({std::move(context), std::move(name), count});
  bytesInFlight_ += count;
  // Small commands travel together; the socket gets them in large writes.
  if (outgoing_.size() >= 256 * 1024) flush();
}

void Uploader::flush() {
  if (outgoing_.empty()) return;
  client_.connection().sendRaw(outgoing_);
  outgoing_.clear();
}

void Uploader::takeReply() {
  // The server can only answer what it has; but a reply that has arrived
  // already is taken first, so the commands that the window lets out
  // meanwhile gather into one large send instead of one send each.
  if (!client_.connection().hasLine()) flush();
  InFlight oldest = std::move(inFlight_.front());
  inFlight_.pop_front();
  bytesInFlight_ -= oldest.count;
  Reply reply = client_.readReply(nullptr);
  if (!reply.ok) {
    // Later commands are on their way and will be answered: this
    // connection says nothing more.
    if (!inFlight_.empty()) client_.markOutOfStep();
    throw new ClientFailure(exitcode::kServer, oldest.context + ": " + reply.text);
  }
  done_ += static_cast<long long>(oldest.count);
  if (!oldest.name.empty()) progress(oldest.name);
}

void Uploader::drainWindow() {
  while (!inFlight_.empty()) takeReply();
}

size_t Uploader::readBlock(int fd, const UploadEntry& e) {
  size_t got = 0;
  while (got < kBlockSize) {
    ssize_t n = read(fd, block_.data() + got, kBlockSize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw localFailure("cannot read " + e.localPath + ": " + util::errorText(errno));
    if (n == 0) break;
    got += n;
  }
  return got;
}

void Uploader::file(const UploadEntry& e) {
  LocalFile local(e.localPath);
  std::string name = ArgumentEncoder::encode(e.name);
  std::string start = "putFileStart " + name;
  if (sendLocalPaths_) {
    std::string withPath = start + " " + ArgumentEncoder::encode(e.localPath);
    // A path too long for one command line is simply not offered.
    if (withPath.size() <= 1023) start = withPath;
  }
  if (start.size() > 1023) throw localFailure("the name is too long for the server: " + e.name);
  if (verbose_) display_.line("  " + e.name);
  client_.expectOK(start, "cannot store " + e.name);

  // The blocks after the first are pipelined: up to kBlocksInFlight are sent
  // before their replies are read (the server answers in order), so the
  // server's disk write of one block overlaps the transfer of the next. The
  // first block goes alone: a server on the same machine may answer it with
  // "file linked", and then nothing more of the file needs to travel.
  long long sent = 0, acknowledged = 0;
  bool linked = false;
  std::deque<size_t> pending;  // sizes of the blocks whose replies are due
  auto takeReply = [&] {
    size_t count = pending.front();
    pending.pop_front();
    Reply reply = client_.readReply(nullptr);
    if (!reply.ok) {
      client_.markOutOfStep();
      throw new ClientFailure(exitcode::kServer, "cannot store " + e.name + ": " + reply.text);
    }
    acknowledged += static_cast<long long>(count);
    done_ += count;
    if (reply.text == "file linked") linked = true;
    progress(e.name);
  };
  bool firstBlock = true;
  while (!linked) {
    checkInterrupt();
    size_t count = readBlock(local.fd, e);
    if (count == 0) break;
    if (sent + static_cast<long long>(count) > e.size)
      throw localFailure(e.localPath + " grew while it was sent; nothing was burnt");
    client_.connection().sendLine("putFileContinue " + std::to_string(count));
    client_.connection().sendRaw(block_.data(), count);
    sent += count;
    pending.push_back(count);
    while (!pending.empty() && (firstBlock || pending.size() >= kBlocksInFlight)) takeReply();
    firstBlock = false;
  }
  while (!pending.empty()) takeReply();
  if (linked) {
    // The server holds the file itself now; the rest counts as sent.
    done_ += e.size - acknowledged;
    sent = e.size;
  }
  if (!linked && sent != e.size)
    throw localFailure(e.localPath + " became shorter while it was sent; nothing was burnt");
  client_.expectOK("putFileEnd " + octal(e.mode) + " " + std::to_string(e.mtime),
                   "cannot store " + e.name);
  if (e.size == 0) progress(e.name);
}

void Uploader::track(const UploadEntry& e) {
  LocalFile local(e.localPath);
  if (verbose_) display_.line("  " + e.localPath);
  long long sent = 0;
  bool first = true;
  for (;;) {
    checkInterrupt();
    size_t count = readBlock(local.fd, e);
    if (count == 0) break;
    if (sent + static_cast<long long>(count) > e.size)
      throw localFailure(e.localPath + " grew while it was sent; nothing was burnt");
    client_.connection().sendLine("putTrack " + std::string(first ? e.name : "continue") + " " +
                                  std::to_string(count));
    client_.connection().sendRaw(block_.data(), count);
    Reply reply = client_.readReply(nullptr);
    if (!reply.ok) client_.markOutOfStep();
    if (!reply.ok)
      throw new ClientFailure(exitcode::kServer,
                              "cannot store the track " + e.localPath + ": " + reply.text);
    first = false;
    sent += count;
    done_ += count;
    progress(e.localPath.substr(e.localPath.rfind('/') + 1));
  }
  if (sent != e.size)
    throw localFailure(e.localPath + " became shorter while it was sent; nothing was burnt");
}
