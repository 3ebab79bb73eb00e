// The info file "REDodorud.info" of a session directory: its presence makes
// the directory a session, and it holds the session's counters.
//
// Format: plain text, one "key=value" a line, written as
//     sizeInKBytes=%d
//     files=%d
//     tracks=%d
//     linkedKBytes=%d   (only when files were linked from the server itself)
//     temporary=1       (only for a temporary session: it dies with its client)
//     incomplete=PATH   (one line per upload that started and never ended)
// An upload is complete only once its end is recorded: the line
// "incomplete=" naming the file (or track) is written before the first byte
// of it reaches the disk and taken out when the upload has ended, each time
// by replacing the whole file. So after a crash the file names every
// fragment the crash left (the spool store removes them at start-up), and a
// burn refuses a session while one is named. PATH is relative to the
// session directory ("track001/docs/a.txt", "track002.wav"), every byte
// outside "!".."~" and every "%" written as %XX, so a line never breaks.
// Files written before these keys existed simply have none: all complete.
// Reading follows the configuration file's key and value rules: a line
// beginning with "#" is ignored, leading blanks and tabs are skipped, the
// key ends at the first blank, tab or "=", then any run of blanks, tabs and
// "=" is skipped and the value is the rest without trailing blanks and tabs.
// Unknown keys and empty lines are ignored; an absent key counts as 0; lines
// are read in pieces of at most 1023 characters.
#pragma once

#include <string>
#include <vector>

struct SessionInfo {
  static constexpr const char* kFileName = "REDodorud.info";

  long long sizeInKBytes = 0;
  int files = 0;
  int tracks = 0;
  // Kilobytes of the files linked from the server machine itself (local
  // upload linking): they count against the session's allowance like
  // uploaded bytes, but take no room in the spool, so they are not part of
  // sizeInKBytes, which the store adds up as the spool's use.
  long long linkedKBytes = 0;
  // A session without a login or without a name: nothing of it outlives its
  // connection, so one found at start-up belongs to a client that is gone.
  bool temporary = false;
  // Uploads (files and tracks) that began and were never ended, relative to
  // the session directory, in the order they began.
  std::vector<std::string> incomplete;

  // Adds `path` to `incomplete` (once); true when it was not there.
  bool markIncomplete(const std::string& path);
  // Takes `path` and everything below it out of `incomplete`; true when
  // anything was taken.
  bool markComplete(const std::string& path);

  // The info file's path inside the session directory `dir`.
  static std::string pathIn(const std::string& dir) { return dir + "/" + kFileName; }
  // True when `dir` holds an info file (that is, `dir` is a session).
  static bool isSession(const std::string& dir);

  // Reads the info file of `dir`. When it cannot be opened, throws
  // Exception* with `failureText` as its message.
  static SessionInfo read(const std::string& dir,
                          const char* failureText = "internal error: Cannot read sessionInfo.");
  // Parses the text of an info file.
  static SessionInfo parse(const std::string& text);
  // The text write() puts into the file.
  std::string text() const;
  // Replaces the info file of `dir` (written beside it and renamed over it,
  // so a reader, and a start-up after a crash, sees the old or the new
  // record, never half a file). With `sync` the new file reaches the disk
  // before it replaces the old one. False when it could not be written
  // (errno tells why: ENOSPC for a full disk).
  bool write(const std::string& dir, bool sync = false) const;
  // Creates an empty info file in `dir`, keeping nothing of an older one.
  static bool createEmpty(const std::string& dir);
};
