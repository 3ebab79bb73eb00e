// Sends an UploadPlan into the open session.
//
// Data: "mkdir NAME MODE MTIME" for each directory (parents first), then for
// each file "putFileStart NAME [LOCALPATH]", blocks of at most 1 MiB as
// "putFileContinue N" followed by exactly N raw bytes, and "putFileEnd MODE
// MTIME". Each block is read completely before it is announced, so a file
// that shrinks or vanishes while it is sent never leaves the connection
// short of announced bytes: the upload stops with a clear message instead.
// When the server runs on this machine, LOCALPATH lets it link the file
// instead of storing a copy; once it answers "file linked" the rest of the
// file is not sent. Last, the directories get their times once more,
// deepest first, because storing files into them changed those times.
//
// Tracks: "putTrack TYPE N" for the first block of each track and
// "putTrack continue N" for the following ones.
#pragma once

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

  Uploader(Client& client, ProgressDisplay& display, bool sendLocalPaths, bool verbose);
  // Throws ClientFailure: local (file trouble), server (an ERR), connection,
  // interrupted (Ctrl-C, checked between blocks).
  void upload(const UploadPlan& plan);

 private:
  void directory(const UploadEntry& entry);
  void file(const UploadEntry& entry);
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
  long long done_ = 0;
  int interruptsAtStart_ = 0;
};
