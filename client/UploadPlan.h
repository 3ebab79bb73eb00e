// What an upload sends, worked out before the first byte goes out: the
// tree of a data session (directories before their contents, names in
// sorted order) or the tracks of an audio or image session. Planning first
// gives the progress bar its total and finds the local problems (a missing
// file, two files for one name on the disc, a device file, a link loop)
// before the server has been asked for anything.
//
// The walk goes through the whole project and reports every problem at
// once, with the project's size: unreadable files and directories, dangling
// links, what is neither a file nor a directory, tracks of a type no server
// decodes. With `skipUnreadable` the unreadable files and dangling links are
// left out instead (`skipped()` names them); the other problems still stop
// the burn.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

struct UploadEntry {
  enum class Kind { kDirectory, kFile, kTrack };
  Kind kind;
  std::string name;       // path inside the disc, "/"-separated, no leading "/"; track: the type
  std::string localPath;  // absolute path of the local file or directory
  mode_t mode = 0;        // permission bits (07777)
  time_t mtime = 0;
  long long size = 0;  // files and tracks
};

class UploadPlan {
 public:
  // A data session. A directory argument gives its contents (as mkisofs
  // does: the disc's root holds what the directory holds); a file argument
  // gives itself under its base name. Symbolic links are followed.
  // Throws ClientFailure (local file).
  static UploadPlan forData(const std::vector<std::string>& paths, bool skipUnreadable = false);
  // Audio tracks, in the given order; the type comes from the suffix
  // (.wav, .mp3, .ogg, any case).
  static UploadPlan forAudio(const std::vector<std::string>& paths, bool skipUnreadable = false);
  // One ISO image.
  static UploadPlan forImage(const std::string& path);

  const std::vector<UploadEntry>& entries() const { return entries_; }
  long long totalBytes() const { return totalBytes_; }
  int fileCount() const { return fileCount_; }
  // Directories included (the image spends a few blocks on each).
  int directoryCount() const { return static_cast<int>(entries_.size()) - fileCount_; }
  // "path: reason" of what --skip-unreadable left out.
  const std::vector<std::string>& skipped() const { return skipped_; }
  // The disc names (files and directories) whose last part is longer than
  // the 64 characters a Joliet name holds (counted as UTF-16, as Joliet
  // stores them): the image tool cuts them in the Joliet tree.
  std::vector<std::string> longJolietNames() const;
  static constexpr size_t kJolietLength = 64;
  // The length of a UTF-8 name in UTF-16 units (a byte that is no valid
  // UTF-8 counts as one).
  static size_t utf16Length(const std::string& utf8);

 private:
  void add(UploadEntry entry);
  // A problem found by the walk; `skippable` ones (unreadable, dangling)
  // are left out with --skip-unreadable.
  void problem(const std::string& path, const std::string& reason, bool skippable);
  // Throws the list of problems (local file), if any.
  void settle(bool skipUnreadable);
  void walk(const std::string& localDir, const std::string& prefix,
            std::vector<std::pair<dev_t, ino_t>>& open);

  std::vector<UploadEntry> entries_;
  std::map<std::string, std::string> names_;            // disc name -> local path, to find clashes
  std::vector<std::pair<std::string, bool>> problems_;  // "path: reason", skippable
  std::vector<std::string> skipped_;
  long long totalBytes_ = 0;
  int fileCount_ = 0;
};
