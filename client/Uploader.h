// Sends an UploadPlan into the open session.
//
// Data: "mkdir NAME MODE MTIME" for each directory (parents first), then the
// files. A file below 1 MiB goes as one "putFile NAME SIZE MODE MTIME"
// followed by its bytes. For a larger file: "putFileStart NAME [LOCALPATH]",
// blocks of at most 1 MiB as
// "putFileContinue N" followed by exactly N raw bytes, and "putFileEnd MODE
// MTIME". Each block is read completely before it is announced, so a file
// that shrinks or vanishes while it is sent never leaves the connection
// short of announced bytes: the upload stops with a clear message instead.
// When the server runs on this machine, LOCALPATH lets it link the file
// instead of storing a copy; once it answers "file linked" the rest of the
// file is not sent. Last, the directories get their times once more,
// deepest first, because storing files into them changed those times.
//
// Directories and small files are pipelined: their commands go out without
// waiting for each reply, up to a window of kCommandsInFlight commands and
// kBytesInFlight bytes, and the replies, which the server sends in order,
// are read as the window fills. So a long round trip costs once per window,
// not once per file. An ERR is reported against the directory or file whose
// command it answers. A large file or a track first waits for every reply
// still due, then takes its own path as before.
//
// Tracks: "putTrack TYPE N" for the first block of each track and
// "putTrack continue N" for the following ones.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "client/Client.h"
#include "client/ProgressDisplay.h"
#include "client/UploadPlan.h"

class Uploader {
 public:
  static constexpr size_t kBlockSize = 1 << 20;
  // Blocks of one file sent before their replies are read.
  static constexpr size_t kBlocksInFlight = 4;
  // The window of pipelined directories and small files. One window goes
  // per round trip: 2048 small files per 20 ms is more than a server stores,
  // and their replies (about 20 bytes each) still fit the socket buffers.
  static constexpr size_t kCommandsInFlight = 2048;
  static constexpr size_t kBytesInFlight = 8 << 20;

  Uploader(Client& client, ProgressDisplay& display, bool sendLocalPaths, bool verbose);
  // Throws ClientFailure: local (file trouble), server (an ERR), connection,
  // interrupted (Ctrl-C, checked between blocks).
  void upload(const UploadPlan& plan);

 private:
  void send(const UploadPlan& plan);
  void directory(const UploadEntry& entry);
  void file(const UploadEntry& entry);
  void smallFile(const UploadEntry& entry);
  // Queues a command (and its raw bytes) in the window; `context` names
  // what an ERR reply is about, `count` the file bytes it stores.
  void pipeline(const std::string& line, size_t count, std::string context, std::string name);
  void flush();
  void takeReply();    // the reply to the oldest command in flight
  void drainWindow();  // every reply still due
  void track(const UploadEntry& entry);
  // Reads up to kBlockSize bytes; returns the count (0 at the end).
  size_t readBlock(int fd, const UploadEntry& entry);
  void progress(const std::string& name);
  void checkInterrupt();

  Client& client_;
  ProgressDisplay& display_;
  bool sendLocalPaths_;
  bool verbose_;
  std::vector<char> block_;
  struct InFlight {
    std::string context;  // "cannot store NAME"
    std::string name;     // shown in the progress line
    size_t count;         // file bytes it stores
  };
  std::deque<InFlight> inFlight_;
  size_t bytesInFlight_ = 0;
  std::string outgoing_;  // pipelined commands not yet handed to the socket
  long long done_ = 0;
  int interruptsAtStart_ = 0;
};
