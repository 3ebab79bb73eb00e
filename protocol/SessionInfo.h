// The info file "REDodorud.info" of a session directory: its presence makes
// the directory a session, and it holds the session's counters.
//
// Format: plain text, one "key=value" a line, written as
//     sizeInKBytes=%d
//     files=%d
//     tracks=%d
//     linkedKBytes=%d   (only when files were linked from the server itself)
// Reading follows the configuration file's key and value rules: a line
// beginning with "#" is ignored, leading blanks and tabs are skipped, the
// key ends at the first blank, tab or "=", then any run of blanks, tabs and
// "=" is skipped and the value is the rest without trailing blanks and tabs.
// Unknown keys and empty lines are ignored; an absent key counts as 0; lines
// are read in pieces of at most 1023 characters.
#pragma once

#include <string>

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
  // Replaces the info file of `dir` (written beside it and renamed over it,
  // so a reader sees the old or the new counters, never half a file).
  // False when it could not be written.
  bool write(const std::string& dir) const;
  // Creates an empty info file in `dir`, keeping nothing of an older one.
  static bool createEmpty(const std::string& dir);
};
